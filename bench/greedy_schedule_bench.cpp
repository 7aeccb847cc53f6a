// Speed of the greedy path on the largest problem of a generated q40 snapshot: the list scheduler
// alone under each priority, one repair ordering on its schedule, and the whole driver run with
// the improvement searches.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "zelk_codegen/exchange/greedy_schedule.h"
#include "zelk_codegen/exchange/order/critical_neighborhood_order.h"
#include "zelk_codegen/exchange/pending_transfer.h"
#include "zelk_codegen/exchange/replay/schedule_driver.h"
#include "zelk_codegen/exchange/scheduling_problem.h"
#include "zelk_codegen/exchange/snapshot_generator.h"
#include "zelk_exchange/topology.h"

namespace {

namespace exchange = zelk_codegen::exchange;

const exchange::ExchangeScheduleSnapshot& snapshot() {
  // Generated on the first call and kept for the whole run, so all the benchmarks here share one
  // snapshot. The fixed seed makes every run of the same build measure the same input.
  static const exchange::ExchangeScheduleSnapshot generated =
      exchange::generate_snapshot({.seed = 7, .target_bytes = 1 << 20, .tile_count = 1472});
  return generated;
}
const exchange::ExchangeScheduleProblem& largest_problem() {
  // Binds a reference into the static snapshot instead of copying the problem; it stays valid
  // because that snapshot is never changed or moved. On a tie the first of the largest phases
  // wins. The dereference needs at least one phase.
  static const exchange::ExchangeScheduleProblem& largest = *std::ranges::max_element(
      snapshot().phases, {},
      [](const exchange::ExchangeScheduleProblem& p) { return p.transfers.size(); });
  return largest;
}

// The largest problem modelled as the driver models it, built once.
struct Model {
  // The q40 table is cut to its first tile_count entries, here 1472, so that the topology covers
  // the same tiles as the snapshot. The results are dereferenced unchecked: the generated problem
  // must be one that converts.
  Model()
      : topology(*zelk_exchange::Topology::create(std::vector<std::uint16_t>(
            zelk_exchange::Topology::q40().table().begin(),
            zelk_exchange::Topology::q40().table().begin() + snapshot().tile_count))),
        pending(*exchange::pending_from_problem(largest_problem(), snapshot().tile_count)),
        configuration(*exchange::receive_configuration(pending, snapshot().tile_count)),
        problem(exchange::SchedulingProblem::create(pending, snapshot().tile_count)) {}

  // Members are initialised in this order, whatever the order of the initialiser list: pending
  // must stay above configuration and problem, which are both built from it.
  zelk_exchange::Topology topology;
  std::vector<exchange::PendingTransfer> pending;
  exchange::ReceiveConfiguration configuration;
  exchange::SchedulingProblem problem;
};
const Model& model() {
  static const Model built;
  return built;
}

// Call this after the timing loop, when the iteration count is final. Items are transfers: 10
// iterations over 200 transfers count as 2000, so the reported rate is transfers per second.
void report_transfers(benchmark::State& state) {
  const auto transfers = static_cast<std::int64_t>(largest_problem().transfers.size());
  state.counters["transfers"] = static_cast<double>(transfers);
  state.SetItemsProcessed(state.iterations() * transfers);
}

void BM_GreedyListSchedule(benchmark::State& state) {
  const auto tag = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) {
    auto schedule = exchange::materialize_greedy_schedule_with_priority(
        model().topology, model().problem, model().configuration, tag);
    if (!schedule) {
      state.SkipWithError(schedule.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(schedule->horizon);
  }
  report_transfers(state);
}
BENCHMARK(BM_GreedyListSchedule)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

void BM_CriticalNeighborhoodOrder(benchmark::State& state) {
  const bool local = state.range(0) != 0;
  // Scheduled once outside the timing loop, so only the ordering is timed; both values of the flag
  // start from the same priority 4 schedule.
  const auto baseline = exchange::materialize_greedy_schedule_with_priority(
      model().topology, model().problem, model().configuration, 4);
  if (!baseline) {
    state.SkipWithError(baseline.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto order = exchange::order::critical_neighborhood_order(model().problem, *baseline, local);
    benchmark::DoNotOptimize(order);
  }
  report_transfers(state);
}
BENCHMARK(BM_CriticalNeighborhoodOrder)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_GreedyDriver(benchmark::State& state) {
  const exchange::replay::SchedulePriority priority{static_cast<std::uint32_t>(state.range(0)), 0};
  for (auto _ : state) {
    // Takes the raw problem and not the shared model, so the time includes all the driver does to
    // prepare it.
    auto scheduled = exchange::replay::schedule_exchange_problem_with_priority(
        snapshot().tile_count, largest_problem(), priority);
    if (!scheduled) {
      state.SkipWithError(scheduled.error().message().c_str());
      break;
    }
    // Each iteration overwrites these counters, so the report shows the last run's values, not a
    // sum.
    state.counters["repairs"] = static_cast<double>(scheduled->repairs);
    state.counters["horizon"] = static_cast<double>(scheduled->physical.horizon);
    state.counters["initial_horizon"] = static_cast<double>(scheduled->initial_horizon);
  }
  report_transfers(state);
}
BENCHMARK(BM_GreedyDriver)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
