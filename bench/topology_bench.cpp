// Costs of the per-pair timing that the scheduler asks for every sender-receiver pair it weighs,
// and of reading a transfer's rows back for their timing before it is placed.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <initializer_list>

#include "zelk_exchange/row_timing.h"
#include "zelk_exchange/topology.h"

namespace {

using zelk_exchange::delay_word;
using zelk_exchange::end_word;
using zelk_exchange::initial_send_word;
using zelk_exchange::pic_control_word;
using zelk_exchange::Row;
using zelk_exchange::row_entry_word;
using zelk_exchange::xpic_control_word;
using zelk_exchange::xpic_teardown;

// One q40 sender against every tile: time per pair is the "per_pair" counter.
void BM_TimeToMuxAndDirectionPerPair(benchmark::State& state) {
  const auto table = zelk_exchange::Topology::q40().table();
  std::size_t sender = 0;
  for (auto _ : state) {
    const std::uint16_t s = table[sender];
    std::int64_t sum = 0;
    for (const std::uint16_t r : table) {
      sum += zelk_exchange::time_to_mux(s, r) + zelk_exchange::direction(s, r);
    }
    benchmark::DoNotOptimize(sum);
    sender = (sender + 1) % table.size();
  }
  state.counters["per_pair"] = benchmark::Counter(
      static_cast<double>(table.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TimeToMuxAndDirectionPerPair);

Row row_of(std::initializer_list<std::uint32_t> words) {
  Row r{};
  std::size_t i = 0;
  for (const std::uint32_t w : words) r.at(i++) = w;
  return r;
}

// A multicast plan with `range(0)` ordinary receiver rows: the cost grows with the receivers, one
// event list allocation each.
void BM_PrepareMulticastByReceivers(benchmark::State& state) {
  zelk_exchange::MulticastPlan plan;
  plan.sender_row = row_of({row_entry_word, delay_word(31), initial_send_word(10, 0, 3), end_word});
  const Row receiver =
      row_of({row_entry_word, xpic_control_word(1, 0), xpic_control_word(10, xpic_teardown),
              pic_control_word(44, 0x14000), delay_word(15), end_word});
  plan.receiver_rows.assign(static_cast<std::size_t>(state.range(0)), receiver);
  for (auto _ : state) {
    auto prepared = plan.prepare();
    benchmark::DoNotOptimize(prepared);
  }
  state.counters["per_receiver"] = benchmark::Counter(
      static_cast<double>(state.range(0)),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PrepareMulticastByReceivers)->RangeMultiplier(8)->Range(1, 512);

}  // namespace

BENCHMARK_MAIN();
