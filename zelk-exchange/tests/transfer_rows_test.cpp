#include "zelk_exchange/transfer_rows.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelk_exchange/topology.h"
#include "zelk_support/trace.h"

namespace {

using namespace zelk_exchange;

const Topology& q40() { return Topology::q40(); }

// Logical 780 is physical 1440, whose sends to physical 0 (logical 0) take the longest q40 route.
constexpr std::uint16_t far_corner = 780;

// Two tiles whose route is one cycle longer than any q40 route.
Topology too_far_pair() { return *Topology::create({1504, 2}); }

std::uint32_t teardown(std::uint32_t d) { return xpic_control_word(d, xpic_teardown); }
std::uint32_t pointer(std::uint32_t d, std::uint32_t value) { return pic_control_word(d, value); }

TEST(PointToPoint, BuildsTheRowsOfTheShortestRoutes) {
  struct Case {
    const char* name;
    std::uint16_t sender;
    std::uint16_t receiver;
    std::uint32_t count;
    Row sender_row;
    std::array<std::uint32_t, 8> receiver_words;
  };
  // q40 logical 0 -> 1 is physical 0 -> 2: T = -28, direction 1, receiver board row 0.
  const std::uint32_t source = xpic_control_word(113, 0);
  const Case cases[] = {
      {"TenItems",
       0,
       1,
       10,
       {row_entry_word, delay_word(140), initial_send_word(10, 0, 1), end_word},
       {row_entry_word, source, teardown(10), pointer(42, 0), delay_word(15), end_word}},
      {"HundredItems",
       0,
       1,
       100,
       {row_entry_word, delay_word(140), initial_send_word(64, 0, 1), continuation_send_word(36, 1),
        end_word},
       {row_entry_word, source, pointer(52, 0), teardown(48), delay_word(57), end_word}},
      // The teardown takes its largest delay.
      {"LargestCount",
       0,
       1,
       4148,
       {row_entry_word, delay_word(140), initial_send_word(64, 0, 1),
        continuation_send_word(4084, 1), end_word},
       {row_entry_word, source, pointer(52, 0), teardown(4096), delay_word(57), end_word}},
      // 52 items: the pointer comes first and the teardown follows one cycle later.
      {"FiftyTwoItems",
       0,
       1,
       52,
       {row_entry_word, delay_word(140), initial_send_word(52, 0, 1), end_word},
       {row_entry_word, source, pointer(52, 0), teardown(1), delay_word(57), end_word}},
      {"FiftyOneItems",
       0,
       1,
       51,
       {row_entry_word, delay_word(140), initial_send_word(51, 0, 1), end_word},
       {row_entry_word, source, teardown(51), pointer(1, 0), delay_word(56), end_word}},
      // The longest route sends at once and pads the row to six cycles; physical 0 is reached in
      // direction class 2 from physical 1440 and sits on board row 0.
      {"LongestRoute",
       far_corner,
       0,
       1,
       {row_entry_word, initial_send_word(1, 0, direction(1440, 0)), delay_word(5), end_word},
       {row_entry_word, source, teardown(1), pointer(51, 0), delay_word(6), end_word}},
      // Six items on the longest route fill the six cycles exactly; five need one cycle of pad.
      {"LongestRouteSixItems",
       far_corner,
       0,
       6,
       {row_entry_word, initial_send_word(6, 0, direction(1440, 0)), end_word},
       {row_entry_word, source, teardown(6), pointer(46, 0), delay_word(11), end_word}},
      {"LongestRouteFiveItems",
       far_corner,
       0,
       5,
       {row_entry_word, initial_send_word(5, 0, direction(1440, 0)), delay_word(1), end_word},
       {row_entry_word, source, teardown(5), pointer(47, 0), delay_word(10), end_word}},
      // One initial send carries up to 64 items; the 65th takes a continuation of its own.
      {"SixtyFourItems",
       0,
       1,
       64,
       {row_entry_word, delay_word(140), initial_send_word(64, 0, 1), end_word},
       {row_entry_word, source, pointer(52, 0), teardown(12), delay_word(57), end_word}},
      {"SixtyFiveItems",
       0,
       1,
       65,
       {row_entry_word, delay_word(140), initial_send_word(64, 0, 1), continuation_send_word(1, 1),
        end_word},
       {row_entry_word, source, pointer(52, 0), teardown(13), delay_word(57), end_word}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rows = q40().point_to_point(c.sender, c.receiver, c.count);
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(rows->first, c.sender_row);
    EXPECT_EQ(rows->second.words, c.receiver_words);
    EXPECT_EQ(rows->second.patch_index, 1u);
  }
}

TEST(PointToPoint, ChecksInOrder) {
  struct Case {
    const char* name;
    std::uint16_t sender;
    std::uint16_t receiver;
    std::uint32_t count;
    ExchangeError error;
  };
  const Case cases[] = {
      {"NoItems", 5000, 5000, 0, ExchangeError::count(0)},
      {"TooManyItems", 0, 1, 4149, ExchangeError::count(4149)},
      {"SameTileBeforeRange", 5000, 5000, 1, ExchangeError::duplicate_tile()},
      {"SenderBeforeReceiver", 2000, 3000, 1, ExchangeError::tile(2000)},
      {"Receiver", 0, 1472, 1, ExchangeError::tile(1472)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rows = q40().point_to_point(c.sender, c.receiver, c.count);
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error(), c.error);
  }
  const auto rows = too_far_pair().point_to_point(0, 1, 1);
  ASSERT_FALSE(rows.has_value());
  EXPECT_TRUE(rows.error().is_schedule("sender delay"));
}

TEST(FinalizePointReceiver, PatchesTheSourceIntoThePlaceholder) {
  const auto rows = q40().point_to_point(0, 1, 10);
  ASSERT_TRUE(rows.has_value());
  const auto row = finalize_point_receiver(rows->second, 0x1FFF);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(*row, (Row{row_entry_word, xpic_control_word(113, 0x1FFF), teardown(10), pointer(42, 0),
                       delay_word(15), end_word, 0, 0, 0}));

  PointReceiverRow beyond = rows->second;
  beyond.patch_index = 8;
  for (const auto& r :
       {finalize_point_receiver(rows->second, 0x2000), finalize_point_receiver(beyond, 0)}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_schedule("point receiver patch index"));
  }
}

// Receivers of logical 0 (physical 0) on q40: logical 1, 2, 3 are physical 2, 64, 66 with
// T = -28, -31, -30, so the send waits G = 31 cycles and the receivers select at 3, 0 and 1.
TEST(Multicast, DelaysTheSendForTheEarliestReceiver) {
  const std::vector<std::uint16_t> receivers = {1, 2, 3};
  const auto plan = q40().multicast(0, receivers, 10, 0);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->sender_row,
            (Row{row_entry_word, delay_word(31), initial_send_word(10, 0, 3), end_word}));
  constexpr std::uint32_t placeholder = 0x14000;
  const std::vector<Row> expected = {
      {row_entry_word, xpic_control_word(4, 0), teardown(10), pointer(42, placeholder),
       delay_word(15), end_word},
      {row_entry_word, xpic_control_word(1, 0), teardown(10), pointer(44, placeholder),
       delay_word(15), end_word},
      {row_entry_word, xpic_control_word(2, 0), teardown(10), pointer(44, placeholder),
       delay_word(15), end_word},
  };
  EXPECT_EQ(plan->receiver_rows, expected);
}

