// Growth of the dependency-graph construction and of the stream-wave order with the number of
// transfers: generated problems of 1k, 10k and 100k transfers on the q40 tiles. The
// "per_transfer" counter stays nearly flat when the work is near O(n log n).
#include <benchmark/benchmark.h>

#include <cstddef>
#include <map>
#include <vector>

#include "zelk_codegen/exchange/order/stream_wave_order.h"
#include "zelk_codegen/exchange/pending_transfer.h"
#include "zelk_codegen/exchange/scheduling_problem.h"
#include "zelk_codegen/exchange/snapshot_generator.h"

namespace {

using namespace zelk_codegen::exchange;

constexpr std::uint16_t tile_count = 1472;

// The first `count` transfers of a generated snapshot's phases, in order, as one problem: later
// phases' transfers then depend on earlier ones' bytes as a long problem would.
const ExchangeScheduleProblem& snapshot_problem_of(std::size_t count) {
  static std::map<std::size_t, ExchangeScheduleProblem> cache;
  auto& merged = cache[count];
  for (std::uint64_t target = 1 << 20; merged.transfers.size() < count; target *= 2) {
    merged.transfers.clear();
    const auto snapshot = generate_snapshot({7, target, tile_count});
    for (const auto& phase : snapshot.phases) {
      for (const auto& transfer : phase.transfers) {
        if (merged.transfers.size() < count) merged.transfers.push_back(transfer);
      }
    }
  }
  return merged;
}

// The same problem after the snapshot checks; empty if they fail.
const std::vector<PendingTransfer>& problem_of(std::size_t count) {
  static std::map<std::size_t, std::vector<PendingTransfer>> cache;
  auto& pending = cache[count];
  if (!pending.empty()) return pending;
  auto checked = pending_from_problem(snapshot_problem_of(count), tile_count);
  if (checked) pending = std::move(*checked);
  return pending;
}

void BM_PendingFromProblem(benchmark::State& state) {
  const auto& problem = snapshot_problem_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto pending = pending_from_problem(problem, tile_count);
    if (!pending) {
      state.SkipWithError("generated problem failed the snapshot checks");
      return;
    }
    benchmark::DoNotOptimize(pending->data());
  }
  state.counters["per_transfer"] = benchmark::Counter(
      static_cast<double>(problem.transfers.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PendingFromProblem)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_SchedulingProblemCreate(benchmark::State& state) {
  const auto& transfers = problem_of(static_cast<std::size_t>(state.range(0)));
  if (transfers.empty()) {
    state.SkipWithError("generated problem failed the snapshot checks");
    return;
  }
  std::size_t edges = 0;
  for (auto _ : state) {
    const auto problem = SchedulingProblem::create(transfers, tile_count);
    edges = 0;
    for (const auto& successors : problem.successors) edges += successors.size();
    benchmark::DoNotOptimize(edges);
  }
  std::size_t accesses = 0;
  for (const auto& t : transfers) accesses += t.source_addresses.size() + t.destinations.size();
  state.counters["accesses"] = static_cast<double>(accesses);
  state.counters["edges"] = static_cast<double>(edges);
  state.counters["per_transfer"] = benchmark::Counter(
      static_cast<double>(transfers.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SchedulingProblemCreate)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);

// Arguments: transfer count, wave size, balance flag (the tool's three configurations).
void BM_StreamWaveOrder(benchmark::State& state) {
  const auto& transfers = problem_of(static_cast<std::size_t>(state.range(0)));
  if (transfers.empty()) {
    state.SkipWithError("generated problem failed the snapshot checks");
    return;
  }
  const auto problem = SchedulingProblem::create(transfers, tile_count);
  const auto wave = static_cast<std::uint32_t>(state.range(1));
  const bool balance = state.range(2) != 0;
  for (auto _ : state) {
    auto order = order::stream_wave_order(problem, wave, balance);
    benchmark::DoNotOptimize(order.data());
  }
  state.counters["per_transfer"] = benchmark::Counter(
      static_cast<double>(transfers.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_StreamWaveOrder)
    ->ArgsProduct({{1000, 10000, 100000}, {256}, {0}})
    ->ArgsProduct({{1000, 10000, 100000}, {1024}, {1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
