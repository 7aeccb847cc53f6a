// Exchange table sizing and phase validation over q40-sized phases: synthetic phases, in which each
// tile sends 64 words to its neighbour and its rows differ between phases mostly in addresses, and
// the phases scheduled from a generated snapshot of about 1 MiB as the audit schedules them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "zelk_codegen/exchange/exchange_schedule_validation.h"
#include "zelk_codegen/exchange/physical_exchange_phase.h"
#include "zelk_codegen/exchange/replay/schedule_driver.h"
#include "zelk_codegen/exchange/snapshot_generator.h"
#include "zelk_codegen/tile/exchange_table_layout.h"

namespace {

using namespace zelk_codegen::exchange;

constexpr std::uint16_t tiles = 1472;
constexpr std::uint32_t end_word = 0x43A00000;
constexpr std::uint32_t words = 64;

// Phase `id` with one transfer per tile t: t -> t + 1 (mod tiles), from 0x1000 + 0x100 id to
// 0x40000 + 0x100 id. Every tile sends during 0..64 and receives during 70..134; horizon 136.
struct Generated {
  ExchangeScheduleProblem problem;
  PhysicalExchangePhase phase;
};

Generated generate_phase(std::uint32_t id) {
  Generated g;
  g.problem.phase = id;
  g.phase.phase = id;
  g.phase.horizon = 136;
  const std::uint32_t source = 0x1000 + 0x100 * (id % 16);
  const std::uint32_t destination = 0x40000 + 0x100 * (id % 16);
  for (std::uint32_t t = 0; t < tiles; ++t) {
    const auto next = static_cast<std::uint16_t>((t + 1) % tiles);
    g.problem.transfers.push_back({static_cast<std::uint16_t>(t),
                                   {source},
                                   {{next, destination}},
                                   words,
                                   ExchangeItemWidth::Word32});
    // Row: entry, a send of the source address, a receive pointer, delays, the end word. Only
    // the address words change between phases of one tile; every fourth phase differs in shape.
    std::vector<std::uint32_t> program = {0x41800003, 0x78000000 | (source >> 2) << 3 | 1,
                                          0x60000000 | (destination >> 2)};
    for (std::uint32_t d = 0; d < 24 + id % 4; ++d) program.push_back(0x40A00000);
    program.push_back(0x40A00000 | (136 - (24 + id % 4) - 1 - 1));
    program.push_back(end_word);
    g.phase.active.push_back(true);
    g.phase.programs.push_back(std::move(program));
    g.phase.incoming_bases.push_back(destination);
    g.phase.tile_horizons.push_back(136);
  }
  g.phase.activities.resize(tiles);
  for (std::uint32_t t = 0; t < tiles; ++t) {
    g.phase.activities[t].push_back(
        {t, 0, 64, 66, source, words, 1, ExchangeActivityKind::Send, 0});
    g.phase.activities[(t + 1) % tiles].push_back(
        {t, 70, 134, 136, destination, words, 1, ExchangeActivityKind::Receive, 0});
  }
  g.phase.repeat_patches.resize(tiles);
  g.phase.outgoing_bases.resize(tiles);
  return g;
}

// Times the table size of `phases`, as the audit measures it, per (tile, phase).
void time_table_size(benchmark::State& state, std::span<const PhysicalExchangePhase> phases) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        zelk_codegen::tile::compact_exchange_table_bytes(phases, tiles, tiles));
  }
  state.counters["per_tile_phase"] = benchmark::Counter(
      static_cast<double>(phases.size() * tiles),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_CompactExchangeTableBytes(benchmark::State& state) {
  std::vector<PhysicalExchangePhase> phases;
  for (std::int64_t id = 0; id < state.range(0); ++id) {
    phases.push_back(generate_phase(static_cast<std::uint32_t>(id)).phase);
  }
  time_table_size(state, phases);
}
BENCHMARK(BM_CompactExchangeTableBytes)->Arg(7)->Arg(70)->Arg(700)->Unit(benchmark::kMillisecond);

void BM_ValidateExchangeSchedule(benchmark::State& state) {
  const Generated g = generate_phase(3);
  for (auto _ : state) {
    benchmark::DoNotOptimize(validate_exchange_schedule(tiles, g.problem, g.phase));
  }
  state.counters["per_transfer"] = benchmark::Counter(
      static_cast<double>(g.problem.transfers.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ValidateExchangeSchedule)->Unit(benchmark::kMillisecond);

// Every problem of the generated snapshot with its phase scheduled under (5, 256); empty when a
// problem fails to schedule (the benchmarks then report the error).
const std::vector<Generated>& scheduled_phases() {
  static const std::vector<Generated> phases = [] {
    const auto snapshot =
        generate_snapshot({.seed = 7, .target_bytes = 1 << 20, .tile_count = tiles});
    std::vector<Generated> scheduled;
    for (const auto& problem : snapshot.phases) {
      auto phase = replay::schedule_exchange_problem_with_priority(tiles, problem, {5, 256});
      if (!phase) return std::vector<Generated>{};
      scheduled.push_back({problem, std::move(phase->physical)});
    }
    return scheduled;
  }();
  return phases;
}

void BM_CompactScheduledTables(benchmark::State& state) {
  std::vector<PhysicalExchangePhase> phases;
  for (const auto& g : scheduled_phases()) phases.push_back(g.phase);
  if (phases.empty()) state.SkipWithError("the generated snapshot did not schedule");
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        zelk_codegen::tile::compact_exchange_table_bytes(phases, tiles, tiles));
  }
  state.counters["phases"] = static_cast<double>(phases.size());
}
BENCHMARK(BM_CompactScheduledTables)->Unit(benchmark::kMillisecond);

// The phases that the audit lays out for a snapshot of `count` problems of about 150 transfers,
// scheduled under (5, 256) (about 7 ms each); empty when a problem fails to schedule. Scheduled
// once for the largest count asked for.
const std::vector<PhysicalExchangePhase>& audit_phases(std::size_t count) {
  static std::vector<PhysicalExchangePhase> scheduled;
  if (scheduled.size() < count) {
    scheduled.clear();
    for (const auto& problem : zelk_codegen::exchange::sized_phases_snapshot(count, 150).phases) {
      auto phase = replay::schedule_exchange_problem_with_priority(tiles, problem, {5, 256});
      if (!phase) {
        scheduled.clear();
        break;
      }
      scheduled.push_back(std::move(phase->physical));
    }
  }
  return scheduled;
}

// The cost per (tile, phase) should not grow with the number of phases.
void BM_CompactAuditTables(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const auto& scheduled = audit_phases(count);
  if (scheduled.size() < count) state.SkipWithError("the generated snapshot did not schedule");
  const std::span<const PhysicalExchangePhase> phases(scheduled.data(),
                                                      std::min(count, scheduled.size()));
  time_table_size(state, phases);
}
BENCHMARK(BM_CompactAuditTables)->Arg(700)->Arg(70)->Arg(7)->Unit(benchmark::kMillisecond);

void BM_ValidateScheduledPhases(benchmark::State& state) {
  const auto& phases = scheduled_phases();
  if (phases.empty()) state.SkipWithError("the generated snapshot did not schedule");
  std::size_t transfers = 0;
  for (const auto& g : phases) transfers += g.problem.transfers.size();
  for (auto _ : state) {
    for (const auto& g : phases) {
      benchmark::DoNotOptimize(validate_exchange_schedule(tiles, g.problem, g.phase));
    }
  }
  state.counters["per_transfer"] = benchmark::Counter(
      static_cast<double>(transfers),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ValidateScheduledPhases)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
