// Stream keys, chunk balancing and the keyed topological order.
#include "zelk_codegen/exchange/order/stream_wave_order.h"

#include <algorithm>
#include <map>
#include <queue>
#include <tuple>

#include "exchange/order/stream_order_keys.h"
#include "exchange/transfer_endpoints.h"
#include "zelk_support/check.h"

namespace zelk_codegen::exchange::order {
namespace {

// Appends the endpoint resources of a transfer, in the order the model visits them.
void append_endpoint_resources(std::vector<std::uint32_t>& out, const PendingTransfer& transfer) {
  for_each_endpoint_resource(transfer, [&](std::uint32_t resource) { out.push_back(resource); });
}

// The chunk groups of one level, in rank order, stored flat: the heap revisits groups often and
// at random, and contiguous arrays keep those visits in cache.
struct Level {
  std::vector<std::uint64_t> ranks;
  std::vector<std::uint64_t> work;
  std::vector<std::size_t> resource_offsets{0};  // group g owns [offsets[g], offsets[g + 1])
  std::vector<std::uint32_t> resources;
  std::vector<std::size_t> member_offsets{0};
  std::vector<std::size_t> members;  // per group by position ascending

  std::size_t size() const { return ranks.size(); }
  std::span<const std::uint32_t> resources_of(std::size_t g) const {
    return std::span(resources).subspan(resource_offsets[g],
                                        resource_offsets[g + 1] - resource_offsets[g]);
  }
  std::span<const std::size_t> members_of(std::size_t g) const {
    return std::span(members).subspan(member_offsets[g], member_offsets[g + 1] - member_offsets[g]);
  }
  void clear() {
    ranks.clear();
    work.clear();
    resource_offsets.assign(1, 0);
    resources.clear();
    member_offsets.assign(1, 0);
    members.clear();
  }
};

// (start, remaining, rank, group index); popped smallest start first, then largest remaining.
struct HeapEntry {
  std::uint64_t start = 0;
  std::uint64_t remaining = 0;
  std::uint64_t rank = 0;
  std::size_t group = 0;
};
// Whether `a` is popped after `b`.
bool pops_later(const HeapEntry& a, const HeapEntry& b) {
  return std::tuple(a.start, b.remaining, a.rank, a.group) >
         std::tuple(b.start, a.remaining, b.rank, b.group);
}

// A binary heap of entries whose top is popped first. Most pops of a busy level find a stale
// entry; it is refreshed in place with one sift-down instead of a pop and a push.
class LevelHeap {
 public:
  explicit LevelHeap(std::vector<HeapEntry> entries) : entries_(std::move(entries)) {
    std::ranges::make_heap(entries_, pops_later);
  }
  bool empty() const { return entries_.empty(); }
  const HeapEntry& top() const { return entries_.front(); }
  void pop() {
    std::ranges::pop_heap(entries_, pops_later);
    entries_.pop_back();
  }
  /// Replaces the top with `entry`. O(log n).
  void replace_top(const HeapEntry& entry) {
    const std::size_t size = entries_.size();
    std::size_t at = 0;
    while (true) {
      std::size_t next = at;  // where `entry` would go first among `at` and its children
      const HeapEntry* first = &entry;
      for (std::size_t child = 2 * at + 1; child < std::min(2 * at + 3, size); ++child) {
        if (pops_later(*first, entries_[child])) {
          first = &entries_[child];
          next = child;
        }
      }
      if (next == at) break;
      entries_[at] = entries_[next];
      at = next;
    }
    entries_[at] = entry;
  }

 private:
  std::vector<HeapEntry> entries_;
};

}  // namespace

std::vector<StreamOrderKey> stream_order_keys(const SchedulingProblem& problem,
                                              std::uint32_t wave) {
  zelk_support::check(wave != 0, "the wave size is not 0");
  const auto& transfers = problem.transfers;
  // A stream: the transfers of one endpoint key, destination tiles as listed; ranked by the key.
  std::map<EndpointKey, std::vector<std::size_t>> streams;
  for (std::size_t t = 0; t < transfers.size(); ++t) {
    streams[endpoint_key(transfers[t], DestinationOrder::Listed)].push_back(t);
  }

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

  // Chunk groups: the transfers of one stream starting in one wave, filled in index order.
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<std::size_t>> by_chunk_and_rank;
  for (std::size_t t = 0; t < transfers.size(); ++t) {
    by_chunk_and_rank[{keys[t].chunk, keys[t].slot}].push_back(t);
  }

  std::vector<EndpointLoad> loads(2 * std::size_t{problem.tile_count});
  std::vector<std::uint32_t> resources;
  for (const auto& transfer : transfers) {
    const std::uint64_t work = transfer_work(transfer);
    resources.clear();
    append_endpoint_resources(resources, transfer);
    for (const auto resource : resources) {
      zelk_support::check(resource < loads.size(), "endpoint resource is below the tile count");
      loads[resource].remaining += work;
    }
  }

  Level level;
  const auto entry_for = [&](std::size_t g) {
    HeapEntry entry{.start = 0, .remaining = 0, .rank = level.ranks[g], .group = g};
    for (const auto resource : level.resources_of(g)) {
      entry.start = std::max(entry.start, loads[resource].free);
      entry.remaining = std::max(entry.remaining, loads[resource].remaining);
    }
    return entry;
  };
  // The map's (chunk, rank) order visits the levels by chunk, each level's groups by rank; the
  // loads carry over from one level to the next.
  for (auto next = by_chunk_and_rank.begin(); next != by_chunk_and_rank.end();) {
    level.clear();
    const std::uint64_t chunk = next->first.first;
    for (; next != by_chunk_and_rank.end() && next->first.first == chunk; ++next) {
      auto& members = next->second;
      std::ranges::sort(members, {}, [&](std::size_t t) { return keys[t].position; });
      std::uint64_t work = 0;
      for (const auto t : members) work += transfer_work(transfers[t]);
      level.ranks.push_back(next->first.second);
      level.work.push_back(work);
      // Members share their stream key, hence their resources.
      append_endpoint_resources(level.resources, transfers[members.front()]);
      level.resource_offsets.push_back(level.resources.size());
      level.members.insert(level.members.end(), members.begin(), members.end());
      level.member_offsets.push_back(level.members.size());
    }

    std::vector<HeapEntry> entries;
    entries.reserve(level.size());
    for (std::size_t g = 0; g < level.size(); ++g) entries.push_back(entry_for(g));
    LevelHeap heap(std::move(entries));
    std::uint64_t slot = 0;
    while (!heap.empty()) {
      const HeapEntry popped = heap.top();
      const HeapEntry current = entry_for(popped.group);
      if (current.start != popped.start || current.remaining != popped.remaining) {
        heap.replace_top(current);  // stale: the loads moved since it was queued
        continue;
      }
      heap.pop();
      for (const auto t : level.members_of(current.group)) {
        keys[t].stream_total = 0;
        keys[t].slot = slot;
      }
      const std::uint64_t work = level.work[current.group];
      for (const auto resource : level.resources_of(current.group)) {
        zelk_support::check(loads[resource].remaining >= work,
                            "accepted work was counted as remaining");
        loads[resource].free = current.start + work;
        loads[resource].remaining -= work;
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
