// Stream keys, chunk balancing and the keyed topological order.
#include "zelk_codegen/exchange/order/stream_wave_order.h"

#include <algorithm>
#include <map>
#include <optional>
#include <queue>
#include <tuple>

#include "zelk_support/check.h"

namespace zelk_codegen::exchange::order {
namespace {

// (source, partner, destination tiles in listed order). std::optional orders an absent partner
// before every present one, and vectors compare lexicographically with a proper prefix first.
using StreamKey =
    std::tuple<std::uint16_t, std::optional<std::uint16_t>, std::vector<std::uint16_t>>;

StreamKey stream_key(const PendingTransfer& transfer) {
  std::vector<std::uint16_t> tiles;
  tiles.reserve(transfer.destinations.size());
  for (const auto& destination : transfer.destinations) tiles.push_back(destination.tile);
  return {transfer.source, transfer.partner, std::move(tiles)};
}

// The endpoint resources of a transfer, in the order the model visits them.
std::vector<std::size_t> endpoint_resources(const PendingTransfer& transfer) {
  std::vector<std::size_t> resources;
  resources.reserve(transfer.destinations.size() + 2);
  resources.push_back(2 * std::size_t{transfer.source});
  if (transfer.partner) resources.push_back(2 * std::size_t{*transfer.partner});
  for (const auto& destination : transfer.destinations) {
    resources.push_back(2 * std::size_t{destination.tile} + 1);
  }
  return resources;
}

struct ChunkGroup {
  std::uint64_t rank = 0;
  std::vector<std::size_t> members;  // by position ascending
  std::vector<std::size_t> resources;
  std::uint64_t work = 0;
};

// (start, remaining, rank, group index); popped smallest start first, then largest remaining.
struct HeapEntry {
  std::uint64_t start = 0;
  std::uint64_t remaining = 0;
  std::uint64_t rank = 0;
  std::size_t group = 0;
};
struct PopsLater {
  bool operator()(const HeapEntry& a, const HeapEntry& b) const {
    // std::priority_queue pops the largest; "largest" here is the entry that should go first.
    return std::tuple(a.start, b.remaining, a.rank, a.group) >
           std::tuple(b.start, a.remaining, b.rank, b.group);
  }
};

}  // namespace

std::vector<StreamOrderKey> stream_order_keys(const SchedulingProblem& problem,
                                              std::uint32_t wave) {
  zelk_support::check(wave != 0, "the wave size is not 0");
  const auto& transfers = problem.transfers;
  std::map<StreamKey, std::vector<std::size_t>> streams;
  for (std::size_t t = 0; t < transfers.size(); ++t) streams[stream_key(transfers[t])].push_back(t);

  std::vector<StreamOrderKey> keys(transfers.size());
  std::uint64_t rank = 0;
  for (auto& [key, members] : streams) {
    if (members.size() >= 2) {
      const auto member_key = [&](std::size_t t) {
        const auto& transfer = transfers[t];
        zelk_support::check(!transfer.destinations.empty() && !transfer.source_addresses.empty(),
                            "a checked transfer has a destination and a source address");
        return std::tuple(transfer.destinations.front().address, transfer.source_addresses.front(),
                          t);
      };
      std::ranges::sort(members, {}, member_key);  // unique keys: the order is fully determined
    }
    std::uint64_t total = 0;
    for (const auto t : members) total += transfers[t].words;
    std::uint64_t prefix = 0;
    for (std::size_t j = 0; j < members.size(); ++j) {
      keys[members[j]] = {prefix / wave, total, rank, j};
      prefix += transfers[members[j]].words;
    }
    ++rank;
  }
  return keys;
}

void balance_stream_chunks(const SchedulingProblem& problem, std::span<StreamOrderKey> keys) {
  const auto& transfers = problem.transfers;
  zelk_support::check(keys.size() == transfers.size(), "one stream order key per transfer");

  std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<std::size_t>> by_chunk_and_rank;
  for (std::size_t t = 0; t < transfers.size(); ++t) {
    by_chunk_and_rank[{keys[t].chunk, keys[t].slot}].push_back(t);
  }

  std::vector<EndpointLoad> loads(2 * std::size_t{problem.tile_count});
  for (const auto& transfer : transfers) {
    const std::uint64_t work = transfer_work(transfer);
    for (const auto resource : endpoint_resources(transfer)) {
      zelk_support::check(resource < loads.size(), "endpoint resource is below the tile count");
      loads[resource].remaining += work;
    }
  }

  // Levels: the groups of one chunk value, in rank order (the map's order).
  std::vector<std::vector<ChunkGroup>> levels;
  std::optional<std::uint64_t> level_chunk;
  for (auto& [chunk_and_rank, members] : by_chunk_and_rank) {
    std::ranges::sort(members, {}, [&](std::size_t t) { return keys[t].position; });
    ChunkGroup group{
        .rank = chunk_and_rank.second, .members = std::move(members), .resources = {}, .work = 0};
    // Members share their stream key, hence their resources.
    group.resources = endpoint_resources(transfers[group.members.front()]);
    for (const auto t : group.members) group.work += transfer_work(transfers[t]);
    if (level_chunk != chunk_and_rank.first) {
      levels.emplace_back();
      level_chunk = chunk_and_rank.first;
    }
    levels.back().push_back(std::move(group));
  }

  const auto entry_for = [&](const ChunkGroup& group, std::size_t index) {
    HeapEntry entry{.start = 0, .remaining = 0, .rank = group.rank, .group = index};
    for (const auto resource : group.resources) {
      entry.start = std::max(entry.start, loads[resource].free);
      entry.remaining = std::max(entry.remaining, loads[resource].remaining);
    }
    return entry;
  };
  for (const auto& level : levels) {
    std::priority_queue<HeapEntry, std::vector<HeapEntry>, PopsLater> heap;
    for (std::size_t g = 0; g < level.size(); ++g) heap.push(entry_for(level[g], g));
    std::uint64_t slot = 0;
    while (!heap.empty()) {
      const HeapEntry popped = heap.top();
      heap.pop();
      const ChunkGroup& group = level[popped.group];
      const HeapEntry current = entry_for(group, popped.group);
      if (current.start != popped.start || current.remaining != popped.remaining) {
        heap.push(current);  // stale: the loads moved since it was queued
        continue;
      }
      for (const auto t : group.members) {
        keys[t].stream_total = 0;
        keys[t].slot = slot;
      }
      for (const auto resource : group.resources) {
        zelk_support::check(loads[resource].remaining >= group.work,
                            "accepted work was counted as remaining");
        loads[resource].free = current.start + group.work;
        loads[resource].remaining -= group.work;
      }
      ++slot;
    }
  }
}

std::vector<std::size_t> stream_wave_order(const SchedulingProblem& problem, std::uint32_t wave,
                                           bool balance) {
  auto keys = stream_order_keys(problem, wave);
  if (balance) balance_stream_chunks(problem, keys);

  const std::size_t n = keys.size();
  const auto later = [&](std::size_t a, std::size_t b) {
    const auto& x = keys[a];
    const auto& y = keys[b];
    return std::tuple(x.chunk, y.stream_total, x.slot, x.position, a) >
           std::tuple(y.chunk, x.stream_total, y.slot, y.position, b);
  };
  std::priority_queue<std::size_t, std::vector<std::size_t>, decltype(later)> ready(later);
  std::vector<std::size_t> indegree(n);
  for (std::size_t t = 0; t < n; ++t) {
    indegree[t] = problem.predecessors[t].size();
    if (indegree[t] == 0) ready.push(t);
  }
  std::vector<std::size_t> order;
  order.reserve(n);
  while (!ready.empty()) {
    const std::size_t t = ready.top();
    ready.pop();
    order.push_back(t);
    for (const auto successor : problem.successors[t]) {
      if (--indegree[successor] == 0) ready.push(successor);
    }
  }
  zelk_support::check(order.size() == n, "the dependency graph has no cycle");
  return order;
}

}  // namespace zelk_codegen::exchange::order