TEST(Multicast, SingleReceiverCarriesItsDirectionAndLongRowsShareTheTail) {
  // From the far corner to physical 0: T = 112, so no start delay and a selection at 112.
  const std::vector<std::uint16_t> receivers = {0};
  const auto plan = q40().multicast(far_corner, receivers, 100, 0);
  ASSERT_TRUE(plan.has_value());
  const std::uint32_t c = direction(1440, 0);
  EXPECT_EQ(plan->sender_row, (Row{row_entry_word, initial_send_word(64, 0, c),
                                   continuation_send_word(36, c), end_word}));
  EXPECT_EQ(plan->receiver_rows,
            (std::vector<Row>{{row_entry_word, xpic_control_word(113, 1440 & 0x1FFF),
                               pointer(52, 0x14000), teardown(48), delay_word(57), end_word}}));
}

TEST(Multicast, PadsShortRowsToSixCycles) {
  // No start delay and one item: the row is padded to six cycles.
  const std::vector<std::uint16_t> receivers = {0};
  const auto plan = q40().multicast(far_corner, receivers, 1, 0);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->sender_row, (Row{row_entry_word, initial_send_word(1, 0, direction(1440, 0)),
                                   delay_word(5), end_word}));
  // A start delay counts towards the six cycles: 4 + 1 needs one more, 5 + 1 none.
  const std::uint32_t send = initial_send_word(1, 0, direction(1440, 0));
  const auto short_by_one = q40().multicast(far_corner, receivers, 1, 4);
  ASSERT_TRUE(short_by_one.has_value());
  EXPECT_EQ(short_by_one->sender_row,
            (Row{row_entry_word, delay_word(4), send, delay_word(1), end_word}));
  const auto exact = q40().multicast(far_corner, receivers, 1, 5);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->sender_row, (Row{row_entry_word, delay_word(5), send, end_word}));
}

