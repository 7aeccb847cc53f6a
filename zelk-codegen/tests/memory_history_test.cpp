/*
 * Checks how overlapping reads and writes of one memory element are found and how a transfer is
 * delayed past them. A MemoryHistory keeps, for each element, its recorded intervals sorted by
 * start with a running maximum of their ends, and conflict_end answers with the latest end among
 * the intervals that overlap a window. The first tests pin that answer by hand and against a full
 * scan. The later ones pass per-tile read and write records to memory_safe_transfer_offset, which
 * returns the given offset plus the largest shift that a conflict at the source or at a
 * destination demands.
 */
#include "zelk_codegen/exchange/hazards/memory_history.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "zelk_codegen/exchange/tile_memory_schedule.h"

namespace {

using namespace zelk_codegen::exchange;
using hazards::Interval;
using hazards::MemoryHistory;
using Element = ExchangeMemoryElement;

constexpr Element e0{false, 0};
constexpr Element e1{false, 1};

struct Recorded {
  Element element;
  std::uint32_t start;
  std::uint32_t end;
};

// Records one element per call and in the listed order, so a case can enter intervals out of start
// order and exercise the sorted insertion.
MemoryHistory history_of(std::initializer_list<Recorded> records) {
  MemoryHistory history;
  for (const auto& r : records) history.record(std::span(&r.element, 1), r.start, r.end);
  return history;
}

struct ConflictCase {
  const char* name;
  MemoryHistory history;
  std::vector<Element> elements;
  std::uint32_t start;
  std::uint32_t end;
  std::optional<std::uint32_t> conflict;
};

// Intervals are half-open: [s, e) conflicts with [a, b) when s < b and e > a. With [10, 20)
// recorded, a window from 20 is free, while one from 19 must wait until 20. For [0, 50) and [10,
// 20), the window [30, 40) yields 50 although the interval that starts last ends at 20, which is
// why maxima are kept. The empty interval [5, 5) still conflicts with [0, 10).
TEST(MemoryHistory, ConflictEndIsTheLatestEndOfOverlappingIntervals) {
  const auto single = history_of({{e0, 10, 20}});
  const ConflictCase cases[] = {
      {"EmptyHistory", MemoryHistory{}, {e0, e1}, 0, 100, std::nullopt},
      {"NoElements", single, {}, 0, 100, std::nullopt},
      {"OtherElement", single, {e1}, 0, 100, std::nullopt},
      {"TouchingAfter", single, {e0}, 20, 30, std::nullopt},
      {"OverlapAtEnd", single, {e0}, 19, 30, 20},
      {"TouchingBefore", single, {e0}, 0, 10, std::nullopt},
      {"OverlapAtStart", single, {e0}, 0, 11, 20},
      {"EarlierLongIntervalStaysVisible",
       history_of({{e0, 0, 50}, {e0, 10, 20}}),
       {e0},
       30,
       40,
       50},
      {"LatestOverElements", history_of({{e0, 0, 15}, {e1, 5, 40}}), {e0, e1}, 10, 12, 40},
      {"EmptyIntervalInsideWindow", history_of({{e0, 5, 5}}), {e0}, 0, 10, 5},
      {"LaterIntervalsIgnored", history_of({{e0, 50, 60}, {e0, 0, 5}}), {e0}, 10, 50, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.history.conflict_end(c.elements, c.start, c.end), c.conflict);
  }
}

TEST(MemoryHistory, RecordKeepsStartOrderAndRunningMaxima) {
  // The interval that starts first is recorded last, so it must be inserted at the front. Its end,
  // 4, leaves the later maxima at 8 and 30.
  const auto history = history_of({{e0, 5, 8}, {e0, 5, 30}, {e0, 2, 4}});
  ASSERT_NE(history.intervals(e0), nullptr);
  EXPECT_EQ(*history.intervals(e0), (std::vector<Interval>{{2, 4, 4}, {5, 8, 8}, {5, 30, 30}}));
  // An element without records has no list at all, so callers get null rather than an empty
  // vector.
  EXPECT_EQ(history.intervals(e1), nullptr);
}

TEST(MemoryHistory, MatchesAScanOfAllIntervalsOnRandomHistories) {
  std::mt19937 random(7);
  // Draws from 0 to n - 1, so n must be at least 1. Lengths drawn this way can be 0, which brings
  // empty intervals and empty windows into the comparison.
  const auto below = [&](std::uint32_t n) {
    return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(random);
  };
  for (int round = 0; round < 50; ++round) {
    MemoryHistory history;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> all;
    for (int i = 0; i < 40; ++i) {
      const std::uint32_t start = below(200);
      const std::uint32_t end = start + below(40);
      history.record(std::span(&e0, 1), start, end);
      all.emplace_back(start, end);
      // The query follows each insertion, so lists of 1 to 40 intervals are tested, not just the
      // finished history.
      const std::uint32_t a = below(240);
      const std::uint32_t b = a + below(30);
      std::optional<std::uint32_t> expected;
      for (const auto& [s, e] : all) {
        if (s < b && e > a) expected = std::max(expected.value_or(0), e);
      }
      ASSERT_EQ(history.conflict_end(std::span(&e0, 1), a, b), expected);
    }
    const auto& list = *history.intervals(e0);
    std::uint32_t running = 0;
    for (const auto& interval : list) {
      // Each max_end covers its own interval and all before it. An insertion that failed to update
      // the entries behind it would show up here.
      running = std::max(running, interval.end);
      ASSERT_EQ(interval.max_end, running);
    }
    ASSERT_TRUE(std::ranges::is_sorted(list, {}, &Interval::start));
  }
}

// Tile 0 sends from [0x0, 0x40) to tile 1 at 0x100; both lie in lower element 0.
PendingTransfer transfer_from_tile0() {
  PendingTransfer t{.destinations = {{1, 0x100}},
                    .source_addresses = {0x0},
                    .source_elements = {},
                    .partner = std::nullopt,
                    .index = 0,
                    .words = 16,
                    .source = 0,
                    .width = ExchangeItemWidth::Word32};
  // Fills the element list left empty above, so it has to follow the initialisation of the address
  // and the word count.
  t.refresh_source_elements();
  return t;
}

zelk_exchange::PhaseTransferTiming timing_at(std::uint32_t send_start, std::uint32_t window_start) {
  // Data takes 16 cycles on both sides, followed by 4 more before the window or the sender is
  // done. Each vector holds one entry, for a single destination.
  return {.window_start = {window_start},
          .data_end = {window_start + 16},
          .window_end = {window_start + 20},
          .send_start = send_start,
          .send_end = send_start + 16,
          .sender_end = send_start + 20,
          .end = std::max(send_start, window_start) + 20};
}

// The shift is the conflict's end minus the start of the side it hits, added to the offset 60. A
// source written until 120 against a send at 100 gives 60 + 20 = 80; a destination read until 90
// against a window at 85 gives 65. With both, the larger shift clears both conflicts.
TEST(MemorySafeTransferOffset, MovesPastTheLatestConflict) {
  const auto transfer = transfer_from_tile0();
  const std::vector<Element> lower0{e0};
  const auto memory_with = [&](bool source_written, bool destination_read) {
    std::vector<TileMemorySchedule> memory(2);
    if (source_written) memory[0].writes.record(lower0, 90, 120);
    if (destination_read) memory[1].reads.record(lower0, 70, 90);
    // Reads of the source and writes of the destination never conflict with this transfer.
    memory[0].reads.record(lower0, 0, 1000);
    memory[1].writes.record(lower0, 0, 1000);
    return memory;
  };
  const struct {
    const char* name;
    bool source_written;
    bool destination_read;
    std::uint32_t result;
  } cases[] = {
      {"NoConflict", false, false, 60},
      {"SourceWrittenUntil120", true, false, 80},
      {"DestinationReadUntil90", false, true, 65},
      {"BothTakeTheLargerShift", true, true, 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto memory = memory_with(c.source_written, c.destination_read);
    const auto result = memory_safe_transfer_offset(memory, transfer, timing_at(100, 85), 60);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, c.result);
  }
}

TEST(MemorySafeTransferOffset, ChecksOnlyDestinationsThatHaveAWindow) {
  // A second destination on tile 2, whose element is read until 500, but a timing with one
  // receive window: only the first destination's window is compared.
  auto transfer = transfer_from_tile0();
  transfer.destinations.push_back({2, 0x4000});
  std::vector<TileMemorySchedule> memory(3);
  memory[2].reads.record(std::vector<Element>{e1}, 0, 500);
  const auto timing = timing_at(100, 85);
  ASSERT_EQ(memory_safe_transfer_offset(memory, transfer, timing, 60), 60u);
  auto both = timing;
  both.window_start.push_back(90);
  both.data_end.push_back(106);
  both.window_end.push_back(110);
  // The added window starts at 90 and the read of its element ends at 500, so the shift is 410 and
  // the offset becomes 470.
  EXPECT_EQ(memory_safe_transfer_offset(memory, transfer, both, 60), 60u + 500 - 90);
}

TEST(MemorySafeTransferOffset, OverflowIsAnError) {
  std::vector<TileMemorySchedule> memory(2);
  const std::vector<Element> lower0{e0};
  // The send at 0 must move to 0x20, and 0xFFFFFFF0 + 0x20 no longer fits in 32 bits. The result
  // is an error instead of a wrapped, small offset.
  memory[0].writes.record(lower0, 0, 0x20);
  const auto result =
      memory_safe_transfer_offset(memory, transfer_from_tile0(), timing_at(0, 0), 0xFFFFFFF0);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ExchangeLoweringError::Kind::Overflow);
}

}  // namespace
