// Scheduling speed of one generated problem under each of the audit's three configurations, from
// the snapshot problem to the encoded phase.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <vector>

#include "zelk_codegen/exchange/order/stream_wave_order.h"
#include "zelk_codegen/exchange/pending_transfer.h"
#include "zelk_codegen/exchange/phase_assembly.h"
#include "zelk_codegen/exchange/replay/schedule_driver.h"
#include "zelk_codegen/exchange/scheduling_problem.h"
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

/// Every k-th transfer of one generated problem of about 10,000 transfers on all q40 tiles, for
/// about `transfers` of them, so that every size has the same mix of patterns; checked and
/// modelled, with the stream-wave order (wave 256) that the audit's first configuration places.
struct PlacementCase {
  zelk_exchange::Topology topology;
  std::vector<zelk_codegen::exchange::PendingTransfer> pending;
  zelk_codegen::exchange::ReceiveConfiguration receive;
  zelk_codegen::exchange::SchedulingProblem problem;
  std::vector<std::size_t> order;
};
const PlacementCase& placement_case(std::size_t transfers) {
  static const ExchangeScheduleSnapshot generated = zelk_codegen::exchange::sized_phases_snapshot(1, 10000);
  static std::map<std::size_t, PlacementCase> cases;
  if (auto found = cases.find(transfers); found != cases.end()) return found->second;
  ExchangeScheduleProblem phase = generated.phases.front();
  const std::size_t stride = std::max<std::size_t>(1, phase.transfers.size() / transfers);
  std::vector<zelk_codegen::exchange::ExchangeScheduleTransfer> kept;
  for (std::size_t i = 0; i < phase.transfers.size(); i += stride) {
    kept.push_back(phase.transfers[i]);
  }
  phase.transfers = std::move(kept);
  const auto q40 = zelk_exchange::Topology::q40().table();
  auto topology =
      zelk_exchange::Topology::create(std::vector<std::uint16_t>(q40.begin(), q40.end()));
  auto pending = zelk_codegen::exchange::pending_from_problem(phase, generated.tile_count);
  auto receive = zelk_codegen::exchange::receive_configuration(*pending, generated.tile_count);
  auto problem = zelk_codegen::exchange::SchedulingProblem::create(*pending, generated.tile_count);
  auto order = zelk_codegen::exchange::order::stream_wave_order(problem, 256, false);
  return cases
      .emplace(transfers, PlacementCase{std::move(*topology), std::move(*pending),
                                        std::move(*receive), std::move(problem), std::move(order)})
      .first->second;
}

// Placing a given order of about range(0) transfers on 1472 tiles, the finished programs' check
// included: range(1) = 0 as the stream path does (encoding only at the end, and once more with
// every offset encoded when that fails for SENDPICP alignment), 1 with every offset encoded.
// "per_transfer" is the time of one placement, "per_destination" of one placement per
// destination; flat over the sizes when no step scans what earlier transfers left behind.
// "retried" is 1 when the stream path had to place the order a second time.
void BM_PlaceTransfers(benchmark::State& state) {
  const PlacementCase& c = placement_case(static_cast<std::size_t>(state.range(0)));
  const bool validate = state.range(1) != 0;
  const auto place = [&](bool validating) {
    return zelk_codegen::exchange::materialize_schedule_order(c.topology, c.problem, c.receive,
                                                              c.order, validating);
  };
  bool retried = false;
  for (auto _ : state) {
    auto schedule = place(validate);
    if (!validate && !schedule) {
      const auto* exchange = schedule.error().exchange_error();
      if (exchange && exchange->is_schedule(zelk_exchange::schedule_text::sendpicp_alignment)) {
        retried = true;
        schedule = place(true);
      }
    }
    if (!schedule) {
      state.SkipWithError(schedule.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(schedule->horizon);
  }
  std::size_t destinations = 0;
  for (const auto& t : c.pending) destinations += t.destinations.size();
  state.counters["transfers"] = static_cast<double>(c.order.size());
  state.counters["destinations"] = static_cast<double>(destinations);
  state.counters["retried"] = retried ? 1 : 0;
  state.counters["per_transfer"] = benchmark::Counter(
      static_cast<double>(c.order.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["per_destination"] = benchmark::Counter(
      static_cast<double>(destinations),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PlaceTransfers)
    ->ArgsProduct({{1000, 2000, 5000, 10000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