TEST(Multicast, ChecksInOrder) {
  struct Case {
    const char* name;
    std::uint16_t sender;
    std::vector<std::uint16_t> receivers;
    std::uint32_t count;
    std::uint32_t offset;
    ExchangeError error;
  };
  const Case cases[] = {
      {"CountFirst", 1472, {}, 0, 0, ExchangeError::count(0)},
      {"SenderBeforeReceivers", 1472, {}, 1, 0, ExchangeError::tile(1472)},
      {"NoReceivers", 5, {}, 1, 0, ExchangeError::receiver_set()},
      {"OnlyTheSender", 5, {5}, 1, 0, ExchangeError::receiver_set()},
      {"Repeated", 5, {6, 7, 6}, 1, 0, ExchangeError::receiver_set()},
      {"OutOfRangeIsNotTile", 5, {6, 1472}, 1, 0, ExchangeError::receiver_set()},
      {"StartPastReach", 0, {1, 2, 3}, 10, 4065, ExchangeError::schedule("multicast start cycle")},
      {"StartOverflows", 0, {1}, 10, 0xFFFFFFFF, ExchangeError::schedule("multicast start cycle")},
      // T = 112 and G = 4000: the selection would need a delay of 4113 cycles.
      {"SelectionPastReach",
       far_corner,
       {0},
       1,
       4000,
       ExchangeError::schedule("multicast receive cycle")},
      // T = 112 and G = 3984: K = 4096, one past the largest XPIC delay field.
      {"SelectionJustPastReach",
       far_corner,
       {0},
       1,
       3984,
       ExchangeError::schedule("multicast receive cycle")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = q40().multicast(c.sender, c.receivers, c.count, c.offset);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error(), c.error);
  }
}

TEST(Multicast, AcceptsTheLimits) {
  // G = 31 + 4064 = 4095; the receivers select at 4067, 4064 and 4065, all below 4096.
  const std::vector<std::uint16_t> receivers = {1, 2, 3};
  const auto plan = q40().multicast(0, receivers, 10, 4064);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->sender_row[1], delay_word(4095));
  EXPECT_EQ(plan->receiver_rows[0][1], xpic_control_word(4068, 0));
  // K = 112 + 3983 = 4095 selects with the longest XPIC control.
  const std::vector<std::uint16_t> corner_to_origin = {0};
  const auto longest = q40().multicast(far_corner, corner_to_origin, 1, 3983);
  ASSERT_TRUE(longest.has_value());
  EXPECT_EQ(longest->receiver_rows[0][1], xpic_control_word(4096, 1440));
  // The sender may be one of two or more receivers.
  const std::vector<std::uint16_t> with_sender = {5, 6};
  EXPECT_TRUE(q40().multicast(5, with_sender, 1, 0).has_value());
}

