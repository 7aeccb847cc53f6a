// The snapshot generator: deterministic documents that read back to its records, and transfers
// that pass the scheduler's snapshot checks.
#include "zelk_codegen/exchange/snapshot_generator.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "zelk_codegen/exchange/pending_transfer.h"
#include "zelk_codegen/exchange/snapshot_reader.h"

namespace {

using namespace zelk_codegen::exchange;

TEST(SnapshotGenerator, SameSeedGivesTheSameDocument) {
  const SnapshotRequest request{11, 32 * 1024, 1472};
  EXPECT_EQ(snapshot_json(request), snapshot_json(request));
  EXPECT_NE(snapshot_json(request), snapshot_json({12, 32 * 1024, 1472}));
}

TEST(SnapshotGenerator, DocumentReadsBackToTheRecords) {
  for (const SnapshotRequest& request :
       {SnapshotRequest{1, 256 * 1024, 1472}, SnapshotRequest{2, 8192, 5},
        SnapshotRequest{3, 4096, 1}}) {
    SCOPED_TRACE(request.seed);
    const std::string json = snapshot_json(request);
    EXPECT_GE(json.size(), request.target_bytes);
    auto input = zelk_support::BufferedReader::from_bytes(json);
    auto read = read_snapshot(input);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(*read, generate_snapshot(request));
    EXPECT_EQ(snapshot_to_json(*read), json);
  }
}

// Every generated transfer passes the scheduler's snapshot checks, also on boards too small for
// some patterns (odd tile counts leave the last tile without a pair partner).
TEST(SnapshotGenerator, EveryTransferPassesTheSnapshotChecks) {
  for (const SnapshotRequest& request :
       {SnapshotRequest{1, 1 << 20, 1472}, SnapshotRequest{2, 1 << 20, 1472},
        SnapshotRequest{3, 256 * 1024, 1472}, SnapshotRequest{4, 64 * 1024, 37},
        SnapshotRequest{5, 32 * 1024, 5}, SnapshotRequest{6, 16 * 1024, 4},
        SnapshotRequest{7, 8192, 3}, SnapshotRequest{8, 8192, 2}}) {
    SCOPED_TRACE(::testing::Message()
                 << "seed " << request.seed << " tiles " << request.tile_count);
    const auto snapshot = generate_snapshot(request);
    std::size_t transfers = 0;
    for (const auto& problem : snapshot.phases) {
      auto pending = pending_from_problem(problem, snapshot.tile_count);
      ASSERT_TRUE(pending.has_value()) << pending.error().message();
      transfers += pending->size();
    }
    EXPECT_GT(transfers, 0u);
  }
}

// The patterns leave their marks: paired transfers, broadcasts, streams in consecutive chunks
// and chains that send on what they received, all within the tile memory window.
TEST(SnapshotGenerator, MixesThePatternsWithinTheMemoryWindow) {
  const auto snapshot = generate_snapshot({5, 1 << 20, 1472});
  bool paired = false, broadcast = false, stream = false, chain = false;
  for (const auto& problem : snapshot.phases) {
    std::set<std::pair<std::uint16_t, std::uint32_t>> received;
    const ExchangeScheduleTransfer* previous = nullptr;
    for (const auto& t : problem.transfers) {
      paired = paired || t.width == ExchangeItemWidth::Paired64;
      broadcast = broadcast || t.destinations.size() >= 17;
      stream =
          stream ||
          (previous != nullptr && previous->source == t.source &&
           t.source_addresses[0] == previous->source_addresses[0] + 4 * previous->words &&
           t.destinations[0].address == previous->destinations[0].address + 4 * previous->words);
      chain = chain || received.contains({t.source, t.source_addresses[0]});
      for (const auto a : t.source_addresses) {
        EXPECT_GE(a, 0x4C000u);
        EXPECT_LE(a + 4 * t.words, 0xE8000u);
      }
      for (const auto& d : t.destinations) {
        EXPECT_GE(d.address, 0x80000u);
        EXPECT_LE(d.address + 4 * t.words, 0xE8000u);
        received.insert({d.tile, d.address});
      }
      previous = &t;
    }
  }
  EXPECT_TRUE(paired && broadcast && stream && chain);
}

}  // namespace
