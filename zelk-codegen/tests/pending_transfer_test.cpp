/*
 * Checks how a schedule snapshot becomes a list of pending transfers, and which memory elements a
 * byte span touches. The conversion tests pass hand-built problems to pending_from_problem, which
 * returns either the whole list or the first fault it meets. The reject table compares full error
 * texts, so rows with several faults also fix the order of the checks, while the accepting test
 * sits on the limits. The span tests cover the element arithmetic that shows up in the converted
 * source_elements.
 */
#include "zelk_codegen/exchange/pending_transfer.h"

#include <gtest/gtest.h>

namespace {

using namespace zelk_codegen::exchange;
using Element = ExchangeMemoryElement;

// An element is a region flag plus an index within that region. The span cases below show the
// layout: the lower region holds 32 elements of 0x4000 bytes up to 0x80000, and the upper region
// starts there with elements of 0x8000 bytes, its index restarting at 0.
constexpr Element lower(std::uint32_t index) { return {false, index}; }
constexpr Element upper(std::uint32_t index) { return {true, index}; }

// Does no checking of its own, so a row can hold deliberately bad values that reach the conversion
// unchanged.
ExchangeScheduleTransfer transfer(std::uint16_t source, std::vector<std::uint32_t> sources,
                                  std::vector<ExchangeScheduleDestination> destinations,
                                  std::uint32_t words,
                                  ExchangeItemWidth width = ExchangeItemWidth::Word32) {
  return {.source = source,
          .source_addresses = std::move(sources),
          .destinations = std::move(destinations),
          .words = words,
          .width = width};
}
constexpr auto paired = ExchangeItemWidth::Paired64;

struct RejectCase {
  const char* name;
  std::vector<ExchangeScheduleTransfer> transfers;
  std::uint16_t tile_count;
  // Compared with the whole error text, so rewording an error in the library also means changing
  // its rows here.
  std::string message;
};
// GoogleTest finds this by argument-dependent lookup; without it a failing parameter would be
// printed as raw bytes.
void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }

// The phase number must match the one ReportsEarliestFault passes in; each row appends the
// transfer index and the fault.
const std::string snapshot = "invalid exchange-schedule snapshot: phase 7 transfer ";
const std::string overflow = "exchange address arithmetic overflowed";

