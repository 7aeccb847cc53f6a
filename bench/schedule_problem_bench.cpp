// Scheduling speed of one generated problem under each of the audit's three configurations, from
// the snapshot problem to the encoded phase.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>

#include "zelk_codegen/exchange/replay/schedule_driver.h"
#include "zelk_codegen/exchange/snapshot_generator.h"

namespace {

using zelk_codegen::exchange::ExchangeScheduleProblem;
using zelk_codegen::exchange::ExchangeScheduleSnapshot;

/// The largest problem of a generated q40 snapshot of about 1 MiB.
const ExchangeScheduleSnapshot& snapshot() {
  static const ExchangeScheduleSnapshot generated = zelk_codegen::exchange::generate_snapshot(
      {.seed = 7, .target_bytes = 1 << 20, .tile_count = 1472});
  return generated;
}
const ExchangeScheduleProblem& largest_problem() {
  static const ExchangeScheduleProblem& largest = *std::ranges::max_element(
      snapshot().phases, {}, [](const ExchangeScheduleProblem& p) { return p.transfers.size(); });
  return largest;
}

void BM_ScheduleProblem(benchmark::State& state) {
  const zelk_codegen::exchange::replay::SchedulePriority priority{
      static_cast<std::uint32_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1))};
  const ExchangeScheduleProblem& problem = largest_problem();
  for (auto _ : state) {
    auto scheduled = zelk_codegen::exchange::replay::schedule_exchange_problem_with_priority(
        snapshot().tile_count, problem, priority);
    if (!scheduled) {
      state.SkipWithError(scheduled.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(scheduled->physical.horizon);
  }
  state.counters["transfers"] = static_cast<double>(problem.transfers.size());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(problem.transfers.size()));
}
BENCHMARK(BM_ScheduleProblem)
    ->Args({5, 256})
    ->Args({6, 1024})
    ->Args({5, 64})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
