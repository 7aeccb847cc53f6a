#include "zelk_codegen/exchange/order/stream_wave_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <queue>
#include <random>
#include <tuple>

#include "exchange/order/stream_order_keys.h"

namespace {

using namespace zelk_codegen::exchange;
using namespace zelk_codegen::exchange::order;
using Order = std::vector<std::size_t>;

PendingTransfer pending(std::uint16_t source, std::vector<ExchangeScheduleDestination> destinations,
                        std::uint32_t words, std::uint32_t source_address = 0,
                        std::optional<std::uint16_t> partner = std::nullopt) {
  return {.destinations = std::move(destinations),
          .source_addresses = {source_address},
          .source_elements = {},
          .partner = partner,
          .index = 0,
          .words = words,
          .source = source,
          .width = partner ? ExchangeItemWidth::Paired64 : ExchangeItemWidth::Word32};
}

// Owns the transfers that its problem borrows.
struct Problem {
  std::vector<PendingTransfer> transfers;
  SchedulingProblem problem;
  Problem(std::vector<PendingTransfer> list, std::uint16_t tile_count)
      : transfers(std::move(list)), problem(SchedulingProblem::create(transfers, tile_count)) {}
};

std::vector<std::uint64_t> chunks(const std::vector<StreamOrderKey>& keys) {
  std::vector<std::uint64_t> result;
  for (const auto& k : keys) result.push_back(k.chunk);
  return result;
}

TEST(StreamWaveOrder, EmptyProblemGivesEmptyOrder) {
  const Problem p({}, 4);
  EXPECT_TRUE(stream_wave_order(p.problem, 256, false).empty());
  EXPECT_TRUE(stream_wave_order(p.problem, 256, true).empty());
}

TEST(StreamOrderKeys, ChunkIsTheWaveInWhichATransferStarts) {
  // One stream 0 -> 1 of three 100-word transfers, listed out of destination-address order.
  const Problem p(
      {pending(0, {{1, 0x200}}, 100), pending(0, {{1, 0x0}}, 100), pending(0, {{1, 0x100}}, 100)},
      2);
  EXPECT_EQ(chunks(stream_order_keys(p.problem, 128)), (std::vector<std::uint64_t>{1, 0, 0}));
  EXPECT_EQ(chunks(stream_order_keys(p.problem, 100)), (std::vector<std::uint64_t>{2, 0, 1}));
  EXPECT_EQ(stream_order_keys(p.problem, 128)[2], (StreamOrderKey{0, 300, 0, 1}));
}

TEST(StreamOrderKeys, StreamRanksFollowTheStreamKey) {
  const Problem p({pending(3, {{1, 0x0}}, 4, 0x0, 2),    // tile 3 with partner: after Word32
                   pending(3, {{2, 0x0}, {1, 0x0}}, 4),  // same tiles, other order: own stream
                   pending(3, {{1, 0x0}, {2, 0x0}}, 4),  // [1, 2] sorts before [2, 1]
                   pending(3, {{1, 0x0}}, 4),            // proper prefix of [1, 2]: first
                   pending(0, {{1, 0x0}}, 4)},           // lowest source: rank 0
                  4);
  std::vector<std::uint64_t> ranks;
  for (const auto& k : stream_order_keys(p.problem, 64)) ranks.push_back(k.slot);
  EXPECT_EQ(ranks, (std::vector<std::uint64_t>{4, 3, 2, 1, 0}));
}

TEST(StreamWaveOrder, LargerStreamsFirstWithinAWave) {
  // Streams: 0 -> 1 of 10 + 10 words (rank 0), 2 -> 3 of 30 words (rank 1), 4 -> 5 of 20 words.
  const Problem p({pending(0, {{1, 0x0}}, 10), pending(0, {{1, 0x100}}, 10),
                   pending(2, {{3, 0x0}}, 30), pending(4, {{5, 0x0}}, 20)},
                  6);
  EXPECT_EQ(stream_wave_order(p.problem, 1000, false), (Order{2, 0, 1, 3}));
}

TEST(StreamWaveOrder, EqualStreamsInRankOrderThenPosition) {
  const Problem p({pending(2, {{3, 0x0}}, 10), pending(0, {{1, 0x100}}, 10),
                   pending(2, {{3, 0x100}}, 10), pending(0, {{1, 0x0}}, 10)},
                  4);
  EXPECT_EQ(stream_wave_order(p.problem, 1000, false), (Order{3, 1, 0, 2}));
}

TEST(StreamWaveOrder, WavesInterleaveStreams) {
  // Two streams of three 64-word transfers with wave 64: one chunk each per wave.
  const Problem p(
      {pending(0, {{1, 0x0}}, 64), pending(0, {{1, 0x100}}, 64), pending(0, {{1, 0x200}}, 64),
       pending(2, {{3, 0x0}}, 64), pending(2, {{3, 0x100}}, 64), pending(2, {{3, 0x200}}, 64)},
      4);
  EXPECT_EQ(stream_wave_order(p.problem, 64, false), (Order{0, 3, 1, 4, 2, 5}));
}

TEST(StreamWaveOrder, DependenciesOverrideWaves) {
  // Transfer 1 (wave 1 of stream 0 -> 1) writes tile 1 [0x100, 0x200), which transfer 2 (wave 0
  // of stream 1 -> 2) reads: 2 waits for 1 although its wave is earlier.
  const Problem p(
      {pending(0, {{1, 0x0}}, 64), pending(0, {{1, 0x100}}, 64), pending(1, {{2, 0x0}}, 64, 0x100)},
      3);
  ASSERT_EQ(p.problem.predecessors[2], (std::vector<std::size_t>{1}));
  EXPECT_EQ(stream_wave_order(p.problem, 64, false), (Order{0, 1, 2}));
}

TEST(BalanceStreamChunks, RequeuesGroupsWhoseEndpointsAreBusy) {
  // Wave 0 holds three single-transfer groups: A = 0 -> 1 (40 words), B = 0 -> 2 (10 words)
  // sharing A's send side, and C = 3 -> 4 (10 words) on endpoints of its own.
  // A goes first (most remaining work on tile 0's send side); B's entry then is stale (tile 0
  // is busy until 40) and is requeued behind C, which keeps its own start 0.
  const Problem p(
      {pending(0, {{1, 0x0}}, 40), pending(0, {{2, 0x0}}, 10), pending(3, {{4, 0x0}}, 10)}, 5);
  auto keys = stream_order_keys(p.problem, 1000);
  balance_stream_chunks(p.problem, keys);
  EXPECT_EQ(keys, (std::vector<StreamOrderKey>{{0, 0, 0, 0}, {0, 0, 2, 0}, {0, 0, 1, 0}}));
  EXPECT_EQ(stream_wave_order(p.problem, 1000, true), (Order{0, 2, 1}));
  // Without balancing the larger stream totals decide: A, then B and C by rank.
  EXPECT_EQ(stream_wave_order(p.problem, 1000, false), (Order{0, 1, 2}));
}

TEST(BalanceStreamChunks, LoadsCarryOverBetweenWaves) {
  // Wave 64. Stream X = 0 -> 1: 100 words in wave 0, 16 in wave 1 (rank 0). Stream Y = 2 -> 3:
  // 64 words in wave 0, 16 in wave 1 (rank 1). In wave 0 X goes first (more remaining work);
  // X's endpoints are then busy until 100 and Y's until 64, so in wave 1 Y goes first, where
  // fresh loads would have tied and left X first by rank.
  const Problem p({pending(0, {{1, 0x0}}, 100), pending(0, {{1, 0x1000}}, 16),
                   pending(2, {{3, 0x0}}, 64), pending(2, {{3, 0x1000}}, 16)},
                  4);
  auto keys = stream_order_keys(p.problem, 64);
  EXPECT_EQ(chunks(keys), (std::vector<std::uint64_t>{0, 1, 0, 1}));
  balance_stream_chunks(p.problem, keys);
  EXPECT_EQ(keys,
            (std::vector<StreamOrderKey>{{0, 0, 0, 0}, {1, 0, 1, 1}, {0, 0, 1, 0}, {1, 0, 0, 1}}));
  EXPECT_EQ(stream_wave_order(p.problem, 64, true), (Order{0, 2, 3, 1}));
  EXPECT_EQ(stream_wave_order(p.problem, 64, false), (Order{0, 2, 1, 3}));
}

// Random problems: the order is a topological order, and each emitted transfer is the smallest
// ready one under the stated key order.
TEST(StreamWaveOrder, IsTopologicalAndFollowsTheKeyOrderOnRandomProblems) {
  std::mt19937 random(11);
  const auto below = [&](std::uint32_t n) {
    return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(random);
  };
  for (int round = 0; round < 200; ++round) {
    const std::uint16_t tile_count = 6;
    std::vector<PendingTransfer> transfers(below(30));
    for (auto& t : transfers) {
      t.source = static_cast<std::uint16_t>(below(tile_count));
      if (below(4) == 0) t.partner = static_cast<std::uint16_t>(t.source ^ 1);
      t.words = 8 * (1 + below(8));
      t.source_addresses = {0x40 * below(6)};
      const auto first = static_cast<std::uint16_t>(below(tile_count));
      t.destinations = {{first, 0x40 * below(6)}};
      if (below(3) == 0) t.destinations.push_back({static_cast<std::uint16_t>((first + 1) % 6), 0});
    }
    const Problem p(std::move(transfers), tile_count);
    const std::uint32_t wave = 8 * (1 + below(16));
    for (const bool balance : {false, true}) {
      SCOPED_TRACE(testing::Message() << "round " << round << " balance " << balance);
      auto keys = stream_order_keys(p.problem, wave);
      if (balance) balance_stream_chunks(p.problem, keys);
      const auto rank = [&](std::size_t t) {
        const auto& k = keys[t];
        return std::tuple(k.chunk, ~k.stream_total, k.slot, k.position, t);
      };
      const auto order = stream_wave_order(p.problem, wave, balance);
      ASSERT_EQ(order.size(), p.transfers.size());
      std::vector<bool> placed(order.size(), false);
      for (const auto t : order) {
        ASSERT_FALSE(placed[t]);
        for (const auto s : p.problem.predecessors[t]) {
          ASSERT_TRUE(placed[s]);
        }
        for (std::size_t u = 0; u < order.size(); ++u) {
          const bool ready =
              !placed[u] && std::ranges::all_of(p.problem.predecessors[u],
                                                [&](std::size_t s) { return placed[s]; });
          if (ready) {
            ASSERT_LE(rank(t), rank(u));
          }
        }
        placed[t] = true;
      }
    }
  }
}

}  // namespace

