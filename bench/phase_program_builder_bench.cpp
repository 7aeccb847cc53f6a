// Costs of placing a phase through the program builder (validating offset search, commit, finish
// with its per-tile validation) and of decoding and validating one long tile program.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "zelk_exchange/diagnostic/tile_program_validation.h"
#include "zelk_exchange/phase_program_builder.h"
#include "zelk_exchange/topology.h"

namespace {

using zelk_exchange::MulticastPlan;
using zelk_exchange::PhaseProgramBuilder;
using zelk_exchange::Topology;
using zelk_exchange::TransferRequest;

// `count` point-to-point and multicast transfers of 1 to 200 words among the first `tiles` q40
// tiles, fixed by the seed; the fewer the tiles, the longer each tile's schedule grows.
std::vector<TransferRequest> random_transfers(std::size_t count, std::uint16_t tiles) {
  const Topology& q40 = Topology::q40();
  std::mt19937 rng(7);
  std::vector<TransferRequest> transfers;
  while (transfers.size() < count) {
    TransferRequest t;
    t.source = static_cast<std::uint16_t>(rng() % tiles);
    t.work = 1 + static_cast<std::uint32_t>(rng() % 200);
    MulticastPlan plan;
    if (rng() % 2 == 0) {
      const auto receiver =
          static_cast<std::uint16_t>((t.source + 1 + rng() % (tiles - 1)) % tiles);
      auto rows = q40.point_to_point(t.source, receiver, t.work);
      if (!rows) continue;
      auto row = zelk_exchange::finalize_point_receiver(rows->second, q40.physical(t.source));
      if (!row) continue;
      plan.sender_row = rows->first;
      plan.receiver_rows = {*row};
      t.receivers = {receiver};
    } else {
      for (std::uint32_t n = 1 + static_cast<std::uint32_t>(rng() % 3); t.receivers.size() < n;) {
        const auto r = static_cast<std::uint16_t>(rng() % tiles);
        if (std::find(t.receivers.begin(), t.receivers.end(), r) == t.receivers.end()) {
          t.receivers.push_back(r);
        }
      }
      auto built = q40.multicast(t.source, t.receivers, t.work, 0);
      if (!built) continue;
      plan = std::move(*built);
    }
    auto prepared = std::move(plan).prepare();
    if (!prepared) continue;
    t.prepared = std::move(*prepared);
    transfers.push_back(std::move(t));
  }
  return transfers;
}

PhaseProgramBuilder place_all(const std::vector<TransferRequest>& transfers) {
  auto builder =
      PhaseProgramBuilder::create(static_cast<std::uint16_t>(Topology::q40().tile_count()))
          .with_validation_budget(0x20000000);
  for (const TransferRequest& t : transfers) {
    auto offset = builder.earliest_transfer_offset(t, 0);
    if (!offset) continue;
    auto timing = builder.append_transfer_at(t, *offset);
    benchmark::DoNotOptimize(timing);
  }
  return builder;
}

// range(0) transfers among range(1) tiles on the full q40 builder; "per_transfer" is the time of
// one search and commit, the finish included.
void BM_PlaceAndFinishPhase(benchmark::State& state) {
  const auto transfers = random_transfers(static_cast<std::size_t>(state.range(0)),
                                          static_cast<std::uint16_t>(state.range(1)));
  for (auto _ : state) {
    auto builder = place_all(transfers);
    auto programs = builder.finish();
    benchmark::DoNotOptimize(programs);
  }
  state.counters["per_transfer"] = benchmark::Counter(
      static_cast<double>(transfers.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PlaceAndFinishPhase)
    ->Args({256, 64})
    ->Args({1024, 64})
    ->Args({1024, 1472})
    ->Unit(benchmark::kMillisecond);

// Decoding and validating the longest tile program of a placed phase; "per_word" is the time per
// program word.
void BM_ValidateTileProgram(benchmark::State& state) {
  const auto builder = place_all(random_transfers(1024, 16));
  std::uint16_t longest = 0;
  std::vector<std::uint32_t> words;
  for (std::uint16_t i = 0; i < builder.tile_count(); ++i) {
    auto encoded = builder.tile(i).encoded();
    if (!encoded || (*encoded)->words.size() <= words.size()) continue;
    longest = i;
    words.assign((*encoded)->words.begin(), (*encoded)->words.end());
  }
  for (auto _ : state) {
    auto checked =
        zelk_exchange::diagnostic::validate_tile_program(longest, builder.tile(longest), words);
    benchmark::DoNotOptimize(checked);
  }
  state.counters["words"] = static_cast<double>(words.size());
  state.counters["per_word"] = benchmark::Counter(
      static_cast<double>(words.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ValidateTileProgram);

}  // namespace

BENCHMARK_MAIN();
