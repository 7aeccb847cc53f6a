#include "zelk_exchange/phase_program_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "zelk_exchange/diagnostic/tile_program_validation.h"
#include "zelk_exchange/encoding/tile_program_encoder.h"
#include "zelk_exchange/exchange_words.h"
#include "zelk_exchange/topology.h"
#include "zelk_exchange/transfer_rows.h"

namespace {

using zelk_exchange::ExchangeError;
using zelk_exchange::MulticastPlan;
using zelk_exchange::PhaseProgramBuilder;
using zelk_exchange::PhaseTransferTiming;
using zelk_exchange::ReceiveEvent;
using zelk_exchange::ReceiveEventKind;
using zelk_exchange::ReceiveStreamState;
using zelk_exchange::Row;
using zelk_exchange::TileProgramSchedule;
using zelk_exchange::TransferRequest;
using enum zelk_exchange::ReceiveEventKind;

Row make_row(const std::vector<std::uint32_t>& body) {
  Row row{};
  row[0] = zelk_exchange::row_entry_word;
  std::copy(body.begin(), body.end(), row.begin() + 1);
  row[body.size() + 1] = zelk_exchange::end_word;
  return row;
}

// A sender row whose sends of `items` start at `first_send`.
Row sender_row(std::uint32_t first_send, std::uint32_t items) {
  std::vector<std::uint32_t> body;
  if (first_send > 0) body.push_back(zelk_exchange::delay_word(first_send));
  body.push_back(zelk_exchange::initial_send_word(std::min(items, 64u), 0, 1));
  if (items > 64) body.push_back(zelk_exchange::continuation_send_word(items - 64, 1));
  return make_row(body);
}

struct Control {
  std::uint32_t cycle;
  bool pic;
  std::uint32_t value;
};

// A receiver row whose controls take effect at the given cycles (ascending, one per cycle).
Row receiver_row(const std::vector<Control>& controls, std::uint32_t end) {
  std::vector<std::uint32_t> body;
  std::uint32_t g = 0;
  for (const Control& c : controls) {
    body.push_back(c.pic ? zelk_exchange::pic_control_word(c.cycle - g, c.value)
                         : zelk_exchange::xpic_control_word(c.cycle - g, c.value));
    g = c.cycle;
  }
  if (end > g) body.push_back(zelk_exchange::delay_word(end - g));
  return make_row(body);
}

constexpr std::uint32_t teardown = 0x640;

// An ordinary receiver row of `items` from physical tile 5: source at `source`, pointer (to byte
// address `address`) at `pointer`, teardown right after the items.
Row ordinary_row(std::uint32_t source, std::uint32_t pointer, std::uint32_t items,
                 std::uint32_t address = 0) {
  std::vector<Control> controls = {
      {source, false, 5}, {source + items, false, teardown}, {pointer, true, address / 4}};
  std::sort(controls.begin(), controls.end(),
            [](const Control& a, const Control& b) { return a.cycle < b.cycle; });
  return receiver_row(controls, std::max(source + items, pointer) + 5);
}

// A paired receiver row on the earlier tile of its pair: paired source at `source`, the format
// (direction class 1) from `format`, the pointer two cycles later.
Row paired_row(std::uint32_t source, std::uint32_t format, std::uint32_t items) {
  return receiver_row({{source, false, 0x2005},
                       {source + items, false, 0x2640},
                       {format, true, 0x40001},
                       {format + 2, true, 0},
                       {format + items, true, 0x40000}},
                      format + items + 7);
}

// A transfer of `work` items with the sender row `sender` and a receiver row per receiver tile,
// from source tile 0 with no extra tiles until a placement says otherwise.
TransferRequest transfer(Row sender, std::vector<std::pair<std::uint16_t, Row>> to,
                         std::uint32_t work) {
  TransferRequest t;
  MulticastPlan plan;
  plan.sender_row = sender;
  for (auto& [tile, row] : to) {
    t.receivers.push_back(tile);
    plan.receiver_rows.push_back(row);
  }
  auto prepared = std::move(plan).prepare();
  zelk_support::check(prepared.has_value(), "test rows are well formed");
  t.prepared = std::move(*prepared);
  t.work = work;
  return t;
}

// A transfer sent from `source`, with `extra` tiles busy while it sends.
struct Placement {
  std::uint16_t source;
  const TransferRequest& t;
  std::vector<std::uint16_t> extra = {};
};

TransferRequest request(const Placement& p) {
  TransferRequest r = p.t;
  r.source = p.source;
  r.extra_tiles = p.extra;
  return r;
}

std::expected<std::uint32_t, ExchangeError> earliest(PhaseProgramBuilder& b, const Placement& p,
                                                     std::uint32_t minimum) {
  return b.earliest_transfer_offset(request(p), minimum);
}
std::expected<std::uint32_t, ExchangeError> deferred(const PhaseProgramBuilder& b,
                                                     const Placement& p, std::uint32_t minimum) {
  return b.earliest_transfer_offset_deferred(request(p), minimum);
}
std::expected<PhaseTransferTiming, ExchangeError> append(PhaseProgramBuilder& b, const Placement& p,
                                                         std::uint32_t offset) {
  return b.append_transfer_at(request(p), offset);
}

// Everything a tile schedule holds but its caches.
struct TileState {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> rows;
  std::vector<ReceiveEvent> events;
  std::optional<ReceiveStreamState> stream;
  std::uint32_t ready = 0;
  std::uint32_t horizon = 0;
  friend bool operator==(const TileState&, const TileState&) = default;
};

TileState state(const TileProgramSchedule& s) {
  TileState t{
      .rows = {}, .events = {}, .stream = s.stream(), .ready = s.ready(), .horizon = s.horizon()};
  for (const auto& row : s.sender_rows()) t.rows.emplace_back(row.start, row.end);
  for (const auto& event : s.events()) t.events.push_back(event);
  return t;
}

std::vector<TileState> states(const PhaseProgramBuilder& b) {
  std::vector<TileState> all;
  for (std::uint16_t i = 0; i < b.tile_count(); ++i) all.push_back(state(b.tile(i)));
  return all;
}

std::vector<std::pair<std::uint32_t, ReceiveEventKind>> cycles_and_kinds(
    const TileProgramSchedule& t) {
  std::vector<std::pair<std::uint32_t, ReceiveEventKind>> all;
  for (const auto& e : t.events()) all.emplace_back(e.cycle, e.kind);
  return all;
}

void expect_schedule_error(const auto& result, std::string_view text) {
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_schedule(text)) << result.error().message();
}

