// Cost of the report writer on a schedule report of realistic shape: three configurations of
// `phases` phases over 1472 tiles, about 4,400 numbers per phase.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "json_writer.h"

namespace {

using meridel_audit::JsonArray;
using meridel_audit::JsonObject;
using meridel_audit::JsonValue;

constexpr std::uint64_t tiles = 1472;

JsonValue schedule_report(std::uint64_t phases) {
  JsonObject report;
  for (const char* key : {"b1024", "current", "original"}) {
    JsonArray phase_list;
    for (std::uint64_t p = 0; p < phases; ++p) {
      JsonArray tile_bytes;
      tile_bytes.reserve(tiles);
      for (std::uint64_t t = 0; t < tiles; ++t)
        tile_bytes.emplace_back(4 * (1 + (t * 37 + p) % 900));
      phase_list.emplace_back(
          JsonObject{{"cycles", 10000 + p}, {"phase", p}, {"tile_bytes", std::move(tile_bytes)}});
    }
    JsonArray unshared(tiles, JsonValue(std::uint64_t{123456}));
    report.emplace(key, JsonObject{{"phases", std::move(phase_list)},
                                   {"shared_max_bytes", std::uint64_t{4096}},
                                   {"unshared_tile_bytes", std::move(unshared)}});
  }
  return report;
}

// Writing only: bytes of JSON text per second.
void BM_WriteScheduleReport(benchmark::State& state) {
  const JsonValue report = schedule_report(static_cast<std::uint64_t>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = meridel_audit::write_compact_json(report);
    bytes = text ? text->size() : 0;
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
  state.counters["numbers"] =
      static_cast<double>(3 * state.range(0) * (tiles + 2) + 3 * (tiles + 1));
}
BENCHMARK(BM_WriteScheduleReport)->Arg(1)->Arg(24)->Unit(benchmark::kMillisecond);

// Building the value and writing it, as the audit does once per run.
void BM_BuildAndWriteScheduleReport(benchmark::State& state) {
  for (auto _ : state) {
    auto text = meridel_audit::write_compact_json(
        schedule_report(static_cast<std::uint64_t>(state.range(0))));
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_BuildAndWriteScheduleReport)->Arg(24)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
