/*
 * Pins down how logical tile numbers map to physical ids, which tiles form pairs, and the time and
 * direction of a route between two physical tiles. The q40 table is checked for order and
 * completeness, then supplies the ids for a sweep of time_to_mux and direction. Custom tables
 * passed to Topology::create exercise the partner lookup where partners need not be neighbours.
 * Rejected tables and failed partner lookups come back as error values, whereas physical() ends
 * the process on an out-of-range tile.
 */
#include "zelk_exchange/topology.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <utility>
#include <vector>

namespace {

using zelk_exchange::direction;
using zelk_exchange::ExchangeError;
using zelk_exchange::time_to_mux;
using zelk_exchange::Topology;

TEST(Topology, Q40TableSnakesPairRowsThroughColumns) {
  const auto table = Topology::q40().table();
  ASSERT_EQ(table.size(), 1472u);
  // Logical 45 and 46 straddle the first turn: 1410 and 1409 both lie in the column starting at 22
  // * 64 = 1408, so the next row starts where the last one ended.
  const std::pair<std::size_t, std::uint16_t> entries[] = {
      {0, 0}, {1, 2}, {2, 64}, {3, 66}, {4, 128}, {5, 130}, {45, 1410}, {46, 1409}, {1471, 63},
  };
  for (const auto& [logical, physical] : entries) {
    EXPECT_EQ(table[logical], physical) << "logical " << logical;
  }
  // Sorting and comparing with 0..1471 proves the table a permutation, so one check catches both a
  // repeated and a skipped id.
  std::vector<std::uint16_t> sorted(table.begin(), table.end());
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::uint16_t> all(1472);
  std::iota(all.begin(), all.end(), std::uint16_t{0});
  EXPECT_EQ(sorted, all);
}

struct MuxCase {
  std::uint16_t sender;
  std::uint16_t receiver;
  std::int32_t time;
  std::uint8_t direction;  // 0: not asserted
};

TEST(TimeToMux, MatchesKnownPhysicalPairs) {
  // Times are not symmetric: 0 to 2 takes -28 but 2 to 0 takes -29, so swapping the arguments
  // would fail here.
  const MuxCase cases[] = {
      {0, 2, -28, 1},   {2, 0, -29, 1},  {0, 64, -31, 0},   {0, 1409, -69, 1},
      {1409, 0, 19, 2}, {63, 0, -13, 0}, {1, 1412, -78, 0}, {1440, 0, 112, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sender << " -> " << c.receiver);
    EXPECT_EQ(time_to_mux(c.sender, c.receiver), c.time);
    if (c.direction != 0) {
      EXPECT_EQ(direction(c.sender, c.receiver), c.direction);
    }
  }
}

// Every ordered pair of distinct q40 tiles: the row builders rely on these bounds.
TEST(TimeToMux, StaysWithinQ40BoundsOverAllPairs) {
  const auto table = Topology::q40().table();
  std::int32_t lowest = 0;
  std::int32_t highest = 0;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> at_maximum;
  std::size_t bad_directions = 0;
  for (const std::uint16_t s : table) {
    for (const std::uint16_t r : table) {
      if (s == r) continue;
      const std::int32_t t = time_to_mux(s, r);
      lowest = std::min(lowest, t);
      highest = std::max(highest, t);
      // A sender waits 112 - T cycles in the point-to-point rows (T = -28 gives 140), so a route
      // above 112 would need a negative delay.
      if (t == 112) at_maximum.emplace_back(s, r);
      const std::uint8_t d = direction(s, r);
      if (d != 1 && d != 2) ++bad_directions;
    }
  }
  EXPECT_EQ(lowest, -78);
  EXPECT_EQ(highest, 112);
  std::sort(at_maximum.begin(), at_maximum.end());
  const std::vector<std::pair<std::uint16_t, std::uint16_t>> expected = {{1440, 0}, {1442, 0}};
  EXPECT_EQ(at_maximum, expected);
  EXPECT_EQ(bad_directions, 0u);
}

TEST(Topology, Q40PartnerIsTheOtherTileOfThePair) {
  const Topology& q40 = Topology::q40();
  // Partners differ by 2 in physical id but by 1 in logical number: logical 2 and 3 are physical
  // 64 and 66.
  for (std::uint16_t i = 0; i < 1472; ++i) {
    const auto partner = q40.paired_logical(i);
    ASSERT_TRUE(partner.has_value()) << i;
    ASSERT_EQ(*partner, i ^ 1) << i;
  }
  const auto beyond = q40.paired_logical(1472);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error(), ExchangeError::tile(1472));
}

