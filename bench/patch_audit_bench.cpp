// Patch audit throughput on generated packages with hundreds of megabytes of tile code: the read
// (framing, conversion, validation), then the whole audit. Bytes per second should not fall as
// the package grows: both passes are linear.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "patch_audit.h"
#include "zelk_package/application.h"
#include "zelk_package/package_writer.h"
#include "zelk_package/sample_application.h"

namespace {

// One code segment of 576 KiB per tile, a call sequence every 1024 words (about
// 70 helper calls per tile).
const std::string& package_of(std::uint32_t tiles) {
  static std::map<std::uint32_t, std::string> packages;
  auto [it, fresh] = packages.try_emplace(tiles);
  if (fresh) {
    zelk_package::SampleShape shape;
    shape.tiles = tiles;
    shape.code_segments_per_tile = 1;
    shape.words_per_code_segment = 0x90000 / 4;
    shape.profile_steps = 64;
    shape.call_spacing = 1024;
    it->second = zelk_package::write_package(zelk_package::sample_application(shape));
  }
  return it->second;
}

template <class Run>
void run_on_package(benchmark::State& state, Run run) {
  const std::string& bytes = package_of(static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    auto input = zelk_support::BufferedReader::from_bytes(bytes);
    state.ResumeTiming();
    run(std::move(input));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(bytes.size()));
  state.counters["package_MB"] = static_cast<double>(bytes.size()) / 1e6;
}

void BM_ReadApplication(benchmark::State& state) {
  run_on_package(state, [&](zelk_support::BufferedReader input) {
    auto app = zelk_package::Application::read(std::move(input));
    if (!app) state.SkipWithError(app.error().message().c_str());
    benchmark::DoNotOptimize(app);
  });
}

void BM_PatchAudit(benchmark::State& state) {
  run_on_package(state, [&](zelk_support::BufferedReader input) {
    auto report = meridel_audit::patch_audit(std::move(input));
    if (!report) state.SkipWithError(report.error().message().c_str());
    benchmark::DoNotOptimize(report);
  });
}

// The tool's path: the package mapped from a file (in the page cache).
void BM_PatchAuditFile(benchmark::State& state) {
  const std::string& bytes = package_of(static_cast<std::uint32_t>(state.range(0)));
  const std::string path = "/tmp/patch_audit_bench-" + std::to_string(state.range(0)) + ".zpkg";
  if (std::FILE* out = std::fopen(path.c_str(), "wb")) {
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);
  }
  for (auto _ : state) {
    auto input = zelk_support::BufferedReader::open(path.c_str());
    if (!input) {
      state.SkipWithError(input.error().message().c_str());
      break;
    }
    auto report = meridel_audit::patch_audit(std::move(*input));
    if (!report) state.SkipWithError(report.error().message().c_str());
    benchmark::DoNotOptimize(report);
  }
  std::remove(path.c_str());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(bytes.size()));
}

// 90 tiles: 53 MB; 360 tiles: 212 MB of code segments.
BENCHMARK(BM_ReadApplication)->Arg(90)->Arg(360)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PatchAudit)->Arg(90)->Arg(180)->Arg(270)->Arg(360)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PatchAuditFile)->Arg(360)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
