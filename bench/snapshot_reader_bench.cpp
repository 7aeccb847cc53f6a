// Reading speed of the snapshot reader on a generated snapshot of over 100 MB, read from a file
// through the buffered reader as the tool reads it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "zelk_codegen/exchange/snapshot_generator.h"
#include "zelk_codegen/exchange/snapshot_reader.h"

namespace {

/// The generated file, written once per run and removed at exit.
class SnapshotFile {
 public:
  // Failure is reported through ok() rather than an exception: if fopen fails, ok_ stays false and
  // bytes_ stays 0.
  SnapshotFile() {
    // The process id in the name keeps concurrent runs from overwriting each other's file.
    path_ = (std::filesystem::temp_directory_path() /
             ("zelk_snapshot_reader_bench_" + std::to_string(::getpid()) + ".json"))
                .string();
    std::FILE* out = std::fopen(path_.c_str(), "wb");
    if (out == nullptr) return;
    zelk_codegen::exchange::write_snapshot_json({42, 100 << 20, 1472}, [&](std::string_view piece) {
      std::fwrite(piece.data(), 1, piece.size(), out);
    });
    // fclose flushes what stdio still buffers, so its result matters too, and the size is complete
    // only after it.
    ok_ = std::fclose(out) == 0;
    if (ok_) bytes_ = std::filesystem::file_size(path_);
  }
  ~SnapshotFile() { std::remove(path_.c_str()); }
  // A copy's destructor would delete the file while the original still refers to it.
  SnapshotFile(const SnapshotFile&) = delete;
  SnapshotFile& operator=(const SnapshotFile&) = delete;

  const std::string& path() const { return path_; }
  std::uintmax_t bytes() const { return bytes_; }
  bool ok() const { return ok_; }

 private:
  std::string path_;
  std::uintmax_t bytes_ = 0;
  bool ok_ = false;
};

const SnapshotFile& snapshot_file() {
  // Built on the first call and shared by later ones, so repeated benchmark runs don't write the
  // file again.
  static const SnapshotFile file;
  return file;
}

void BM_ReadSnapshotFile(benchmark::State& state) {
  const auto& file = snapshot_file();
  if (!file.ok()) {
    state.SkipWithError("cannot write the generated snapshot");
    return;
  }
  for (auto _ : state) {
    // Each pass needs a fresh reader starting at byte 0, so opening the file is part of the
    // measured time.
    auto input = zelk_support::BufferedReader::open(file.path().c_str());
    if (!input) {
      state.SkipWithError("cannot open the generated snapshot");
      return;
    }
    auto snapshot = zelk_codegen::exchange::read_snapshot(*input);
    if (!snapshot) {
      state.SkipWithError(snapshot.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(snapshot->phases.data());
  }
  // Total over all passes: 10 iterations of a 105,000,000-byte file count as 1,050,000,000 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(file.bytes()));
}
BENCHMARK(BM_ReadSnapshotFile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
