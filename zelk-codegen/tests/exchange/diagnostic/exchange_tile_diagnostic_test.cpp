// Exchange tile diagnostic: row and data elements, the decoded row, missing tiles.
#include "zelk_codegen/exchange/diagnostic/exchange_tile_diagnostic.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using zelk_codegen::exchange::ExchangeActivity;
using zelk_codegen::exchange::ExchangeActivityKind;
using zelk_codegen::exchange::ExchangeLoweringError;
using zelk_codegen::exchange::ExchangeMemoryElement;
using zelk_codegen::exchange::PhysicalExchangePhase;
using zelk_codegen::exchange::diagnostic::diagnose_exchange_tile;
using zelk_exchange::ExchangeError;
using Elements = std::vector<ExchangeMemoryElement>;
using Words = std::vector<std::uint32_t>;

// Builds one-tile phases by hand, runs `diagnose_exchange_tile` on them and compares the outcome
// with literal memory elements and error texts. `row_of` makes the program words, `receive_at` the
// data accesses, and `one_tile` joins them into a phase. The first test follows a success through
// to the element lists and the decoded plan; the second checks which error is returned when a
// tile's lists are missing or its row does not decode.
constexpr std::uint32_t end_word = 0x43A00000;
constexpr std::uint32_t entry = 0x41800003;
constexpr std::uint32_t delay = 0x40A00000;

// A decodable row of `words` words: entry, delays, end.
Words row_of(std::size_t words) {
  // Needs at least one word, since front() and back() of an empty vector are undefined. With
  // exactly one, the end word overwrites the entry, so two is the shortest row that holds both.
  Words row(words, delay);
  row.front() = entry;
  row.back() = end_word;
  return row;
}

// A one-tile phase with id 6 holding `row` and `activities`.
PhysicalExchangePhase one_tile(Words row, std::vector<ExchangeActivity> activities) {
  PhysicalExchangePhase phase;
  // Each per-tile list gets a single entry, which makes 0 the only tile index present. The horizon
  // of 1 is a fixed value, not computed from the row.
  phase.active = {true};
  phase.programs = {std::move(row)};
  phase.incoming_bases = {0};
  phase.tile_horizons = {1};
  phase.activities = {std::move(activities)};
  phase.repeat_patches.resize(1);
  phase.outgoing_bases.resize(1);
  phase.phase = 6;
  return phase;
}

ExchangeActivity receive_at(std::uint32_t address, std::uint32_t words) {
  return {.transfer = 2, .address = address, .words = words, .kind = ExchangeActivityKind::Receive};
}

TEST(ExchangeTileDiagnostic, ListsRowAndDataElementsAndDecodesAtTheRowAddress) {
  // 8192 words from 16 KiB below 0x80000 reach into the first upper element.
  const Words row = row_of(8192);
  // 0x88000 lies one 32 KiB upper element above 0x80000, hence {true, 1}. 0x7FFFC is the last word
  // below 0x80000, in 16 KiB lower element 0x7FFFC / 0x4000 = 31. The last receive would span
  // 0x40000 bytes from 0xFFFF0000, beyond 32-bit addresses, so it yields just two elements.
  const auto phase = one_tile(row, {receive_at(0x100, 0), receive_at(0x88000, 8),
                                    receive_at(0x7FFFC, 1), receive_at(0xFFFF0000, 0x10000)});
  auto diagnostic = diagnose_exchange_tile(phase, 0, 0x7C000);
  ASSERT_TRUE(diagnostic.has_value()) << diagnostic.error().message();
  EXPECT_EQ(diagnostic->tile, 0);
  EXPECT_EQ(diagnostic->phase, 6u);
  EXPECT_EQ(diagnostic->row_address, 0x7C000u);
  EXPECT_EQ(diagnostic->row_elements, (Elements{{false, 31}, {true, 0}}));
  EXPECT_EQ(diagnostic->plan, zelk_exchange::diagnostic::diagnose_plan_program(row, 0x7C000));

  struct Expected {
    Elements elements;
    bool shares;
  };
  const Expected expected[] = {
      {{}, false},                                  // no words, no elements
      {{{true, 1}}, false},                         // the next upper element
      {{{false, 31}}, true},                        // the row's last lower element
      {{{true, 0x1FFEE}, {true, 0x1FFEF}}, false},  // cut at 0xFFFFFFFF
  };
  ASSERT_EQ(diagnostic->activities.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(diagnostic->activities[i].activity, phase.activities[0][i]);
    EXPECT_EQ(diagnostic->activities[i].elements, expected[i].elements);
    EXPECT_EQ(diagnostic->activities[i].shares_row_element, expected[i].shares);
  }
}

TEST(ExchangeTileDiagnostic, ReportsMissingTilesBeforeDecoding) {
  // The row ends on a SENDPICP first word, which the decoder refuses.
  const Words truncated = {entry, 0xF0000001};
  auto decoded = diagnose_exchange_tile(one_tile(truncated, {}), 0, 0);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error(),
            ExchangeLoweringError::exchange(ExchangeError::schedule("truncated SENDPICP payload")));

  // The row stays undecodable here: getting the missing-tile text instead of the truncation text
  // shows that the lists are checked before the row is decoded.
  auto no_activities = one_tile(truncated, {});
  no_activities.activities.clear();
  auto missing_activities = diagnose_exchange_tile(no_activities, 0, 0);
  ASSERT_FALSE(missing_activities.has_value());
  EXPECT_EQ(missing_activities.error().message(), "exchange diagnostic refers to missing tile 0");

  auto missing_program = diagnose_exchange_tile(one_tile(row_of(2), {}), 1, 0);
  ASSERT_FALSE(missing_program.has_value());
  EXPECT_EQ(missing_program.error().message(), "exchange diagnostic refers to missing tile 1");
}

}  // namespace
