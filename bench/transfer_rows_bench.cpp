// Costs of building a transfer's rows, which the scheduler does once for every transfer it places.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "zelk_exchange/topology.h"

namespace {

using zelk_exchange::Topology;

// The q40 point-to-point rows between logical neighbours, cycling through the board.
void BM_PointToPoint(benchmark::State& state) {
  const Topology& q40 = Topology::q40();
  std::uint16_t sender = 0;
  for (auto _ : state) {
    const auto receiver = static_cast<std::uint16_t>((sender + 2) % q40.tile_count());
    auto rows = q40.point_to_point(sender, receiver, 100);
    benchmark::DoNotOptimize(rows);
    sender = static_cast<std::uint16_t>((sender + 1) % q40.tile_count());
  }
}
BENCHMARK(BM_PointToPoint);

// A list of `range(0)` receivers from logical 2 up: both tiles of every pair are listed, so the
// same list serves the ordinary and the paired builder.
std::vector<std::uint16_t> receivers_of(const benchmark::State& state) {
  std::vector<std::uint16_t> receivers(static_cast<std::size_t>(state.range(0)));
  std::iota(receivers.begin(), receivers.end(), std::uint16_t{2});
  return receivers;
}

void set_per_receiver(benchmark::State& state) {
  state.counters["per_receiver"] = benchmark::Counter(
      static_cast<double>(state.range(0)),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_MulticastByReceivers(benchmark::State& state) {
  const auto receivers = receivers_of(state);
  for (auto _ : state) {
    auto plan = Topology::q40().multicast(0, receivers, 100, 0);
    benchmark::DoNotOptimize(plan);
  }
  set_per_receiver(state);
}
BENCHMARK(BM_MulticastByReceivers)->RangeMultiplier(8)->Range(2, 1024);

void BM_PairedMulticastByReceivers(benchmark::State& state) {
  const auto receivers = receivers_of(state);
  for (auto _ : state) {
    auto plan = Topology::q40().paired_multicast(0, receivers, 100);
    benchmark::DoNotOptimize(plan);
  }
  set_per_receiver(state);
}
BENCHMARK(BM_PairedMulticastByReceivers)->RangeMultiplier(8)->Range(2, 1024);

}  // namespace

BENCHMARK_MAIN();