TEST(PhaseProgramBuilder, NothingInTheWayPlacesAtTheMinimum) {
  auto b = PhaseProgramBuilder::create(4);
  auto t = transfer(sender_row(10, 10), {{1, ordinary_row(20, 40, 10)}}, 10);
  for (const std::uint32_t minimum : {0u, 7u}) {
    EXPECT_EQ(earliest(b, {0, t}, minimum), minimum);
    EXPECT_EQ(deferred(b, {0, t}, minimum), minimum);
  }
}

TEST(PhaseProgramBuilder, SendsMovePastAnOverlappingSenderRow) {
  auto b = PhaseProgramBuilder::create(4);
  // Sends over [100, 200), no receivers.
  auto first = transfer(sender_row(100, 100), {}, 100);
  auto timing = append(b, {0, first}, 0);
  ASSERT_TRUE(timing.has_value()) << timing.error().message();
  const PhaseTransferTiming expected{.window_start = {},
                                     .data_end = {},
                                     .window_end = {},
                                     .send_start = 100,
                                     .send_end = 200,
                                     .sender_end = 200,
                                     .end = 200};
  EXPECT_EQ(*timing, expected);
  // F = 10, E = 50 at minimum 80 sends over [90, 130): the first send moves to 200.
  auto second = transfer(sender_row(10, 40), {}, 40);
  EXPECT_EQ(earliest(b, {0, second}, 80), 190u);
  EXPECT_EQ(deferred(b, {0, second}, 80), 190u);
  // Half-open intervals: a row may start where another ends, not a cycle before.
  expect_schedule_error(append(b, {0, second}, 189), "overlapping outgoing messages");
  EXPECT_TRUE(append(b, {0, second}, 190).has_value());
  auto programs = b.finish();
  ASSERT_TRUE(programs.has_value()) << programs.error().message();
  EXPECT_EQ(programs->horizon, 240u);
}

// Tile 0 receives 10 items from tile 1; its events are at 100 (source), 110 (teardown) and 160
// (pointer).
TransferRequest receive_on_0() {
  return transfer(sender_row(90, 10), {{0, ordinary_row(100, 160, 10)}}, 10);
}

TEST(PhaseProgramBuilder, NoControlMayArriveOnTheFirstSendOrTheNextCycle) {
  auto b = PhaseProgramBuilder::create(4);
  auto incoming = receive_on_0();
  ASSERT_TRUE(append(b, {1, incoming}, 0).has_value());
  auto out = transfer(sender_row(10, 5), {}, 5);
  struct Case {
    std::uint32_t minimum;
    std::uint32_t offset;
  };
  // With s = minimum + 10: an event at s moves one cycle, at s + 1 two, at s + 2 none.
  for (const Case c : {Case{90, 91}, Case{89, 91}, Case{88, 88}}) {
    SCOPED_TRACE(c.minimum);
    EXPECT_EQ(deferred(b, {0, out}, c.minimum), c.offset);
  }
  EXPECT_EQ(earliest(b, {0, out}, 89), 91u);
  expect_schedule_error(append(b, {0, out}, 90), "unencodable initial send control");
  expect_schedule_error(append(b, {0, out}, 89), "unencodable initial send control");
  EXPECT_TRUE(append(b, {0, out}, 88).has_value());
  EXPECT_TRUE(b.finish().has_value());
}

TEST(PhaseProgramBuilder, WindowEventsClashOnlyWithIncompatibleControls) {
  // The first stream on tile 2 points before its source: pointer 10, source 50, teardown at its
  // source end 60, data end 20.
  auto first = transfer(sender_row(40, 10), {{2, ordinary_row(50, 10, 10)}}, 10);
  // A pointer at 60 may share the cycle with the teardown there.
  auto pointer_on_teardown = transfer(sender_row(40, 10), {{2, ordinary_row(45, 40, 10)}}, 10);
  // So may a pointer at 50 with the source there.
  auto pointer_on_source = transfer(sender_row(40, 10), {{2, ordinary_row(55, 40, 10)}}, 10);
  // A paired source at 60 may not: the teardown is not superseded by a paired row.
  auto source_on_teardown = transfer(sender_row(0, 10), {{2, paired_row(10, 25, 10)}}, 10);
  struct Case {
    const char* name;
    const TransferRequest& t;
    std::uint32_t minimum;
    std::uint32_t offset;
  };
  const Case cases[] = {
      {"PointerWithTeardown", pointer_on_teardown, 20, 20},
      {"PointerWithSource", pointer_on_source, 10, 10},
      {"TwoXpicControls", source_on_teardown, 0, 51},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = PhaseProgramBuilder::create(4);
    ASSERT_TRUE(append(b, {0, first}, 0).has_value());
    EXPECT_EQ(deferred(b, {1, c.t}, c.minimum), c.offset);
    EXPECT_EQ(earliest(b, {1, c.t}, c.minimum), c.offset);
  }
}

