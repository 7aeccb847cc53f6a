// Costs of the copy-on-write sequence: a clone takes one reference per chunk whatever the chunks
// hold, and push is amortised O(1), also right after a clone.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "zelk_exchange/chunked.h"

namespace {

using zelk_exchange::Chunked;

template <class T>
Chunked<T> filled(std::size_t n) {
  Chunked<T> seq;
  for (std::size_t i = 0; i < n; ++i) seq.push(T{});
  return seq;
}

// Clone time per chunk stays flat as the sequence grows: the "per_chunk" counter.
void BM_CloneByLength(benchmark::State& state) {
  const auto seq = filled<std::uint32_t>(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    Chunked<std::uint32_t> copy = seq;
    benchmark::DoNotOptimize(copy);
  }
  state.counters["chunks"] = static_cast<double>(seq.chunk_count());
  state.counters["per_chunk"] = benchmark::Counter(
      static_cast<double>(seq.chunk_count()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CloneByLength)->RangeMultiplier(8)->Range(128, 128 << 12);

// 64 chunks of elements of 4 to 4096 bytes: the clone costs the same, no element is copied.
template <std::size_t Bytes>
void BM_CloneOf64ChunksByElementSize(benchmark::State& state) {
  const auto seq = filled<std::array<std::uint8_t, Bytes>>(64 * 128);
  for (auto _ : state) {
    auto copy = seq;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK_TEMPLATE(BM_CloneOf64ChunksByElementSize, 4);
BENCHMARK_TEMPLATE(BM_CloneOf64ChunksByElementSize, 256);
BENCHMARK_TEMPLATE(BM_CloneOf64ChunksByElementSize, 4096);

// Time per push stays flat as the sequence grows: the "per_push" counter.
void BM_PushOntoEmpty(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    Chunked<std::uint32_t> seq;
    for (std::size_t i = 0; i < n; ++i) seq.push(static_cast<std::uint32_t>(i));
    benchmark::DoNotOptimize(seq);
  }
  state.counters["per_push"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}
BENCHMARK(BM_PushOntoEmpty)->RangeMultiplier(8)->Range(128, 128 << 12);

// Clone a long sequence and push one element: one reference per chunk plus a copy of the last
// (half-full) chunk, never of the whole sequence.
void BM_CloneThenPush(benchmark::State& state) {
  const auto seq = filled<std::uint32_t>(static_cast<std::size_t>(state.range(0)) + 64);
  for (auto _ : state) {
    Chunked<std::uint32_t> copy = seq;
    copy.push(1);
    benchmark::DoNotOptimize(copy);
  }
  state.counters["chunks"] = static_cast<double>(seq.chunk_count());
}
BENCHMARK(BM_CloneThenPush)->RangeMultiplier(8)->Range(128, 128 << 12);

}  // namespace

BENCHMARK_MAIN();