// Together the rows fix this order of checks: source tile, word count, even count for a paired
// payload, presence of sources, source alignment, source overflow, presence of destinations, then
// each destination's tile, alignment and overflow, and last the partner tile. Moving a check in
// the library changes which message a row with several faults gets.
std::vector<RejectCase> reject_cases() {
  // Valid on its own and placed at index 0, so the snapshot-order row must report index 1 and not
  // the bad source tile 9 at index 2.
  const ExchangeScheduleTransfer good = transfer(0, {0x0}, {{1, 0x0}}, 4);
  // Overflow means the span's end leaves 32 bits: 0xFFFFFFF0 plus 4 x 4 bytes is 0x100000000. A
  // sole destination on the source tile is refused even in another element (0x4000); in a
  // multicast the copy at 0x100 is refused because it shares lower element 0 with the source at
  // 0x0. Paired tile 4 would need tile 5, which a count of 5 excludes.
  return {
      {"SourceOutsideTileCount",
       {transfer(8, {0x0}, {{1, 0x0}}, 0)},
       8,
       snapshot + "0 has source tile 8 outside 0..8"},
      {"TooManyWords",
       {transfer(0, {0x0}, {{1, 0x0}}, 4149)},
       8,
       snapshot + "0 has invalid word count 4149"},
      {"ZeroWordsBeforeAnyAddress",
       {transfer(0, {0x2}, {}, 0)},
       8,
       snapshot + "0 has invalid word count 0"},
      {"OddPairedPayload",
       {transfer(2, {0x0}, {{1, 0x0}}, 5, paired)},
       8,
       snapshot + "0 has invalid 5-word paired payload"},
      {"NoSourceAddress",
       {transfer(0, {}, {{1, 0x0}}, 4)},
       8,
       snapshot + "0 has no source addresses"},
      {"PairedSourceNeedsEightByteAlignment",
       {transfer(2, {0x4}, {{1, 0x0}}, 6, paired)},
       8,
       snapshot + "0 has unaligned source address 0x4"},
      {"UnalignedSecondSourceAddress",
       {transfer(0, {0x0, 0x6}, {{1, 0x0}}, 4)},
       8,
       snapshot + "0 has unaligned source address 0x6"},
      {"SourceSpanPastAddressSpace", {transfer(0, {0xFFFFFFF0}, {{1, 0x0}}, 4)}, 8, overflow},
      {"NoDestination", {transfer(0, {0x0}, {}, 4)}, 8, snapshot + "0 has no destinations"},
      {"DestinationOutsideTileCount",
       {transfer(0, {0x0}, {{8, 0x0}}, 4)},
       8,
       snapshot + "0 has invalid destination tile 8"},
      {"OnlyDestinationOnSourceTile",
       {transfer(0, {0x0}, {{0, 0x4000}}, 16)},
       8,
       snapshot + "0 has invalid destination tile 0"},
      {"MulticastCopyIntoSourceElement",
       {transfer(0, {0x0}, {{1, 0x0}, {0, 0x100}}, 16)},
       8,
       snapshot + "0 has invalid destination tile 0"},
      {"RepeatedDestinationTile",
       {transfer(0, {0x0}, {{3, 0x0}, {3, 0x1000}}, 4)},
       8,
       snapshot + "0 has invalid destination tile 3"},
      {"UnalignedDestination",
       {transfer(0, {0x0}, {{1, 0x2}}, 4)},
       8,
       snapshot + "0 has unaligned destination address 0x2"},
      {"DestinationSpanPastAddressSpace", {transfer(0, {0x0}, {{1, 0xFFFFFFF8}}, 4)}, 8, overflow},
      {"PairedSourceWithoutPartnerBelowTileCount",
       {transfer(4, {0x0}, {{1, 0x0}}, 6, paired)},
       5,
       "logical tile 4 is out of range"},
      {"FirstBadTransferInSnapshotOrder",
       {good, transfer(0, {0x0}, {}, 4), transfer(9, {0x0}, {{1, 0x0}}, 4)},
       8,
       snapshot + "1 has no destinations"},
      // Several faults in one transfer: the earliest check's message wins.
      {"OddPairedPayloadBeforeMissingSources",
       {transfer(2, {}, {}, 5, paired)},
       8,
       snapshot + "0 has invalid 5-word paired payload"},
      {"MissingSourcesBeforeMissingDestinations",
       {transfer(0, {}, {}, 4)},
       8,
       snapshot + "0 has no source addresses"},
      {"SourceAlignmentBeforeItsOverflow",
       {transfer(0, {0xFFFFFFF2}, {{1, 0x0}}, 4)},
       8,
       snapshot + "0 has unaligned source address 0xfffffff2"},
      {"SourceOverflowBeforeMissingDestinations", {transfer(0, {0xFFFFFFF0}, {}, 4)}, 8, overflow},
      {"RepeatedTileBeforeItsAlignment",
       {transfer(0, {0x0}, {{3, 0x0}, {3, 0x2}}, 4)},
       8,
       snapshot + "0 has invalid destination tile 3"},
      {"DestinationAlignmentBeforeItsOverflow",
       {transfer(0, {0x0}, {{1, 0xFFFFFFFA}}, 4)},
       8,
       snapshot + "0 has unaligned destination address 0xfffffffa"},
      {"DestinationsCheckedOneAtATime",
       {transfer(0, {0x0}, {{1, 0x2}, {9, 0x0}}, 4)},
       8,
       snapshot + "0 has unaligned destination address 0x2"},
      {"PartnerLookedUpAfterTheDestinations",
       {transfer(4, {0x0}, {{4, 0x0}}, 6, paired)},
       5,
       snapshot + "0 has invalid destination tile 4"},
  };
}

class PendingFromProblemRejectTest : public ::testing::TestWithParam<RejectCase> {};

TEST_P(PendingFromProblemRejectTest, ReportsEarliestFault) {
  const auto result =
      pending_from_problem({.phase = 7, .transfers = GetParam().transfers}, GetParam().tile_count);
  // Must stop the test here, because error() may be read only when the result holds no value.
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Faults, PendingFromProblemRejectTest, ::testing::ValuesIn(reject_cases()),
                         [](const auto& c) { return std::string(c.param.name); });

TEST(PendingFromProblem, MissingPartnerWrapsTheTileError) {
  const auto result = pending_from_problem(
      {.phase = 0, .transfers = {transfer(4, {0x0}, {{1, 0x0}}, 6, paired)}}, 5);
  ASSERT_FALSE(result.has_value());
  // Compares error objects rather than text, so the wrapping is checked too. The error names the
  // source tile 4, not the absent partner 5.
  EXPECT_EQ(result.error(), ExchangeLoweringError::exchange(zelk_exchange::ExchangeError::tile(4)));
}

