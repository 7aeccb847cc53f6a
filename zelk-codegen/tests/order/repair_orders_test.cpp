// Reordering a placed schedule: matching waves and critical-neighbourhood repair.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "../exchange_problems.h"
#include "exchange/order/repair_model.h"
#include "zelk_codegen/exchange/order/critical_neighborhood_order.h"
#include "zelk_codegen/exchange/order/matching_wave_order.h"
#include "zelk_codegen/exchange/phase_assembly.h"
#include "zelk_support/trace.h"

namespace zelk_codegen::exchange::order {
namespace {

using test::problem;
using test::transfer;

// `order` placed, which must succeed.
MaterializedSchedule placed(const test::ScheduleModel& model,
                            const std::vector<std::size_t>& order) {
  auto schedule = model.place(order);
  EXPECT_TRUE(schedule.has_value()) << schedule.error().message();
  return std::move(*schedule);
}

// Accepts an order only if it names each transfer once and after all its predecessors. The range
// test comes first because it guards the lookup behind it; duplicates are refused on the spot, so
// the final size comparison is enough to detect omissions.
bool is_topological_permutation(const SchedulingProblem& problem,
                                const std::vector<std::size_t>& order) {
  std::vector<bool> placed(problem.transfers.size(), false);
  for (const std::size_t t : order) {
    if (t >= placed.size() || placed[t]) return false;
    for (const std::size_t p : problem.predecessors[t]) {
      if (!placed[p]) return false;
    }
    placed[t] = true;
  }
  return order.size() == placed.size();
}

TEST(MatchingWaveOrderTest, AugmentsToMatchEverySenderInOneWave) {
  // Tile 0 sends to 2 (t0) and 3 (t1), tile 1 to 2 (t2); baseline order t0, t2, t1. Tile 0 takes
  // receiver 2 first and must move to 3 so that tile 1 can have it.
  const test::ScheduleModel model(
      4, problem(1, {transfer(0, 0x0, {{2, 0x0}}, 8), transfer(0, 0x100, {{3, 0x0}}, 8),
                     transfer(1, 0x0, {{2, 0x100}}, 8)}));
  const auto baseline = placed(model, {0, 2, 1});
  const auto order = point_to_point_matching_wave_order(model.problem, baseline);
  ASSERT_TRUE(order.has_value());
  // The first wave pairs tile 1 with 2 (t2) and tile 0 with 3 (t1), and t0 is left for the second.
  // Within the first wave, t2 comes before t1 as in the baseline.
  EXPECT_EQ(*order, (std::vector<std::size_t>{2, 1, 0}));
}

// A wave uses a receiver once, so three transfers into tile 3 need three waves of one transfer
// each. The result is then the baseline order 2, 0, 1 and not the index order.
TEST(MatchingWaveOrderTest, OneReceiverFollowsTheBaseline) {
  const test::ScheduleModel model(
      4, problem(1, {transfer(0, 0x0, {{3, 0x0}}, 8), transfer(1, 0x0, {{3, 0x100}}, 8),
                     transfer(2, 0x0, {{3, 0x200}}, 8)}));
  const auto baseline = placed(model, {2, 0, 1});
  EXPECT_EQ(point_to_point_matching_wave_order(model.problem, baseline), baseline.order);
}

// The baseline with the two-destination transfer can be placed; only the wave ordering refuses it,
// because a matching pairs one sender with one receiver. The refusal ends the process with code
// 101, so the call runs in a death test's child process.
TEST(MatchingWaveOrderDeathTest, AMulticastTransferIsABug) {
  const test::ScheduleModel model(4, problem(1, {transfer(0, 0x0, {{1, 0x0}}, 8),
                                                 transfer(2, 0x0, {{1, 0x100}, {3, 0x0}}, 8)}));
  const auto baseline = placed(model, {0, 1});
  EXPECT_EXIT((void)point_to_point_matching_wave_order(model.problem, baseline),
              testing::ExitedWithCode(101), "a matching-wave transfer has one destination");
}

// Baselines that are not schedules of their problem: reordering them would index past it.
TEST(ReorderingDeathTest, ABaselineOfAnotherProblemIsABug) {
  const test::ScheduleModel model(
      4, problem(1, {transfer(0, 0x0, {{1, 0x0}}, 8), transfer(2, 0x0, {{3, 0x0}}, 8)}));
  const auto baseline = placed(model, {0, 1});
  // Each copy breaks one property of a valid baseline. This order still has two entries, but index
  // 2 is outside a problem with transfers 0 and 1, so a check of the length alone would miss it.
  auto foreign_order = baseline;
  foreign_order.order = {0, 2};
  auto short_placements = baseline;
  short_placements.placements.pop_back();
  auto foreign_predecessor = baseline;
  // Walking back along critical predecessors would use 7 as an index into two placements, so it
  // has to be rejected before the walk.
  foreign_predecessor.placements[1]->critical_predecessor = 7;

  const char* const order_text = "the baseline orders transfers of the problem";
  EXPECT_EXIT((void)point_to_point_matching_wave_order(model.problem, foreign_order),
              testing::ExitedWithCode(101), order_text);
  // Both modes must reject each broken baseline with the same message, so the checks cannot depend
  // on the mode.
  for (const bool local : {false, true}) {
    SCOPED_TRACE(local);
    EXPECT_EXIT((void)critical_neighborhood_order(model.problem, foreign_order, local),
                testing::ExitedWithCode(101), order_text);
    EXPECT_EXIT((void)critical_neighborhood_order(model.problem, short_placements, local),
                testing::ExitedWithCode(101), "the baseline has one placement slot per transfer");
    EXPECT_EXIT((void)critical_neighborhood_order(model.problem, foreign_predecessor, local),
                testing::ExitedWithCode(101),
                "a critical predecessor is a transfer of the problem");
  }
}

TEST(CriticalNeighborhoodOrderTest, OneTransferKeepsTheBaseline) {
  const test::ScheduleModel model(2, problem(1, {transfer(0, 0x0, {{1, 0x0}}, 8)}));
  const auto baseline = placed(model, {0});
  for (const bool local : {false, true}) {
    EXPECT_EQ(critical_neighborhood_order(model.problem, baseline, local), baseline.order);
  }
}

TEST(CriticalNeighborhoodOrderTest, ProposesTopologicalOrdersAndLocalKeepsWindows) {
  const auto generated = test::generated_problem(2, 12, 30, 11);
  const test::ScheduleModel model(12, generated);
  std::vector<std::size_t> snapshot_order(model.pending.size());
  // The identity order makes a transfer's index equal to its baseline position. The window check
  // at the end relies on this: t / 5 is the window of t only for this baseline.
  std::iota(snapshot_order.begin(), snapshot_order.end(), 0);
  const auto baseline = placed(model, snapshot_order);
  const auto broad = critical_neighborhood_order(model.problem, baseline, false);
  ASSERT_TRUE(broad.has_value());
  EXPECT_TRUE(is_topological_permutation(model.problem, *broad));
  const auto local = critical_neighborhood_order(model.problem, baseline, true);
  ASSERT_TRUE(local.has_value());
  EXPECT_TRUE(is_topological_permutation(model.problem, *local));
  // W = 5: every transfer of baseline window k comes before every one of window k + 1.
  std::vector<std::uint64_t> windows;
  // Transfers may move within a window, but not across its border: 7 may come before 5, as both
  // are in window 1, while 4 must precede both. Sorted window numbers express exactly that.
  for (const std::size_t t : *local) windows.push_back(t / 5);
  EXPECT_TRUE(std::ranges::is_sorted(windows));
}

TEST(CriticalNeighborhoodOrderTest, ASingleFlaggedTransferKeepsTheBaseline) {
  // Two transfers on four different tiles: every tile list holds one transfer, so the critical
  // one flags only itself.
  const test::ScheduleModel model(
      4, problem(1, {transfer(0, 0x0, {{1, 0x0}}, 8), transfer(2, 0x0, {{3, 0x0}}, 16)}));
  // The baseline runs against index order, so returning it unchanged can be told apart from
  // sorting by index.
  const auto baseline = placed(model, {1, 0});
  for (const bool local : {false, true}) {
    EXPECT_EQ(critical_neighborhood_order(model.problem, baseline, local), baseline.order);
  }
}

// The window is the square root of the transfer count rounded down, so 8 gives 2 and 9 gives 3.
// The budget is eight visits per transfer but at least 65536. Both bounds meet at 8192 transfers,
// and 8193 is the first count to exceed the floor, with 65544.
TEST(CriticalNeighborhoodOrderTest, WindowSizeAndQueueWorkBudget) {
  struct Case {
    std::size_t transfers;
    std::uint64_t window;
    std::uint64_t budget;
  };
  const Case cases[] = {
      {1, 1, 65536},     {2, 1, 65536},     {8, 2, 65536},       {9, 3, 65536},
      {8192, 90, 65536}, {8193, 90, 65544}, {10000, 100, 80000}, {1u << 20, 1024, 8u << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.transfers);
    EXPECT_EQ(repair_window_size(c.transfers), c.window);
    EXPECT_EQ(repair_queue_work_budget(c.transfers), c.budget);
  }
}

// A placement that finishes at `finish`, without a critical predecessor.
TransferPlacement finishing_at(std::uint32_t finish) {
  TransferPlacement placement;
  placement.finish = finish;
  return placement;
}

// Ten transfers from tile 0 to tile 1, so both tiles list all ten in placement order (h = 3).
ExchangeScheduleProblem ten_from_tile_0_to_tile_1() {
  std::vector<ExchangeScheduleTransfer> transfers;
  // Eight words cover 0x20 bytes and the addresses are 0x100 apart, so no two transfers touch the
  // same bytes and none has to wait for another's data.
  for (std::uint32_t t = 0; t < 10; ++t)
    transfers.push_back(transfer(0, 0x100 * t, {{1, 0x100 * t}}, 8));
  return problem(1, std::move(transfers));
}

// The walk starts at the transfer that finishes last, taking the later index on a tie, and follows
// critical predecessors. Each transfer on the path flags itself and up to three neighbours on
// either side in its tile lists, cut off at the ends. Path 9, 1 flags 6 to 9 and 0 to 4, which
// leaves 5 out. A predecessor that is already marked ends the walk, so transfer 9 naming itself
// does not loop, and so does one without a placement.
TEST(CriticalNeighborhoodOrderTest, FlagsTheCriticalPathAndItsTileNeighbours) {
  const test::ScheduleModel model(2, ten_from_tile_0_to_tile_1());
  struct Placed {
    std::size_t transfer;
    std::uint32_t finish;
    std::optional<std::size_t> critical_predecessor;
  };
  struct Case {
    const char* name;
    std::vector<Placed> placed;  // every other transfer finishes at 1 without a predecessor
    std::vector<std::size_t> unplaced;
    std::vector<std::size_t> flagged;
  };
  const Case cases[] = {
      {"PathInTheMiddle", {{5, 100, {}}}, {}, {2, 3, 4, 5, 6, 7, 8}},
      {"PathAtTheStart", {{0, 100, {}}}, {}, {0, 1, 2, 3}},
      {"PathAtTheEnd", {{9, 100, {}}}, {}, {6, 7, 8, 9}},
      {"EqualFinishesTakeTheLaterIndex", {{2, 100, {}}, {7, 100, {}}}, {}, {4, 5, 6, 7, 8, 9}},
      {"WalksBackThroughPredecessors", {{9, 100, 1}, {1, 50, {}}}, {}, {0, 1, 2, 3, 4, 6, 7, 8, 9}},
      {"StopsAtAMarkedTransfer", {{9, 100, 9}}, {}, {6, 7, 8, 9}},
      {"StopsAtAnUnplacedTransfer", {{9, 100, 4}}, {4}, {6, 7, 8, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The baseline is filled in by hand, which lets a case choose finish times and predecessors
    // that no real placement has to produce.
    auto baseline = MaterializedSchedule::create(2, model.pending);
    baseline.order.resize(10);
    std::iota(baseline.order.begin(), baseline.order.end(), 0);
    // Fills every slot first: the overrides below dereference their slots, and a reset made before
    // this loop would be undone by it.
    for (std::size_t t = 0; t < 10; ++t) baseline.placements[t] = finishing_at(1);
    for (const Placed& p : c.placed) {
      baseline.placements[p.transfer]->finish = p.finish;
      baseline.placements[p.transfer]->critical_predecessor = p.critical_predecessor;
    }
    for (const std::size_t t : c.unplaced) baseline.placements[t].reset();
    const std::vector<bool> flags = near_critical_transfers(model.problem, baseline);
    std::vector<std::size_t> flagged;
    for (std::size_t t = 0; t < flags.size(); ++t) {
      if (flags[t]) flagged.push_back(t);
    }
    EXPECT_EQ(flagged, c.flagged);
  }
}

// The sink is a plain function without state of its own, so its lines collect here. Each measured
// call needs the list cleared first, or it would also see earlier events.
std::vector<std::string> recorded;
void record(const zelk_support::trace::Event& e) {
  std::string line(e.message);
  // Fields are appended in event order as " name=value", so the expected strings below depend on
  // both the names and their order.
  for (const auto& f : e.fields) line += " " + std::string(f.name) + "=" + f.value;
  recorded.push_back(line);
}

TEST(CriticalNeighborhoodOrderTest, BroadSearchGivesUpAtItsBudgetWhereLocalAnswers) {
  // 400 transfers from tile 0, each to a tile of its own: every one is its own group, and every
  // transfer ordered moves tile 0's modelled send end, so in broad mode each step pops every
  // waiting group once more (about 400 x 401 / 2 pops in all, past the 65536 budget). Local mode
  // keeps the later windows out of the way.
  constexpr std::uint16_t n = 400;
  std::vector<ExchangeScheduleTransfer> transfers;
  for (std::uint16_t t = 0; t < n; ++t) {
    // All transfers read the same source bytes, and reads alone create no dependency, so none of
    // them has to wait for another.
    transfers.push_back(transfer(0, 0x0, {{static_cast<std::uint16_t>(t + 1), 0x0}}, 4));
  }
  const test::ScheduleModel model(n + 1, problem(1, std::move(transfers)));
  auto baseline = MaterializedSchedule::create(n + 1, model.pending);
  for (std::size_t t = 0; t < n; ++t) {
    baseline.order.push_back(t);
    // Finish times rise with the index, so the last transfer is the critical one, and without
    // predecessors the path ends there.
    baseline.placements[t] = finishing_at(static_cast<std::uint32_t>(t));
  }

  using zelk_support::trace::Level;
  recorded.clear();
  zelk_support::trace::install_sink(record, Level::Debug);
  const auto broad = critical_neighborhood_order(model.problem, baseline, false);
  // The events are copied before the list is cleared for the local run, which keeps the two modes
  // apart.
  const std::vector<std::string> broad_events = recorded;
  recorded.clear();
  const auto local = critical_neighborhood_order(model.problem, baseline, true);
  // The sink is removed before the expectations, so a failing assertion cannot leave it installed
  // for later tests.
  zelk_support::trace::install_sink(nullptr, Level::Off);

  // Running out of budget yields no order rather than a partial one. The event reports 65537
  // visits because the search stops at the first visit past 65536; eight per transfer would be
  // just 3200, so the minimum applies.
  EXPECT_FALSE(broad.has_value());
  EXPECT_EQ(
      broad_events,
      std::vector<std::string>{
          "broader exchange repair reached its queue-work budget transfers=400 visits=65537"});
  ASSERT_TRUE(local.has_value());
  EXPECT_TRUE(is_topological_permutation(model.problem, *local));
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_TRUE(recorded[0].starts_with("finished exchange repair ordering transfers=400 visits="));
  EXPECT_TRUE(recorded[0].ends_with(" local=true"));
}

TEST(RepairGroupTest, AMemberContinuingAReceiveStreamBeatsTheStaticBest) {
  // Two transfers 0 -> 1, at positions 2 and 3 (window 1 with W = 2); tile 1's last modelled
  // receive ended at t2's destination address.
  const std::vector<PendingTransfer> transfers = [] {
    auto pending = pending_from_problem(
        problem(1, {transfer(0, 0x0, {{1, 0x100}}, 8), transfer(0, 0x0, {{1, 0x200}}, 8)}), 2);
    return std::move(*pending);
  }();
  // Position 3 shares window 1 with position 2 (3 / 2 = 1), whereas position 6 falls into window
  // 3. Only the first may let the continued stream decide.
  for (const std::uint64_t second_position : {3u, 6u}) {
    SCOPED_TRACE(second_position);
    RepairModel model{.transfers = transfers,
                      .send_free = {0, 0},
                      .receive_free = {0, 0},
                      .next_address = {std::nullopt, 0x200},
                      .remaining = {16, 16},
                      .positions = {2, second_position},
                      .near_critical = {false, false},
                      .window_size = 2};
    RepairGroup group;
    // Members are entered twice: by destination tile and address, so that the one matching tile
    // 1's next address 0x200 can be looked up, and in the ready set, which supplies the static
    // best. The static keys are computed from the model's positions, so the group is rebuilt for
    // each position.
    group.by_destination[{1, 0x100}] = {0};
    group.by_destination[{1, 0x200}] = {1};
    group.ready.insert(static_repair_ready(0, model));
    group.ready.insert(static_repair_ready(1, model));
    const auto best = group.best(model, false);
    ASSERT_TRUE(best.has_value());
    // In another window the statically best member, transfer 0 at position 2, stays best.
    EXPECT_EQ(best->transfer, second_position == 3 ? 1u : 0u);
  }
}

}  // namespace
}  // namespace zelk_codegen::exchange::order