// Logical 2 and 3 are the pair of physical 64 and 66 (T from physical 0: -31 and -30), so the
// pair's mux time is -30 and the source selection lands at P = 1 on tile 2, the earlier tile.
TEST(PairedMulticast, OnlyTheEarlierTileSteersTheMultiplexer) {
  const std::vector<std::uint16_t> receivers = {2, 3};
  const auto plan = q40().paired_multicast(0, receivers, 10);
  ASSERT_TRUE(plan.has_value());
  // Two receivers of one other pair: direction 1 with the paired bit.
  EXPECT_EQ(plan->sender_row,
            (Row{row_entry_word, delay_word(31), initial_send_word(10, 0, 5), end_word}));
  const std::uint32_t start = pic_format_start(1);
  const std::vector<Row> expected = {
      // Controls at 1, 11, 54, 56 and 64; the row ends at 71.
      {row_entry_word, xpic_control_word(1, 0x2000), xpic_control_word(10, 0x2640),
       pointer(43, start), pointer(2, 0), pointer(8, pic_format_end), delay_word(7), end_word, 0},
      {row_entry_word, pointer(54, start), pointer(2, 0), pointer(8, pic_format_end), delay_word(7),
       end_word},
  };
  EXPECT_EQ(plan->receiver_rows, expected);
}

TEST(PairedMulticast, OneItemEndsTheFormatBeforeThePointer) {
  const std::vector<std::uint16_t> receivers = {2, 3};
  const auto plan = q40().paired_multicast(0, receivers, 1);
  ASSERT_TRUE(plan.has_value());
  // Controls at 1, 2, 54, 55 (format end) and 56 (pointer); the row ends at 63.
  EXPECT_EQ(plan->receiver_rows[0],
            (Row{row_entry_word, xpic_control_word(1, 0x2000), xpic_control_word(1, 0x2640),
                 pointer(52, pic_format_start(1)), pointer(1, pic_format_end), pointer(1, 0),
                 delay_word(7), end_word, 0}));
}

