/*
 * Tests how a list of pending transfers becomes a scheduling problem: a graph of which transfer
 * must wait for which, the work on each tile, a lower bound on the horizon and the receive bases.
 * Edges follow list order: an access waits for the last earlier write of the same bytes, and a
 * write also waits for the reads since then. Small hand-made graphs fix each rule, and a slow
 * per-byte model recomputes the edges for random problems to check the production sweep against
 * it.
 */
#include "zelk_codegen/exchange/scheduling_problem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

namespace {

using namespace zelk_codegen::exchange;
using Edges = std::set<std::pair<std::size_t, std::size_t>>;

// Giving a partner makes the transfer paired, so the two cannot disagree. The index stays 0 until
// indexed() numbers the list.
PendingTransfer pending(std::uint16_t source, std::vector<std::uint32_t> sources,
                        std::vector<ExchangeScheduleDestination> destinations, std::uint32_t words,
                        std::optional<std::uint16_t> partner = std::nullopt) {
  PendingTransfer t{.destinations = std::move(destinations),
                    .source_addresses = std::move(sources),
                    .source_elements = {},
                    .partner = partner,
                    .index = 0,
                    .words = words,
                    .source = source,
                    .width = partner ? ExchangeItemWidth::Paired64 : ExchangeItemWidth::Word32};
  // Must come after the addresses are moved in, since the elements are derived from the transfer's
  // own addresses and word count.
  t.refresh_source_elements();
  return t;
}

std::vector<PendingTransfer> indexed(std::vector<PendingTransfer> list) {
  for (std::size_t i = 0; i < list.size(); ++i) list[i].index = static_cast<std::uint32_t>(i);
  return list;
}

// The edge set of a problem, after checking that predecessors mirror successors.
Edges edges_of(const SchedulingProblem& problem) {
  Edges edges;
  Edges mirrored;
  for (std::size_t s = 0; s < problem.successors.size(); ++s) {
    // Sortedness is checked on the raw lists because the sets would hide a wrong order. EXPECT is
    // used since ASSERT needs a function returning void.
    EXPECT_TRUE(std::ranges::is_sorted(problem.successors[s]));
    for (const auto t : problem.successors[s]) edges.emplace(s, t);
  }
  for (std::size_t t = 0; t < problem.predecessors.size(); ++t) {
    EXPECT_TRUE(std::ranges::is_sorted(problem.predecessors[t]));
    // Stored as (earlier, later) like the successor edges, so the two sets can be compared
    // directly.
    for (const auto s : problem.predecessors[t]) mirrored.emplace(s, t);
  }
  EXPECT_EQ(edges, mirrored);
  return edges;
}

struct GraphCase {
  const char* name;
  std::vector<PendingTransfer> transfers;
  Edges edges;
};

TEST(SchedulingProblem, OrdersConflictingAccessesOfCommonBytes) {
  // Sixteen words cover 0x40 bytes. An edge needs overlapping bytes on one tile and at least one
  // write, so two reads or two ranges that merely touch give none. In LastWriterOnly the pair 0, 2
  // is absent because 0 before 1 before 2 already forces that order.
  const GraphCase cases[] = {
      // 0 writes tile 1 [0x0, 0x40); 1 reads tile 1 [0x20, 0x60).
      {"ReadAfterWrite",
       {pending(0, {0x0}, {{1, 0x0}}, 16), pending(1, {0x20}, {{2, 0x0}}, 16)},
       {{0, 1}}},
      // 0 and 1 read tile 2 [0x0, 0x40); 2 writes [0x10, 0x20) there.
      {"ReadsThenWrite",
       {pending(2, {0x0}, {{3, 0x0}}, 16), pending(2, {0x0}, {{4, 0x0}}, 16),
        pending(0, {0x100}, {{2, 0x10}}, 4)},
       {{0, 2}, {1, 2}}},
      {"TouchingWritesAreIndependent",
       {pending(0, {0x0}, {{3, 0x0}}, 16), pending(1, {0x0}, {{3, 0x40}}, 16)},
       {}},
      // Both write tile 3 [0x0, 0x40), 2 reads it: the second write hides the first.
      {"LastWriterOnly",
       {pending(0, {0x0}, {{3, 0x0}}, 16), pending(1, {0x0}, {{3, 0x0}}, 16),
        pending(3, {0x0}, {{4, 0x0}}, 16)},
       {{0, 1}, {1, 2}}},
      {"SameSourceToDifferentTiles",
       {pending(0, {0x0}, {{1, 0x0}}, 16), pending(0, {0x0}, {{2, 0x0}}, 16)},
       {}},
      // The partner tile 1 gets no access: the write of transfer 1 on tile 1 does not conflict.
      {"PartnerHasNoAccess",
       {pending(0, {0x0}, {{2, 0x0}}, 16, 1), pending(3, {0x0}, {{1, 0x0}}, 16)},
       {}},
      // A multicast that copies onto its own source tile never depends on itself.
      {"NoSelfEdge", {pending(0, {0x0}, {{1, 0x0}, {0, 0x0}}, 16)}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto transfers = indexed(c.transfers);
    EXPECT_EQ(edges_of(SchedulingProblem::create(transfers, 5)), c.edges);
  }
}

TEST(SchedulingProblem, ReadAfterWriteListsBothDirections) {
  const auto transfers =
      indexed({pending(0, {0x0}, {{1, 0x0}}, 16), pending(1, {0x20}, {{2, 0x0}}, 16)});
  const auto problem = SchedulingProblem::create(transfers, 3);
  // Compares the lists themselves, including the empty entry kept for a transfer without
  // neighbours.
  EXPECT_EQ(problem.predecessors, (std::vector<std::vector<std::size_t>>{{}, {0}}));
  EXPECT_EQ(problem.successors, (std::vector<std::vector<std::size_t>>{{1}, {}}));
  EXPECT_EQ(problem.tile_count, 3);
  // The problem refers to the caller's list instead of copying it, so that list must outlive the
  // problem.
  EXPECT_EQ(problem.transfers.data(), transfers.data());
}

TEST(SchedulingProblem, EndpointWorkAndLowerBoundCountItems) {
  const auto transfers =
      indexed({pending(0, {0x0}, {{2, 0x0}}, 100), pending(0, {0x1000}, {{3, 0x0}}, 100),
               pending(0, {0x2000}, {{4, 0x0}, {5, 0x0}}, 100, 1)});
  const auto problem = SchedulingProblem::create(transfers, 6);
  // Tile 0 sends 100 + 100 single words plus 100 paired words, which are 50 items, so 250. Partner
  // tile 1 is charged the same 50 although it is not the named source, and tiles 4 and 5 receive
  // 50 each. The lower bound is the largest entry.
  EXPECT_EQ(problem.endpoint_work, (std::vector<std::uint64_t>{250, 50, 100, 100, 50, 50}));
  EXPECT_EQ(endpoint_work_lower_bound(transfers, 6), 250u);
}

TEST(SchedulingProblem, EmptyProblem) {
  const auto problem = SchedulingProblem::create({}, 3);
  EXPECT_TRUE(problem.predecessors.empty());
  EXPECT_TRUE(problem.successors.empty());
  // Per-tile vectors keep one entry for each tile even when there are no transfers.
  EXPECT_EQ(problem.endpoint_work, (std::vector<std::uint64_t>{0, 0, 0}));
  EXPECT_EQ(endpoint_work_lower_bound({}, 3), 0u);
  const auto configuration = receive_configuration({}, 3);
  ASSERT_TRUE(configuration.has_value());
  EXPECT_EQ(*configuration, (ReceiveConfiguration{{0, 0, 0}, {0, 0, 0}}));
}

TEST(EndpointWorkLowerBound, LimitsToThirtyTwoBits) {
  // The bound does not rely on the word limit of the snapshot checks: 2 x 2^31 words on tile 1.
  std::vector<PendingTransfer> transfers(2, pending(0, {0x0}, {{1, 0x0}}, 4));
  for (auto& t : transfers) t.words = 0x80000000;
  // The sum 2 x 0x80000000 is 2^32, one more than 32 bits can hold, so the bound stops at the
  // maximum instead of wrapping to 0. With one transfer left the value is exact.
  EXPECT_EQ(endpoint_work_lower_bound(transfers, 2), 0xFFFFFFFFu);
  transfers.pop_back();
  EXPECT_EQ(endpoint_work_lower_bound(transfers, 2), 0x80000000u);
}

TEST(ReceiveConfiguration, BaseOnlyForASingleRecordOfASingleDestinationTransfer) {
  const std::vector<PendingTransfer> alone = indexed({pending(0, {0x0}, {{4, 0x1000}}, 4)});
  const std::vector<PendingTransfer> twice =
      indexed({pending(0, {0x0}, {{4, 0x1000}}, 4), pending(1, {0x0}, {{4, 0x2000}, {2, 0}}, 4)});
  const std::vector<PendingTransfer> multicast =
      indexed({pending(0, {0x0}, {{4, 0x1000}, {3, 0x0}}, 4)});
  // The rows borrow the vectors above by reference, so those must stay alive through the loop.
  // Tile 4 gets its address as base only in Alone; two records, or one record of a transfer with
  // two destinations, leave the base at 0, while the count still includes them.
  const struct {
    const char* name;
    const std::vector<PendingTransfer>& transfers;
    std::size_t count;
    std::uint32_t base;
  } cases[] = {{"Alone", alone, 1, 0x1000}, {"Twice", twice, 2, 0}, {"Multicast", multicast, 1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto configuration = receive_configuration(c.transfers, 5);
    ASSERT_TRUE(configuration.has_value());
    EXPECT_EQ(configuration->incoming_counts[4], c.count);
    EXPECT_EQ(configuration->receive_bases[4], c.base);
  }
  // Tile 4 with a count of 4 is returned as an error here, whereas SchedulingProblem::create ends
  // the process for such a tile.
  const auto outside = receive_configuration(alone, 4);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().kind(), ExchangeLoweringError::Kind::InvalidDestination);
}

// The same rules applied byte by byte: per byte the last writer and the readers since.
Edges per_byte_edges(const std::vector<PendingTransfer>& transfers, std::uint16_t tile_count,
                     std::uint32_t bytes_per_tile) {
  // State of one byte: its last writer, if any, and the transfers that have read it since that
  // write.
  struct Byte {
    std::optional<std::size_t> writer;
    std::vector<std::size_t> readers;
  };
  std::vector<std::vector<Byte>> tiles(tile_count, std::vector<Byte>(bytes_per_tile));
  Edges edges;
  const auto touch = [&](std::size_t t, std::uint16_t tile, std::uint32_t start, bool write) {
    // There is no bounds check, so the caller must keep each span within bytes_per_tile.
    for (std::uint32_t b = start; b < start + 4 * transfers[t].words; ++b) {
      auto& byte = tiles[tile][b];
      // Reads and writes alike wait for the last writer.
      if (byte.writer && *byte.writer != t) edges.emplace(*byte.writer, t);
      if (write) {
        for (const auto r : byte.readers) {
          // A multicast onto its own source bytes finds its own read here, which must not become a
          // self edge.
          if (r != t) edges.emplace(r, t);
        }
        // Later writers need no edge from these readers: they wait for t, which already waits for
        // them.
        byte.readers.clear();
        byte.writer = t;
      } else {
        // Two overlapping source spans can add t twice; the edge set absorbs the repeat.
        byte.readers.push_back(t);
      }
    }
  };
  for (std::size_t t = 0; t < transfers.size(); ++t) {
    for (const auto a : transfers[t].source_addresses) touch(t, transfers[t].source, a, false);
    for (const auto& d : transfers[t].destinations) touch(t, d.tile, d.address, true);
  }
  return edges;
}

TEST(SchedulingProblem, SweepMatchesPerByteRulesOnRandomProblems) {
  // The fixed seed keeps the rounds repeatable, so a reported round number can be replayed.
  std::mt19937 random(20261219);
  // Needs n of at least 1, as n - 1 would wrap for 0; the calls below keep to that.
  const auto below = [&](std::uint32_t n) {
    return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(random);
  };
  constexpr std::uint32_t span = 96;  // small address space: overlaps are frequent
  for (int round = 0; round < 300; ++round) {
    const auto tile_count = static_cast<std::uint16_t>(1 + below(4));
    std::vector<PendingTransfer> transfers(below(40));
    for (auto& t : transfers) {
      t.words = 1 + below(8);
      t.source = static_cast<std::uint16_t>(below(tile_count));
      // Word-aligned and always within the span: 8 words take 32 bytes, leaving (96 - 32) / 4 + 1
      // = 17 choices, the highest being 64, which ends at 96. The word count must be drawn first.
      const auto address = [&] { return 4 * below((span - 4 * t.words) / 4 + 1); };
      for (std::uint32_t i = 0, n = 1 + below(2); i < n; ++i) {
        t.source_addresses.push_back(address());
      }
      std::vector<std::uint16_t> tiles(tile_count);
      for (std::uint16_t i = 0; i < tile_count; ++i) tiles[i] = i;
      // Taking the front of a shuffled list gives distinct destination tiles. The source tile may
      // be among them, so copies back onto it are covered too.
      std::ranges::shuffle(tiles, random);
      for (std::uint32_t i = 0, n = 1 + below(std::min<std::uint32_t>(tile_count, 3)); i < n; ++i) {
        t.destinations.push_back({tiles[i], address()});
      }
    }
    const auto expected = per_byte_edges(transfers, tile_count, span);
    const auto actual = edges_of(SchedulingProblem::create(transfers, tile_count));
    ASSERT_EQ(actual, expected) << "round " << round;
  }
}

TEST(SchedulingProblemDeathTest, TileOutsideTileCountIsABug) {
  const auto transfers = indexed({pending(0, {0x0}, {{3, 0x0}}, 4)});
  // The call runs in a child process that must exit with code 101 and print this text. Tile 3 is
  // the first one outside a count of 3.
  EXPECT_EXIT(SchedulingProblem::create(transfers, 3), testing::ExitedWithCode(101),
              "transfer destination is below the tile count");
}

}  // namespace
