// Reordering a placed schedule: matching waves and critical-neighbourhood repair.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

#include "../exchange_problems.h"
#include "zelk_codegen/exchange/order/critical_neighborhood_order.h"
#include "zelk_codegen/exchange/order/matching_wave_order.h"
#include "zelk_codegen/exchange/phase_assembly.h"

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
  EXPECT_EQ(*order, (std::vector<std::size_t>{2, 1, 0}));
}

TEST(MatchingWaveOrderTest, OneReceiverFollowsTheBaseline) {
  const test::ScheduleModel model(
      4, problem(1, {transfer(0, 0x0, {{3, 0x0}}, 8), transfer(1, 0x0, {{3, 0x100}}, 8),
                     transfer(2, 0x0, {{3, 0x200}}, 8)}));
  const auto baseline = placed(model, {2, 0, 1});
  EXPECT_EQ(point_to_point_matching_wave_order(model.problem, baseline), baseline.order);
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
  for (const std::size_t t : *local) windows.push_back(t / 5);
  EXPECT_TRUE(std::ranges::is_sorted(windows));
}

TEST(RepairGroupTest, AMemberContinuingAReceiveStreamBeatsTheStaticBest) {
  // Two transfers 0 -> 1, at positions 2 and 3 (window 1 with W = 2); tile 1's last modelled
  // receive ended at t2's destination address.
  const std::vector<PendingTransfer> transfers = [] {
    auto pending = pending_from_problem(
        problem(1, {transfer(0, 0x0, {{1, 0x100}}, 8), transfer(0, 0x0, {{1, 0x200}}, 8)}), 2);
    return std::move(*pending);
  }();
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