TEST(PhaseProgramBuilder, TimedSearchGivesTheTimingAtTheOffsetFound) {
  auto first = transfer(sender_row(40, 10), {{2, ordinary_row(50, 10, 10)}}, 10);
  // Moves past the stream on tile 2 (to 51) while tile 3 accepts it anywhere.
  auto moved =
      transfer(sender_row(0, 10), {{3, ordinary_row(20, 40, 10)}, {2, paired_row(10, 25, 10)}}, 10);
  for (const bool validate : {false, true}) {
    SCOPED_TRACE(validate);
    auto b = PhaseProgramBuilder::create(4);
    ASSERT_TRUE(append(b, {0, first}, 0).has_value());
    const Placement p{1, moved};
    auto found = b.earliest_timed_transfer_offset(request(p), 0, validate);
    ASSERT_TRUE(found.has_value()) << found.error().message();
    EXPECT_EQ(found->offset, 51u);
    EXPECT_EQ(found->offset, validate ? earliest(b, p, 0) : deferred(b, p, 0));
    auto timing = b.transfer_timing_at(request(p), 51);
    ASSERT_TRUE(timing.has_value()) << timing.error().message();
    EXPECT_EQ(found->timing, *timing);

    // Committing with the timing found leaves what committing without it does.
    auto plain = b;
    ASSERT_TRUE(append(plain, p, 51).has_value());
    auto committed = b.append_timed_transfer_at(request(p), 51, found->timing);
    ASSERT_TRUE(committed.has_value()) << committed.error().message();
    EXPECT_EQ(*committed, *timing);
    EXPECT_EQ(states(b), states(plain));
  }
}

TEST(PhaseProgramBuilder, SearchFailures) {
  auto b = PhaseProgramBuilder::create(4);
  auto t = transfer(sender_row(10, 10), {{1, ordinary_row(20, 40, 10)}}, 10);
  // Tile 1 has received, so the next receive there is placed against its stream.
  ASSERT_TRUE(append(b, {0, t}, 0).has_value());
  TransferRequest no_source = transfer(sender_row(10, 10), {{1, ordinary_row(20, 40, 10)}}, 10);
  no_source.prepared.receivers[0].source.reset();
  TransferRequest no_pointer = no_source;
  no_pointer.prepared.receivers[0].source = 20;
  no_pointer.prepared.receivers[0].pointer.reset();
  TransferRequest two_rows_one_tile = t;
  two_rows_one_tile.receivers = {1, 2};
  struct Case {
    const char* name;
    Placement p;
    std::uint32_t minimum;
    ExchangeError error;
  };
  const Case cases[] = {
      {"ReceiverRowCount",
       {0, two_rows_one_tile},
       0,
       ExchangeError::schedule("receiver row count")},
      {"Source", {4, t}, 0, ExchangeError::tile(4)},
      {"Extra", {0, t, {2, 5}}, 0, ExchangeError::tile(5)},
      {"SendOffsetOverflow", {2, t}, 0xFFFFFFF8, ExchangeError::schedule("send offset overflow")},
      {"ReceiveSourceTiming", {2, no_source}, 0, ExchangeError::schedule("receive source timing")},
      {"ReceivePointerEvent", {2, no_pointer}, 0, ExchangeError::schedule("receive pointer event")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool validate : {false, true}) {
      auto offset = validate ? earliest(b, c.p, c.minimum) : deferred(b, c.p, c.minimum);
      ASSERT_FALSE(offset.has_value());
      EXPECT_EQ(offset.error(), c.error) << offset.error().message();
    }
  }
  auto receiver_out_of_range = transfer(sender_row(10, 10), {{4, ordinary_row(20, 40, 10)}}, 10);
  auto offset = deferred(b, {0, receiver_out_of_range}, 0);
  ASSERT_FALSE(offset.has_value());
  EXPECT_EQ(offset.error(), ExchangeError::tile(4));
}

TEST(PhaseProgramBuilder, RepeatedSearchIsStagedAndChargedOnce) {
  auto b = PhaseProgramBuilder::create(4).with_validation_budget(1000);
  auto t = transfer(sender_row(10, 10), {{1, ordinary_row(20, 40, 10)}}, 10);
  EXPECT_EQ(earliest(b, {0, t}, 5), 5u);
  // One row-less, event-less tile each for the source and the receiver.
  EXPECT_EQ(b.validation_budget(), 998u);
  EXPECT_EQ(earliest(b, {0, t}, 5), 5u);
  EXPECT_EQ(b.validation_budget(), 998u);
  // Timing only: nothing charged, the staged result stays.
  EXPECT_EQ(deferred(b, {0, t}, 9), 9u);
  EXPECT_EQ(b.validation_budget(), 998u);
  EXPECT_TRUE(b.has_staged_transfer());

  ASSERT_TRUE(append(b, {0, t}, 5).has_value());
  EXPECT_FALSE(b.has_staged_transfer());
  // The staged schedules were validated, so they are installed with their encodings.
  EXPECT_NE(b.tile(0).cached_encoding(), nullptr);
  EXPECT_NE(b.tile(1).cached_encoding(), nullptr);
}

TEST(PhaseProgramBuilder, CommitOfAnotherRequestPreparesAnew) {
  auto t = transfer(sender_row(10, 10), {{1, ordinary_row(20, 40, 10)}}, 10);
  auto other_work = transfer(sender_row(10, 10), {{1, ordinary_row(20, 40, 10)}}, 9);
  for (const bool other_offset : {true, false}) {
    SCOPED_TRACE(other_offset);
    auto b = PhaseProgramBuilder::create(4);
    ASSERT_EQ(earliest(b, {0, t}, 5), 5u);
    ASSERT_TRUE((other_offset ? append(b, {0, t}, 6) : append(b, {0, other_work}, 5)));
    EXPECT_FALSE(b.has_staged_transfer());
    EXPECT_EQ(b.tile(0).cached_encoding(), nullptr);
    EXPECT_EQ(b.tile(0).sender_rows()[0].start, other_offset ? 16u : 15u);
  }
}

