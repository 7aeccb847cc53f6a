// Costs of the SRAM hazard history as it grows: a conflict check is one map search and one binary
// search whatever the history holds, and recording in start order appends.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "zelk_codegen/exchange/hazards/memory_history.h"

namespace {

using zelk_codegen::exchange::ExchangeMemoryElement;
using zelk_codegen::exchange::hazards::MemoryHistory;

// Intervals of 20 to 200 cycles, starting in ascending order as placement mostly commits them,
// spread over four elements.
MemoryHistory history_of(std::size_t intervals) {
  MemoryHistory history;
  std::mt19937 random(5);
  std::uniform_int_distribution<std::uint32_t> length(20, 200);
  std::uint32_t start = 0;
  for (std::size_t i = 0; i < intervals; ++i) {
    const ExchangeMemoryElement element{false, static_cast<std::uint32_t>(i % 4)};
    history.record(std::span(&element, 1), start, start + length(random));
    start += 7;
  }
  return history;
}

void BM_ConflictEnd(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const auto history = history_of(count);
  const std::vector<ExchangeMemoryElement> elements{{false, 0}, {false, 1}};
  const auto span = static_cast<std::uint32_t>(7 * count);
  std::uint32_t window = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(history.conflict_end(elements, window, window + 50));
    window = (window + 7919) % span;
  }
}
BENCHMARK(BM_ConflictEnd)->RangeMultiplier(10)->Range(100, 1000000);

// Recording in start order: one append per element.
void BM_RecordInStartOrder(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    auto history = history_of(count);
    benchmark::DoNotOptimize(history);
  }
  state.counters["per_interval"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}
BENCHMARK(BM_RecordInStartOrder)->RangeMultiplier(10)->Range(100, 100000);

}  // namespace

BENCHMARK_MAIN();