TEST(Topology, PartnerIsTheLowestTileWithThePairId) {
  // Physical 6's partner 4 sits at logical 2; 9 has no partner (11 is absent).
  auto topology = Topology::create({9, 6, 4});
  ASSERT_TRUE(topology.has_value());
  const auto found = topology->paired_logical(1);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, 2);
  EXPECT_EQ(topology->physical(2), 4);
  EXPECT_EQ(topology->tile_count(), 3u);

  auto unpaired = Topology::create({5, 9});
  ASSERT_TRUE(unpaired.has_value());
  // Tiles 0 and 1 would need physical 5 ^ 2 = 7 and 9 ^ 2 = 11, which are absent; tile 3 is past
  // the end. Both situations give the same error.
  for (const std::uint16_t tile : {std::uint16_t{0}, std::uint16_t{1}, std::uint16_t{3}}) {
    const auto missing = unpaired->paired_logical(tile);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), ExchangeError::tile(tile));
  }
}

// Wherever a partner sits, before or after the tile, near or far, it is found, as a scan of the
// whole table finds it.
TEST(Topology, PartnerIsFoundAnywhereInAShuffledTable) {
  std::vector<std::uint16_t> table(300);
  std::iota(table.begin(), table.end(), std::uint16_t{0});
  // The fixed seed and wrapping 32-bit arithmetic give the same shuffle on each run, so a failing
  // tile can be reproduced.
  std::uint32_t state = 12345;
  for (std::size_t i = table.size() - 1; i > 0; --i) {
    state = state * 1664525u + 1013904223u;
    std::swap(table[i], table[state % (i + 1)]);
  }
  table.pop_back();  // one tile loses its partner
  auto topology = Topology::create(table);
  ASSERT_TRUE(topology.has_value());
  for (std::uint16_t tile = 0; tile < table.size(); ++tile) {
    const auto at =
        std::find(table.begin(), table.end(), static_cast<std::uint16_t>(table[tile] ^ 2));
    const auto found = topology->paired_logical(tile);
    if (at == table.end()) {
      EXPECT_FALSE(found.has_value()) << tile;
    } else {
      ASSERT_TRUE(found.has_value()) << tile;
      EXPECT_EQ(*found, at - table.begin()) << tile;
    }
  }
}

TEST(Topology, CreateRejectsEmptyAndRepeatingTables) {
  // The last table repeats 7 with another value between, so comparing neighbours alone would not
  // reject it.
  const std::vector<std::uint16_t> bad[] = {{}, {0, 2, 2}, {7, 65535, 7}};
  for (const auto& table : bad) {
    const auto topology = Topology::create(table);
    ASSERT_FALSE(topology.has_value());
    EXPECT_EQ(topology.error(), ExchangeError::receiver_set());
  }
  // The values themselves are not range-tested.
  EXPECT_TRUE(Topology::create({65535, 4000}).has_value());
}

TEST(TopologyDeathTest, PhysicalIdOfATileOutOfRangeIsABug) {
  // 1472 is the first number past the table; the death test runs the call in a child process and
  // checks both exit code and message.
  EXPECT_EXIT((void)Topology::q40().physical(1472), testing::ExitedWithCode(101),
              "a logical tile is below the tile count");
}

}  // namespace