TEST(PhaseProgramBuilder, BudgetIsChargedInFullOrNotAtAll) {
  auto b = PhaseProgramBuilder::create(4).with_validation_budget(2);
  auto t = transfer(sender_row(10, 10), {{1, ordinary_row(20, 40, 10)}}, 10);
  ASSERT_EQ(earliest(b, {0, t}, 0), 0u);
  EXPECT_EQ(b.validation_budget(), 0u);
  auto again = earliest(b, {0, t}, 1);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), ExchangeError::Kind::ValidationBudgetExceeded);
  EXPECT_EQ(b.validation_budget(), 0u);
  EXPECT_TRUE(b.has_staged_transfer());
  // Timing-only searches need no budget, and without one nothing is charged.
  EXPECT_EQ(deferred(b, {0, t}, 1), 1u);
  auto unbounded = PhaseProgramBuilder::create(4);
  EXPECT_EQ(earliest(unbounded, {0, t}, 1), 1u);
  EXPECT_EQ(unbounded.validation_budget(), std::nullopt);
}

TEST(PhaseProgramBuilder, CopiesShareTheBudgetAcrossThreads) {
  auto t = transfer(sender_row(10, 10), {{1, ordinary_row(20, 40, 10)}}, 10);
  const auto original = PhaseProgramBuilder::create(4).with_validation_budget(1000);
  // Every search is a new request costing 2: 500 of them can be paid, whoever asks.
  std::vector<PhaseProgramBuilder> copies(4, original);
  std::vector<int> paid(copies.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < copies.size(); ++i) {
    threads.emplace_back([&, i] {
      for (std::uint32_t minimum = 0;; ++minimum) {
        if (!earliest(copies[i], {0, t}, minimum).has_value()) return;
        ++paid[i];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(paid[0] + paid[1] + paid[2] + paid[3], 500);
  EXPECT_EQ(original.validation_budget(), 0u);
}

// A receiver row whose source and pointer both take effect at row cycle 2, through a SENDPICP
// issued at cycle 1.
Row pair_at_2() {
  const auto sendpicp = zelk_exchange::sendpicp_words(1, 0, 0, 0, 5);
  return make_row({zelk_exchange::delay_word(1), sendpicp.first, sendpicp.second,
                   zelk_exchange::xpic_control_word(10, teardown), zelk_exchange::delay_word(5)});
}

TEST(PhaseProgramBuilder, AlignmentFailureRetriesOneCycleLater) {
  auto b = PhaseProgramBuilder::create(4).with_validation_budget(100);
  // On an empty tile, a pair at cycle 2 needs a one-cycle wait split into two delays.
  auto t = transfer(sender_row(10, 10), {{1, pair_at_2()}}, 10);
  EXPECT_EQ(deferred(b, {0, t}, 0), 0u);
  EXPECT_EQ(earliest(b, {0, t}, 0), 1u);
  EXPECT_EQ(b.validation_budget(), 96u);  // two tries of two tiles
  ASSERT_TRUE(append(b, {0, t}, 1).has_value());
  EXPECT_TRUE(b.finish().has_value());
  // Without validation the commit goes through and the encoding fails at the end.
  auto unchecked = PhaseProgramBuilder::create(4);
  ASSERT_TRUE(append(unchecked, {0, t}, 0).has_value());
  expect_schedule_error(unchecked.finish(), "SENDPICP instruction alignment");
}

TEST(PhaseProgramBuilder, ReceiversAndExtraTiles) {
  auto to_self = transfer(sender_row(10, 10), {{0, ordinary_row(20, 40, 10)}}, 10);
  auto twice = transfer(sender_row(10, 10),
                        {{1, ordinary_row(20, 40, 10)}, {1, ordinary_row(20, 40, 10)}}, 10);
  auto to_1 = transfer(sender_row(10, 10), {{1, ordinary_row(20, 40, 10)}}, 10);
  auto b = PhaseProgramBuilder::create(4);

  auto self = b.prepare_transfer_at(to_self, 0, false);
  ASSERT_TRUE(self.has_value()) << self.error().message();
  ASSERT_EQ(self->size(), 1u);
  EXPECT_EQ(self->front().second.sender_rows().size(), 1u);
  EXPECT_EQ(self->front().second.events().size(), 3u);
  EXPECT_TRUE(b.tile(0).events().empty());  // prepared on a clone

  struct Case {
    const char* name;
    Placement p;
    ExchangeError error;
  };
  const Case failures[] = {
      {"ReceiverTwice", {0, twice}, ExchangeError::duplicate_tile()},
      {"ExtraIsSource", {0, to_1, {0}}, ExchangeError::duplicate_tile()},
      {"ExtraTwice", {0, to_1, {2, 2}}, ExchangeError::duplicate_tile()},
      {"ExtraOutOfRange", {0, to_1, {4}}, ExchangeError::tile(4)},
      {"SourceOutOfRange", {4, to_1}, ExchangeError::tile(4)},
  };
  const auto before = states(b);
  for (const Case& c : failures) {
    SCOPED_TRACE(c.name);
    auto r = append(b, c.p, 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(states(b), before);
  }

  // An extra tile that also receives is marked busy on its receiver entry.
  auto timing = append(b, {0, to_1, {1}}, 0);
  ASSERT_TRUE(timing.has_value()) << timing.error().message();
  EXPECT_EQ(b.tile(1).ready(), timing->sender_end);
  EXPECT_EQ(b.tile(1).events().size(), 3u);
  EXPECT_EQ(b.tile(0).ready(), 0u);
}

TEST(PhaseProgramBuilder, FailedCommitLeavesEveryTileAsBefore) {
  auto b = PhaseProgramBuilder::create(4);
  auto first = transfer(sender_row(10, 10), {{1, ordinary_row(20, 40, 10)}}, 10);
  ASSERT_TRUE(append(b, {0, first}, 0).has_value());
  // Tile 3's new sender row and tile 2's receive fit; tile 1's receive overlaps its stream.
  auto second = transfer(sender_row(10, 10),
                         {{2, ordinary_row(20, 40, 10)}, {1, ordinary_row(20, 40, 10)}}, 10);
  auto timing = b.transfer_timing_at(request({3, second}), 0);
  ASSERT_TRUE(timing.has_value());
  const auto before = states(b);
  expect_schedule_error(append(b, {3, second}, 0), "overlapping receive streams");
  EXPECT_EQ(states(b), before);
  TransferRequest mismatched = request({3, second});
  mismatched.receivers = first.receivers;
  expect_schedule_error(b.transfer_timing_at(mismatched, 0), "receiver row count");
  // A receive pointer at the top of the tile's memory with a huge work: the address after it
  // does not fit.
  auto top = transfer(sender_row(10, 10), {{2, ordinary_row(20, 40, 10, 0xFFFFC)}}, 0x3FFFFFFF);
  expect_schedule_error(append(b, {3, top}, 0), "receive address overflow");
  expect_schedule_error(append(b, {3, second}, 0xFFFFFFF0), "sender event horizon overflow");
  EXPECT_EQ(states(b), before);
}

TEST(PhaseProgramBuilder, ReceiveThatTakesOverRemovesThePreviousTeardown) {
  auto b = PhaseProgramBuilder::create(4);
  auto first = transfer(sender_row(90, 10), {{1, ordinary_row(100, 160, 10)}}, 10);
  ASSERT_TRUE(append(b, {0, first}, 0).has_value());
  // Source end 110, data end 170: at offset 10 the next stream takes over at exactly those.
  auto second = transfer(sender_row(90, 10), {{1, ordinary_row(100, 160, 10)}}, 10);
  EXPECT_EQ(earliest(b, {2, second}, 0), 10u);
  ASSERT_TRUE(append(b, {2, second}, 10).has_value());
  const std::vector<std::pair<std::uint32_t, ReceiveEventKind>> expected = {
      {100, Source}, {110, Source}, {120, Teardown}, {160, Pointer}, {170, Pointer}};
  EXPECT_EQ(cycles_and_kinds(b.tile(1)), expected);
  ASSERT_TRUE(b.tile(1).stream().has_value());
  EXPECT_EQ(b.tile(1).stream()->next_address, 40u);
  EXPECT_EQ(b.tile(1).stream()->source_end, 120u);
  EXPECT_EQ(b.tile(1).stream()->data_end, 180u);
  EXPECT_TRUE(b.finish().has_value());
}

TEST(PhaseProgramBuilder, FinishGivesProgramsOnlyToUsedTiles) {
  auto b = PhaseProgramBuilder::create(4);
  EXPECT_EQ(b.event_cycles(), 0u);
  auto t = transfer(sender_row(10, 10), {{2, ordinary_row(20, 40, 10)}}, 10);
  ASSERT_TRUE(append(b, {0, t}, 100).has_value());
  auto programs = b.finish();
  ASSERT_TRUE(programs.has_value()) << programs.error().message();
  EXPECT_EQ(programs->horizon, b.event_cycles());
  EXPECT_EQ(programs->horizon, 150u);  // the receive window ends at 100 + 50
  const std::vector<std::uint32_t> horizons = {120, 0, 150, 0};
  EXPECT_EQ(programs->horizons, horizons);
  ASSERT_EQ(programs->programs.size(), 4u);
  EXPECT_TRUE(programs->programs[0].has_value());
  EXPECT_FALSE(programs->programs[1].has_value());
  EXPECT_TRUE(programs->programs[2].has_value());
  EXPECT_FALSE(programs->programs[3].has_value());
  EXPECT_EQ(programs->programs[0]->back(), zelk_exchange::end_word);
}

TEST(PhaseProgramBuilderDeathTest, TileOutOfRangeIsABug) {
  const auto b = PhaseProgramBuilder::create(4);
  EXPECT_EXIT((void)b.tile(4), testing::ExitedWithCode(101),
              "a builder tile is below its tile count");
}

TEST(PhaseProgramBuilder, TrialPlacementsShareUnchangedChunks) {
  auto b = PhaseProgramBuilder::create(4);
  auto t = transfer(sender_row(10, 10), {{1, ordinary_row(20, 40, 10)}}, 10);
  // Each receive takes over the last one on tile 1 (whose teardown it removes) and leaves two
  // events: 70 of them fill the first chunks of events and of words.
  std::uint32_t minimum = 0;
  for (int i = 0; i < 70; ++i) {
    auto offset = earliest(b, {0, t}, minimum);
    ASSERT_TRUE(offset.has_value()) << offset.error().message();
    ASSERT_TRUE(append(b, {0, t}, *offset).has_value());
    minimum = *offset + 1;
  }
  const TileProgramSchedule& tile = b.tile(1);
  const std::size_t events = tile.events().size();
  ASSERT_EQ(events, 141u);
  auto before = tile.encoded();
  ASSERT_TRUE(before.has_value());
  ASSERT_GT((*before)->words.size(), 128u);

  auto trial = b.prepare_transfer_at(t, minimum + 100, true);
  ASSERT_TRUE(trial.has_value()) << trial.error().message();
  const TileProgramSchedule& clone = (*trial)[1].second;
  EXPECT_EQ(clone.events().size(), events + 3);
  EXPECT_GE(clone.events().chunk_use_count(0), 2);
  auto resumed = clone.encoded();
  ASSERT_TRUE(resumed.has_value());
  // The trial's encoding resumed from the tile's: its first chunk of words is the tile's.
  EXPECT_GE((*resumed)->words.chunk_use_count(0), 2);
  EXPECT_EQ(tile.events().size(), events);
}

TEST(PhaseProgramBuilder, PairedStreamContinuesItsFormat) {
  // paired_multicast(0, [2, 3], 10) on q40 twice. Its sender row ends at 41; its rows put the
  // paired source at 1 (tile 2 only), the format start at 54, the pointer at 56 and the format
  // end at 64.
  const zelk_exchange::Topology& q40 = zelk_exchange::Topology::q40();
  const std::vector<std::uint16_t> pair = {2, 3};
  auto plan = q40.paired_multicast(0, pair, 10);
  ASSERT_TRUE(plan.has_value());
  auto prepared = std::move(*plan).prepare();
  ASSERT_TRUE(prepared.has_value());
  using Events = std::vector<std::pair<std::uint32_t, ReceiveEventKind>>;
  struct Case {
    const char* name;
    std::vector<std::uint16_t> extra;
    std::uint32_t second_offset;
    Events tile_2;
    Events tile_3;
  };
  const Case cases[] = {
      // The source's partner is busy until the first sender row ends.
      {"PartnerBusy",
       {1},
       41,
       {{1, PairedSource},
        {11, PairedTeardown},
        {42, PairedSource},
        {52, PairedTeardown},
        {54, FormatMarker},
        {56, PairedPointer},
        {64, FormatMarker},
        {95, FormatMarker},
        {97, PairedPointer},
        {105, FormatMarker}},
       {{54, FormatMarker},
        {56, PairedPointer},
        {64, FormatMarker},
        {95, FormatMarker},
        {97, PairedPointer},
        {105, FormatMarker}}},
      // Back to back, the second format starts where the first ends: the first's format end and
      // paired teardown and the second's format start go, and one format runs on.
      {"BackToBack",
       {},
       10,
       {{1, PairedSource},
        {11, PairedSource},
        {21, PairedTeardown},
        {54, FormatMarker},
        {56, PairedPointer},
        {66, PairedPointer},
        {74, FormatMarker}},
       {{54, FormatMarker}, {56, PairedPointer}, {66, PairedPointer}, {74, FormatMarker}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = PhaseProgramBuilder::create(4);
    const TransferRequest r{
        .source = 0, .extra_tiles = c.extra, .receivers = pair, .prepared = *prepared, .work = 10};
    for (const std::uint32_t expected : {0u, c.second_offset}) {
      auto offset = b.earliest_transfer_offset(r, 0);
      ASSERT_TRUE(offset.has_value()) << offset.error().message();
      EXPECT_EQ(*offset, expected);
      ASSERT_TRUE(b.append_transfer_at(r, *offset).has_value());
    }
    EXPECT_EQ(cycles_and_kinds(b.tile(2)), c.tile_2);
    EXPECT_EQ(cycles_and_kinds(b.tile(3)), c.tile_3);
    EXPECT_TRUE(b.finish().has_value());
  }
}

TEST(PhaseProgramBuilder, ReceiveOnTheSourceTileMayNotTearDownAfterTheFirstSend) {
  // A transfer that also copies to its source tile tears that tile's stream down at a fixed
  // distance from its first send: for a multicast at first send + T + 1 + items, with T = -29
  // from an even q40 tile and -28 from an odd one. On the cycle after the first send (29 and 28
  // items; 29 pairs for a paired copy from tile 0), no offset can encode it.
  const zelk_exchange::Topology& q40 = zelk_exchange::Topology::q40();
  struct Case {
    std::uint16_t source;
    std::vector<std::uint16_t> receivers;
    std::uint32_t items;
    bool paired;
    bool encodable;
  };
  const Case cases[] = {
      {0, {1, 0}, 29, false, false},     {0, {1, 0}, 28, false, true},
      {0, {1, 0}, 30, false, true},      {1, {1, 0}, 28, false, false},
      {1, {1, 0}, 27, false, true},      {1, {1, 0}, 29, false, true},
      {1, {0, 2}, 28, false, true},      {0, {0, 1, 2, 3}, 29, true, false},
      {0, {0, 1, 2, 3}, 28, true, true}, {0, {0, 1, 2, 3}, 30, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.source << " sends " << c.items);
    auto plan = c.paired ? q40.paired_multicast(c.source, c.receivers, c.items)
                         : q40.multicast(c.source, c.receivers, c.items, 0);
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    auto prepared = std::move(*plan).prepare();
    ASSERT_TRUE(prepared.has_value());
    const TransferRequest r{
        .source = c.source,
        .extra_tiles = c.paired
                           ? std::vector<std::uint16_t>{static_cast<std::uint16_t>(c.source ^ 1)}
                           : std::vector<std::uint16_t>{},
        .receivers = c.receivers,
        .prepared = std::move(*prepared),
        .work = c.items};
    auto b = PhaseProgramBuilder::create(4);
    for (const std::uint32_t minimum : {0u, 100u}) {
      auto found = b.earliest_transfer_offset_deferred(r, minimum);
      auto validated = b.earliest_transfer_offset(r, minimum);
      if (!c.encodable) {
        expect_schedule_error(found, "unencodable initial send control");
        expect_schedule_error(validated, "unencodable initial send control");
        continue;
      }
      EXPECT_EQ(found, minimum);
      EXPECT_EQ(validated, minimum);
    }
    if (!c.encodable) continue;
    ASSERT_TRUE(b.append_transfer_at(r, 0));
    auto programs = b.finish();
    EXPECT_TRUE(programs.has_value()) << programs.error().message();
  }
}

// Random transfers on eight q40 tiles (four pairs), built by the topology's row builders and
// placed one by one at their earliest offsets from a random minimum, so that rows and events also
// land between earlier ones and streams continue on their tiles.
class RandomPhase {
 public:
  // With `validate`, each transfer goes at its validated earliest offset; without, at its
  // timing-only offset, so that tiles change several times between encodings.
  RandomPhase(std::uint32_t seed, bool validate)
      : validate_(validate),
        topology_(*zelk_exchange::Topology::create(
            {zelk_exchange::Topology::q40().table().begin(),
             zelk_exchange::Topology::q40().table().begin() + tile_count})),
        rng_(seed),
        builder_(PhaseProgramBuilder::create(tile_count).with_validation_budget(UINT64_MAX)) {}

  PhaseProgramBuilder& builder() { return builder_; }

  // Builds and places one random transfer; false when the builder rejects it.
  bool place() {
    const auto source = static_cast<std::uint16_t>(pick(tile_count));
    const std::uint32_t count = 1 + pick(pick(2) == 0 ? 20 : 150);
    TransferRequest t;
    t.source = source;
    t.work = count;
    MulticastPlan plan;
    switch (pick(4)) {
      case 0:
      case 1: {
        const auto receiver =
            static_cast<std::uint16_t>((source + 1 + pick(tile_count - 1)) % tile_count);
        auto rows = topology_.point_to_point(source, receiver, count);
        if (!rows) return false;
        plan.sender_row = rows->first;
        auto receiver_row =
            zelk_exchange::finalize_point_receiver(rows->second, topology_.physical(source));
        if (!receiver_row) return false;
        plan.receiver_rows = {*receiver_row};
        t.receivers = {receiver};
        // Half of these receive through a row that sets source and pointer in one cycle, so
        // that tiles also encode same-cycle pairs.
        if (pick(2) == 0) plan.receiver_rows = {pair_row(topology_.physical(source), count)};
        break;
      }
      case 2: {
        t.receivers = distinct_tiles(1 + pick(3));
        auto built = topology_.multicast(source, t.receivers, count, 0);
        if (!built) return false;
        plan = std::move(*built);
        for (std::size_t i = 0; i < t.receivers.size(); ++i) {
          point_at(plan.receiver_rows[i], t.receivers[i]);
        }
        break;
      }
      default: {
        // Whole pairs receive; the source's partner is busy while the source sends.
        const auto pair = static_cast<std::uint16_t>(2 * pick(tile_count / 2));
        t.receivers = {pair, static_cast<std::uint16_t>(pair + 1)};
        auto built = topology_.paired_multicast(source, t.receivers, count);
        if (!built) return false;
        plan = std::move(*built);
        t.extra_tiles = {static_cast<std::uint16_t>(source ^ 1)};
        break;
      }
    }
    auto prepared = std::move(plan).prepare();
    if (!prepared) return false;
    t.prepared = std::move(*prepared);
    const std::uint32_t minimum = next_minimum();
    // The timing-only search changes nothing, so it can be asked first in either mode: the
    // validating search starts from the offset it finds and can only move on from there.
    auto timed = builder_.earliest_transfer_offset_deferred(t, minimum);
    auto offset = timed;
    if (validate_) {
      offset = builder_.earliest_transfer_offset(t, minimum);
      if (!timed) {
        EXPECT_FALSE(offset.has_value());
        if (!offset) {
          EXPECT_EQ(offset.error(), timed.error()) << offset.error().message();
        }
      } else if (offset) {
        EXPECT_GE(*offset, *timed);
      }
    }
    if (!offset) return false;
    EXPECT_GE(*offset, minimum);
    auto committed = builder_.append_transfer_at(t, *offset);
    EXPECT_TRUE(committed.has_value()) << committed.error().message();
    if (!committed) return false;
    expect_horizons_cover(t, *committed);
    ++placed_;
    if (*offset >= long_wait_from_) ++placed_after_long_waits_;
    return true;
  }

  int placed() const { return placed_; }
  int placed_after_long_waits() const { return placed_after_long_waits_; }

 private:
  static constexpr std::uint16_t tile_count = 8;

  std::uint32_t pick(std::uint32_t n) {
    return static_cast<std::uint32_t>(rng_() % std::max<std::uint32_t>(n, 1));
  }

  // Mostly anywhere up to the phase horizon, so that transfers also land between earlier ones;
  // now and then 2^19 to 2^21 cycles past it, so that tiles wait longer than one delay word holds
  // before a send, a receive, a same-cycle pair or a partner's busy stretch.
  std::uint32_t next_minimum() {
    const std::uint32_t horizon = builder_.event_cycles();
    long_wait_from_ = UINT32_MAX;
    if (pick(8) != 0) return pick(horizon + 1);
    constexpr std::uint32_t d = zelk_exchange::max_delay_cycles;
    long_wait_from_ = horizon + d;
    return horizon + d + pick(3 * d);
  }

  // Every touched tile lasts until the committed transfer's activity on it has ended.
  void expect_horizons_cover(const TransferRequest& t, const PhaseTransferTiming& timing) {
    EXPECT_GE(builder_.tile(t.source).horizon(), timing.sender_end);
    for (const std::uint16_t x : t.extra_tiles) {
      EXPECT_GE(builder_.tile(x).horizon(), timing.sender_end);
    }
    for (std::size_t i = 0; i < t.receivers.size(); ++i) {
      EXPECT_GE(builder_.tile(t.receivers[i]).horizon(), timing.window_end[i]);
    }
    EXPECT_GE(builder_.event_cycles(), timing.end);
  }

  Row pair_row(std::uint16_t source, std::uint32_t count) {
    const auto controls = zelk_exchange::sendpicp_words(1, 0, 0, pick(0x1000), source);
    return make_row({zelk_exchange::delay_word(1 + pick(200)), controls.first, controls.second,
                     zelk_exchange::xpic_control_word(std::min(count, 4096u), teardown),
                     zelk_exchange::delay_word(5)});
  }

  std::vector<std::uint16_t> distinct_tiles(std::uint32_t n) {
    std::vector<std::uint16_t> all(tile_count);
    for (std::uint16_t i = 0; i < tile_count; ++i) all[i] = i;
    std::shuffle(all.begin(), all.end(), rng_);
    return {all.begin(), all.begin() + n};
  }

  // Writes a destination into a multicast receiver row's pointer placeholder: half of the time
  // right where the tile's last stream ended, so that the stream continues without a new pointer.
  void point_at(Row& row, std::uint16_t tile) {
    const auto& stream = builder_.tile(tile).stream();
    std::uint32_t address = 4 * pick(0x1000);
    if (stream && stream->next_address && pick(2) == 0) address = *stream->next_address;
    for (std::uint32_t& w : row) {
      if (zelk_exchange::is_pic_control(w) && zelk_exchange::pic_value(w) == 0x14000) {
        w = (w & ~zelk_exchange::pic_pointer_mask) | (address / 4);
      }
    }
  }

  bool validate_;
  zelk_exchange::Topology topology_;
  std::mt19937 rng_;
  PhaseProgramBuilder builder_;
  int placed_ = 0;
  int placed_after_long_waits_ = 0;
  std::uint32_t long_wait_from_ = UINT32_MAX;  // the offset beyond which the last pick waits long
};

// A tile's encoding resumed from its earlier encodings must be the encoding from scratch, or fail
// as that one fails.
void expect_resumed_equals_scratch(const TileProgramSchedule& tile) {
  auto resumed = tile.encoded();
  auto scratch = zelk_exchange::encoding::build_scheduled_program(tile.sender_rows(), tile.events(),
                                                                  tile.horizon());
  if (!scratch) {
    ASSERT_FALSE(resumed.has_value());
    EXPECT_EQ(resumed.error(), scratch.error()) << resumed.error().message();
    return;
  }
  ASSERT_TRUE(resumed.has_value()) << resumed.error().message();
  const std::vector<std::uint32_t> resumed_words((*resumed)->words.begin(),
                                                 (*resumed)->words.end());
  const std::vector<std::uint32_t> scratch_words(scratch->words.begin(), scratch->words.end());
  EXPECT_EQ(resumed_words, scratch_words);
  // A checkpoint's limit only matters for a pair step: a resumed encoding keeps the limit that
  // a single-event step had when it was first encoded, before later events existed.
  const auto checkpoints = [](const zelk_exchange::encoding::EncodedSchedule& e) {
    std::vector<zelk_exchange::encoding::Checkpoint> all(e.checkpoints.begin(),
                                                         e.checkpoints.end());
    for (auto& c : all) {
      if (!c.pair) c.limit = 0;
    }
    return all;
  };
  const auto resumed_checkpoints = checkpoints(**resumed);
  const auto scratch_checkpoints = checkpoints(*scratch);
  EXPECT_EQ(resumed_checkpoints, scratch_checkpoints);
}

// The finished programs do what each tile's schedule asks for and last exactly its horizon; the
// phase horizon is the largest of them.
void expect_programs_match_schedules(const PhaseProgramBuilder& builder,
                                     const zelk_exchange::PhasePrograms& programs) {
  ASSERT_EQ(programs.programs.size(), builder.tile_count());
  ASSERT_EQ(programs.horizons.size(), builder.tile_count());
  EXPECT_EQ(programs.horizon, builder.event_cycles());
  for (std::uint16_t i = 0; i < builder.tile_count(); ++i) {
    SCOPED_TRACE(i);
    const TileProgramSchedule& tile = builder.tile(i);
    EXPECT_EQ(programs.horizons[i], tile.horizon());
    ASSERT_EQ(programs.programs[i].has_value(), tile.horizon() != 0);
    if (!programs.programs[i]) continue;
    auto checked = zelk_exchange::diagnostic::validate_tile_program(i, tile, *programs.programs[i]);
    ASSERT_TRUE(checked.has_value()) << checked.error().message();
    EXPECT_EQ(checked->cycles, tile.horizon());
  }
}

TEST(PhaseProgramBuilderProperty, ResumedEncodingsEqualScratchAndProgramsValidate) {
  for (const std::uint32_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    RandomPhase phase(seed, true);
    for (int step = 0; step < 60; ++step) {
      SCOPED_TRACE(step);
      phase.place();
      if (::testing::Test::HasFailure()) return;
      for (std::uint16_t i = 0; i < phase.builder().tile_count(); ++i) {
        expect_resumed_equals_scratch(phase.builder().tile(i));
      }
      if (::testing::Test::HasFailure()) return;
    }
    EXPECT_GE(phase.placed(), 40);
    EXPECT_GE(phase.placed_after_long_waits(), 3);
    auto programs = phase.builder().finish();
    ASSERT_TRUE(programs.has_value()) << programs.error().message();
    expect_programs_match_schedules(phase.builder(), *programs);
  }
}

// Timing-only commits leave the encoding to the end: each check then resumes from an encoding
// several changes old. Such a phase may not encode; then it fails as the encoding from scratch.
TEST(PhaseProgramBuilderProperty, EncodingsResumeAcrossSeveralChanges) {
  for (const std::uint32_t seed : {5u, 6u, 7u}) {
    SCOPED_TRACE(seed);
    RandomPhase phase(seed, false);
    for (int step = 1; step <= 60; ++step) {
      SCOPED_TRACE(step);
      phase.place();
      if (step % 5 != 0) continue;
      for (std::uint16_t i = 0; i < phase.builder().tile_count(); ++i) {
        expect_resumed_equals_scratch(phase.builder().tile(i));
      }
      if (::testing::Test::HasFailure()) return;
    }
    EXPECT_GE(phase.placed(), 40);
    EXPECT_GE(phase.placed_after_long_waits(), 3);
    auto programs = phase.builder().finish();
    if (programs) {
      expect_programs_match_schedules(phase.builder(), *programs);
      continue;
    }
    std::optional<ExchangeError> first;
    for (std::uint16_t i = 0; i < phase.builder().tile_count() && !first; ++i) {
      const TileProgramSchedule& tile = phase.builder().tile(i);
      auto scratch = zelk_exchange::encoding::build_scheduled_program(
          tile.sender_rows(), tile.events(), tile.horizon());
      if (tile.horizon() != 0 && !scratch) first = scratch.error();
    }
    EXPECT_EQ(first, programs.error()) << programs.error().message();
  }
}

}  // namespace