TEST(PairedMulticast, SendsInBothDirectionsUnlessToOneOtherPair) {
  struct Case {
    const char* name;
    std::uint16_t sender;
    std::vector<std::uint16_t> receivers;
  };
  const Case cases[] = {
      {"SenderAmongReceivers", 2, {2, 3}},
      {"TwoPairs", 0, {2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = q40().paired_multicast(c.sender, c.receivers, 10);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(send_control(plan->sender_row[2]), 7u);
    EXPECT_EQ(plan->receiver_rows.size(), c.receivers.size());
  }
}

TEST(PairedMulticast, ChecksInOrder) {
  struct Case {
    const char* name;
    std::uint16_t sender;
    std::vector<std::uint16_t> receivers;
    std::uint32_t count;
    ExchangeError error;
  };
  const Case cases[] = {
      {"CountFirst", 0, {2}, 0, ExchangeError::count(0)},
      {"Empty", 0, {}, 1, ExchangeError::receiver_set()},
      {"Odd", 0, {2}, 1, ExchangeError::receiver_set()},
      {"Repeated", 0, {2, 2}, 1, ExchangeError::receiver_set()},
      {"PartnersMissing", 0, {2, 4}, 1, ExchangeError::receiver_set()},
      {"OutOfRange", 0, {2, 1472}, 1, ExchangeError::receiver_set()},
      // The multicast checks come after the pair checks and pass through unchanged.
      {"SenderFromMulticast", 1472, {2, 3}, 1, ExchangeError::tile(1472)},
      // The format end and the pointer would take effect in the same cycle.
      {"Coincident", 0, {2, 3}, 2, ExchangeError::schedule("paired receive coincident controls")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = q40().paired_multicast(c.sender, c.receivers, c.count);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error(), c.error);
  }
}

TEST(PairedReceiverRow, RejectsUnplaceableTiming) {
  struct Case {
    const char* name;
    std::uint16_t sender;
    std::uint16_t receiver;
    std::int32_t min_pair_mux_time;
    ExchangeError error;
  };
  // The pair of logical 2 and 3 has the mux time -30 from logical 0.
  const Case cases[] = {
      {"SenderFirst", 1472, 1473, -30, ExchangeError::tile(1472)},
      {"Receiver", 0, 1473, -30, ExchangeError::tile(1473)},
      {"SourceBeforePhaseEntry", 0, 2, 5, ExchangeError::schedule("paired source timing")},
      {"SourceAtPhaseEntry", 0, 2, -29, ExchangeError::schedule("receive control issue interval")},
      // Two delay words before the source make ten words.
      {"TenWords", 0, 2, -600000, ExchangeError::schedule("paired receive row capacity")},
      // The source lands near cycle 2^31: thousands of delays cannot fit a row.
      {"TooFarAhead", 0, 2, std::numeric_limits<std::int32_t>::min(),
       ExchangeError::schedule("paired receive row capacity")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto row = q40().paired_receiver_row(c.sender, c.receiver, 10, c.min_pair_mux_time);
    ASSERT_FALSE(row.has_value());
    EXPECT_EQ(row.error(), c.error);
  }
}

// The item count is not bounded here, so the format end at U + n can pass the last u32 cycle that
// leaves room for the row's tail. For the pair {2, 3} from logical 0 with minimum -30: U = 54.
TEST(PairedReceiverRow, LastControlLeavesRoomForTheTailInU32) {
  const std::pair<std::uint32_t, std::string_view> cases[] = {
      // The last control at 0xFFFFFFF8 still fits; the wait up to it cannot fit nine words.
      {0xFFFFFFF8u - 54, "paired receive row capacity"},
      {0xFFFFFFF9u - 54, "paired receive horizon overflow"},
      {0xFFFFFFFFu, "paired receive horizon overflow"},
  };
  for (const auto& [count, text] : cases) {
    SCOPED_TRACE(count);
    const auto row = q40().paired_receiver_row(0, 2, count, -30);
    ASSERT_FALSE(row.has_value());
    EXPECT_EQ(row.error(), ExchangeError::schedule(text));
  }
}

TEST(PairedReceiverRow, WaitsWithDelaysBeyondTheControlReach) {
  // A pair minimum of 1 - 5001 puts the source of the pair {2, 3} at P = -30 + 5001 = 4971: the
  // XPIC control reaches back 4096 cycles and a delay covers the rest; nine words fill the row.
  const auto earlier = q40().paired_receiver_row(0, 2, 10, -5000);
  ASSERT_TRUE(earlier.has_value());
  EXPECT_EQ(*earlier, (Row{row_entry_word, delay_word(875), xpic_control_word(4096, 0x2000),
                           xpic_control_word(10, 0x2640), pointer(43, pic_format_start(1)),
                           pointer(2, 0), pointer(8, pic_format_end), delay_word(7), end_word}));
  // The later tile's first control is the format start at 4971 + 53: a PIC reaches back 128.
  const auto later = q40().paired_receiver_row(0, 3, 10, -5000);
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(*later, (Row{row_entry_word, delay_word(4896), pointer(128, pic_format_start(1)),
                         pointer(2, 0), pointer(8, pic_format_end), delay_word(7), end_word}));
  // Waits longer than one delay word take several.
  const auto far = q40().paired_receiver_row(0, 3, 10, -600000);
  ASSERT_TRUE(far.has_value());
  EXPECT_EQ(*far, (Row{row_entry_word, delay_word(0x80000), delay_word(75608),
                       pointer(128, pic_format_start(1)), pointer(2, 0), pointer(8, pic_format_end),
                       delay_word(7), end_word}));
}

std::vector<std::string> recorded;
void record(const zelk_support::trace::Event& e) {
  std::string line(e.message);
  for (const auto& f : e.fields) line += " " + std::string(f.name) + "=" + f.value;
  recorded.push_back(line);
}

TEST(TransferRows, TraceOnlySuccessfulAssemblies) {
  using zelk_support::trace::Level;
  recorded.clear();
  zelk_support::trace::install_sink(record, Level::Debug);
  const std::vector<std::uint16_t> receivers = {1, 2, 3};
  (void)q40().point_to_point(0, 1, 10);
  (void)q40().point_to_point(0, 0, 10);
  (void)q40().multicast(0, receivers, 10, 7);
  (void)q40().multicast(0, receivers, 0, 7);
  zelk_support::trace::install_sink(nullptr, Level::Off);
  EXPECT_EQ(recorded, (std::vector<std::string>{
                          "assembled point-to-point exchange sender_logical=0 receiver_logical=1 "
                          "count=10",
                          "assembled multicast exchange sender_logical=0 receiver_logical=[1, 2, "
                          "3] count=10 schedule_offset=7",
                      }));
}

}  // namespace
