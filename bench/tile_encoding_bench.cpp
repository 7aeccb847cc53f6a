// Incremental encoding of one tile: re-encoding after one more sender row resumes from the last
// checkpoint of the previous encoding, so its cost stays flat as the tile grows, while encoding
// from scratch grows with the tile.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>

#include "zelk_exchange/encoding/tile_program_encoder.h"
#include "zelk_exchange/exchange_words.h"
#include "zelk_exchange/tile_program_schedule.h"

namespace {

using namespace zelk_exchange;  // NOLINT: bench helpers read like the word tables

constexpr std::uint32_t row_period = 40;  // cycles from one row's start to the next
constexpr std::uint32_t row_items = 20;

ScheduledSenderRow row_number(std::size_t i) {
  const auto start = static_cast<std::uint32_t>(10 + row_period * i);
  return {.words = {row_entry_word, initial_send_word(row_items, 0x100, 1), end_word},
          .start = start,
          .end = start + row_items};
}

/// A tile with `rows` sender rows, each carrying a receive-pointer control in its payload and
/// followed by an XPIC control in the gap before the next one; encoded, as the builder leaves a
/// tile after committing its last transfer.
TileProgramSchedule tile_with_rows(std::size_t rows) {
  TileProgramSchedule tile;
  for (std::size_t i = 0; i < rows; ++i) {
    const ScheduledSenderRow row = row_number(i);
    tile.insert_sender_row(i, row);
    tile.insert_event(2 * i, {.cycle = row.start + 10,
                              .word = pic_control_word(1, 0x40),
                              .kind = ReceiveEventKind::Pointer});
    tile.insert_event(
        2 * i + 1,
        {.cycle = row.end + 5, .word = xpic_control_word(1, 7), .kind = ReceiveEventKind::Source});
  }
  tile.set_horizon(static_cast<std::uint32_t>(10 + row_period * rows));
  if (!tile.encoded()) std::abort();
  return tile;
}

// One trial placement as the builder makes it: clone the tile, add a row after all others, and
// encode the clone (resuming from the tile's encoding).
void BM_EncodeAfterAppendingARow(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  const TileProgramSchedule tile = tile_with_rows(rows);
  const ScheduledSenderRow next = row_number(rows);
  for (auto _ : state) {
    TileProgramSchedule trial = tile;
    trial.invalidate();
    trial.insert_sender_row(rows, next);
    trial.set_horizon(next.end);
    auto encoded = trial.encoded();
    benchmark::DoNotOptimize(encoded);
  }
  state.counters["words"] = static_cast<double>((*tile.encoded())->words.size());
}
BENCHMARK(BM_EncodeAfterAppendingARow)->RangeMultiplier(4)->Range(64, 16384);

// What the trial above spends on references alone: a clone of the tile takes one reference per
// chunk of its rows and events (and the resumed encoding one per chunk of the kept words and
// checkpoints), which is the part of an append that still grows with the tile, by design.
void BM_CloneTile(benchmark::State& state) {
  const TileProgramSchedule tile = tile_with_rows(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    TileProgramSchedule trial = tile;
    benchmark::DoNotOptimize(trial);
  }
  const auto& encoding = **tile.encoded();
  state.counters["clone_chunks"] =
      static_cast<double>(tile.sender_rows().chunk_count() + tile.events().chunk_count());
  state.counters["kept_chunks"] =
      static_cast<double>(encoding.words.chunk_count() + encoding.checkpoints.chunk_count());
}
BENCHMARK(BM_CloneTile)->RangeMultiplier(4)->Range(64, 16384);

// The other reference cost of an append: keeping the base's words and checkpoints.
void BM_KeepTileEncoding(benchmark::State& state) {
  const TileProgramSchedule tile = tile_with_rows(static_cast<std::size_t>(state.range(0)));
  const auto& encoding = **tile.encoded();
  for (auto _ : state) {
    Chunked<std::uint32_t> words = encoding.words;
    Chunked<encoding::Checkpoint> checkpoints = encoding.checkpoints;
    benchmark::DoNotOptimize(words);
    benchmark::DoNotOptimize(checkpoints);
  }
}
BENCHMARK(BM_KeepTileEncoding)->RangeMultiplier(4)->Range(64, 16384);

// The same tile and row, encoded from cycle 0.
void BM_EncodeFromScratch(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  TileProgramSchedule trial = tile_with_rows(rows);
  const ScheduledSenderRow next = row_number(rows);
  trial.insert_sender_row(rows, next);
  trial.set_horizon(next.end);
  for (auto _ : state) {
    auto encoded =
        encoding::build_scheduled_program(trial.sender_rows(), trial.events(), trial.horizon());
    benchmark::DoNotOptimize(encoded);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_EncodeFromScratch)->RangeMultiplier(4)->Range(64, 16384)->Complexity();

}  // namespace

BENCHMARK_MAIN();