namespace {

// Balancing as a plain heap with pop and push of refreshed entries, for comparison.
std::vector<StreamOrderKey> balanced_by_plain_heap(const SchedulingProblem& problem,
                                                   std::vector<StreamOrderKey> keys) {
  const auto& transfers = problem.transfers;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<std::size_t>> groups;
  for (std::size_t t = 0; t < transfers.size(); ++t) {
    groups[{keys[t].chunk, keys[t].slot}].push_back(t);
  }
  const auto resources_of = [&](const PendingTransfer& t) {
    std::vector<std::size_t> r{2u * t.source};
    if (t.partner) r.push_back(2u * *t.partner);
    for (const auto& d : t.destinations) r.push_back(2u * d.tile + 1);
    return r;
  };
  std::vector<EndpointLoad> loads(2 * std::size_t{problem.tile_count});
  for (const auto& t : transfers) {
    for (const auto r : resources_of(t)) loads[r].remaining += transfer_work(t);
  }
  using Entry = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::size_t>;
  for (auto level = groups.begin(); level != groups.end();) {
    std::vector<std::vector<std::size_t>> members;
    std::vector<std::uint64_t> ranks;
    for (const auto chunk = level->first.first;
         level != groups.end() && level->first.first == chunk; ++level) {
      members.push_back(level->second);
      ranks.push_back(level->first.second);
    }
    const auto entry = [&](std::size_t g) {
      std::uint64_t start = 0;
      std::uint64_t remaining = 0;
      for (const auto r : resources_of(transfers[members[g].front()])) {
        start = std::max(start, loads[r].free);
        remaining = std::max(remaining, loads[r].remaining);
      }
      return Entry{start, ~remaining, ranks[g], g};
    };
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap;
    for (std::size_t g = 0; g < members.size(); ++g) heap.push(entry(g));
    std::uint64_t slot = 0;
    while (!heap.empty()) {
      const Entry popped = heap.top();
      heap.pop();
      const std::size_t g = std::get<3>(popped);
      if (entry(g) != popped) {
        heap.push(entry(g));
        continue;
      }
      std::uint64_t work = 0;
      for (const auto t : members[g]) {
        keys[t].stream_total = 0;
        keys[t].slot = slot;
        work += transfer_work(transfers[t]);
      }
      for (const auto r : resources_of(transfers[members[g].front()])) {
        loads[r].free = std::get<0>(popped) + work;
        loads[r].remaining -= work;
      }
      ++slot;
    }
  }
  return keys;
}

TEST(BalanceStreamChunks, MatchesAPlainHeapOnRandomProblems) {
  std::mt19937 random(5);
  const auto below = [&](std::uint32_t n) {
    return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(random);
  };
  for (int round = 0; round < 300; ++round) {
    const std::uint16_t tile_count = 8;
    std::vector<PendingTransfer> transfers(below(60));
    for (auto& t : transfers) {
      t.source = static_cast<std::uint16_t>(below(tile_count));
      if (below(4) == 0) t.partner = static_cast<std::uint16_t>(t.source ^ 1);
      t.width = t.partner ? ExchangeItemWidth::Paired64 : ExchangeItemWidth::Word32;
      t.words = 2 * (1 + below(40));
      t.source_addresses = {0x100 * below(8)};
      const auto first = static_cast<std::uint16_t>(below(tile_count));
      t.destinations = {{first, 0x100 * below(8)}};
      if (below(2) == 0) {
        t.destinations.push_back({static_cast<std::uint16_t>((first + 1 + below(7)) % 8), 0});
      }
    }
    const Problem p(std::move(transfers), tile_count);
    const std::uint32_t wave = 4 * (1 + below(20));
    auto keys = stream_order_keys(p.problem, wave);
    const auto expected = balanced_by_plain_heap(p.problem, keys);
    balance_stream_chunks(p.problem, keys);
    ASSERT_EQ(keys, expected) << "round " << round;
  }
}

}  // namespace