TEST(PendingFromProblem, AcceptsLimitsAndConvertsInOrder) {
  // Several rows sit right on a limit: 4148 words is the highest count accepted, 3 words at
  // 0xFFFFFFF0 end at 0xFFFFFFFC and still fit, and address 0x4 suits single words although a
  // paired source needs a multiple of 8. Tile 4 has no partner among 5 tiles, which is fine for a
  // destination.
  const ExchangeScheduleProblem problem{
      .phase = 1,
      .transfers = {
          transfer(0, {0x0}, {{1, 0x0}}, 4148),
          transfer(2, {0x8}, {{1, 0x0}}, 6, paired),
          transfer(3, {0x0}, {{4, 0x8}}, 6, paired),
          transfer(0, {0x4}, {{1, 0x0}}, 5),
          transfer(0, {0xFFFFFFF0}, {{1, 0x0}}, 3),
          // A multicast may copy onto its source tile into elements its data does not touch.
          transfer(0, {0x0}, {{1, 0x0}, {0, 0x4000}}, 16),
          transfer(1, {0x3FF0, 0x0}, {{2, 0x4}}, 8),
      }};
  const auto result = pending_from_problem(problem, 5);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  ASSERT_EQ(result->size(), 7u);
  const auto& list = *result;
  for (std::uint32_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].index, i);
  EXPECT_EQ(list[0].partner, std::nullopt);
  // Tiles 2 and 3 form a pair, so each names the other; a Word32 transfer has no partner.
  EXPECT_EQ(list[1].partner, 3);
  EXPECT_EQ(list[2].partner, 2);
  // Source addresses keep their given order, while source_elements is merged and ascending. The 32
  // bytes from 0x3FF0 end at 0x4010 and touch lower 0 and 1; the span at 0x0 adds nothing new.
  EXPECT_EQ(list[6], (PendingTransfer{.destinations = {{2, 0x4}},
                                      .source_addresses = {0x3FF0, 0x0},
                                      .source_elements = {lower(0), lower(1)},
                                      .partner = std::nullopt,
                                      .index = 6,
                                      .words = 8,
                                      .source = 1,
                                      .width = ExchangeItemWidth::Word32}));
  // Work counts items, not words: 6 paired words make 3 items, while 5 single words stay 5.
  EXPECT_EQ(transfer_work(list[1]), 3u);
  EXPECT_EQ(transfer_work(list[3]), 5u);
}

TEST(PendingFromProblem, EmptyProblemGivesEmptyList) {
  const auto result = pending_from_problem({.phase = 3, .transfers = {}}, 1);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->empty());
}

TEST(TransferWork, CountsItems) {
  EXPECT_EQ(transfer_work(0, ExchangeItemWidth::Word32), 0u);
  EXPECT_EQ(transfer_work(0, paired), 0u);
  EXPECT_EQ(transfer_work(7, ExchangeItemWidth::Word32), 7u);
  EXPECT_EQ(transfer_work(8, paired), 4u);
  // Only an even paired count is halved; an odd one keeps its word count. The conversion refuses
  // such a payload before this matters.
  EXPECT_EQ(transfer_work(7, paired), 7u);
}

struct SpanCase {
  const char* name;
  std::uint32_t address;
  std::uint32_t words;
  std::vector<Element> elements;
};

TEST(SpanElements, ListsEachTouchedElementOnceAscending) {
  // A span ends before address + 4 x words. Two words at 0x80000 - 4 therefore reach the first
  // upper element, while one word at 0x3FFC ends exactly at 0x4000 and stays in lower 0. Zero
  // words touch nothing.
  const SpanCase cases[] = {
      {"Empty", 0x100, 0, {}},
      {"AcrossRegionBoundary", 0x80000 - 4, 2, {lower(31), upper(0)}},
      {"FirstUpper", 0x80000, 1, {upper(0)}},
      {"SecondUpper", 0x80000 + 0x8000, 1, {upper(1)}},
      {"EndSaturates", 0xFFFFFFFC, 1, {upper((0xFFFFFFFC - 0x80000) / 0x8000)}},
      {"LastByteOfElementOnly", 0x3FFC, 1, {lower(0)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(span_elements(c.address, c.words), c.elements);
  }
  // 4 x words past the address space saturates instead of wrapping.
  const auto everything = span_elements(0, 0x40000000);
  // That is 32 lower and 131056 upper elements. With wrapping, 4 x 0x40000000 would become 0 and
  // the list would be empty.
  ASSERT_EQ(everything.size(), 32u + (0xFFFFFFFFu - 0x80000) / 0x8000 + 1);
  EXPECT_EQ(everything.front(), lower(0));
  // The saturated end 0xFFFFFFFF is exclusive, so the last byte covered is 0xFFFFFFFE.
  EXPECT_EQ(everything.back(), upper((0xFFFFFFFEu - 0x80000) / 0x8000));
}

TEST(SpansShareEffectiveMemoryElement, ComparesElementsNotBytes) {
  EXPECT_FALSE(spans_share_effective_memory_element(0x0, 16, 0x4000, 16));
  // The bytes [0x0, 0x40) and [0x100, 0x140) are disjoint, yet both lie in lower 0.
  EXPECT_TRUE(spans_share_effective_memory_element(0x0, 16, 0x100, 16));
  // Eight words from 0x3FF0 run to 0x4010, into the element that starts at 0x4000.
  EXPECT_TRUE(spans_share_effective_memory_element(0x3FF0, 8, 0x4000, 1));
  EXPECT_FALSE(spans_share_effective_memory_element(0x0, 0x1000, 0x4000, 1));  // only touch
  // An empty span shares nothing, even at the same address.
  EXPECT_FALSE(spans_share_effective_memory_element(0x0, 0, 0x0, 16));
  EXPECT_FALSE(spans_share_effective_memory_element(0x0, 16, 0x0, 0));
}

}  // namespace
