// The critical-neighbourhood repair ordering.
#include "zelk_codegen/exchange/order/critical_neighborhood_order.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <queue>
#include <tuple>

#include "exchange/order/repair_model.h"
#include "exchange/transfer_endpoints.h"
#include "zelk_support/check.h"
#include "zelk_support/trace.h"

namespace zelk_codegen::exchange::order {
namespace {

// The broad search gives up after max(this, 8n) heap pops.
constexpr std::uint64_t min_queue_work = 65536;
// The per-transfer share overtakes the fixed minimum above 8192 transfers: 10000 transfers allow
// 80000 pops, while 1000 still get 65536.
constexpr std::uint64_t queue_work_per_transfer = 8;
constexpr std::uint32_t u32_max = std::numeric_limits<std::uint32_t>::max();

// Floor of the square root. The double estimate can be off by rounding, so the two loops move it
// down and then up until root * root <= m < (root + 1) * (root + 1). For m = 8 the estimate
// truncates to 2 and stays there, because 9 exceeds 8.
std::uint64_t integer_sqrt(std::uint64_t m) {
  auto root = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(m)));
  while (root * root > m) --root;
  while ((root + 1) * (root + 1) <= m) ++root;
  return root;
}

// A snapshot of a group's best candidate. It is stale once `version` differs from the group's own,
// and `record` can be outdated even while the versions agree, so both are tested after a pop.
struct HeapEntry {
  RepairReady record;
  std::size_t group = 0;
  std::uint64_t version = 0;
};
// Equal records: the larger group number, then the larger version, is greater.
struct HeapLess {
  // std::priority_queue yields its greatest element, and repair_less() calls the better candidate
  // greater, so the best candidate is on top.
  bool operator()(const HeapEntry& a, const HeapEntry& b) const {
    if (repair_less(a.record, b.record)) return true;
    if (repair_less(b.record, a.record)) return false;
    return std::tie(a.group, a.version) < std::tie(b.group, b.version);
  }
};

// What the callers promise and the search then indexes by without further checks: the baseline
// is a schedule of the problem's `n` transfers.
void check_baseline(std::size_t n, const MaterializedSchedule& baseline) {
  // Empty placement slots and an order shorter than `n` are both accepted; only indexes that would
  // reach outside the problem are rejected.
  zelk_support::check(baseline.placements.size() == n,
                      "the baseline has one placement slot per transfer");
  for (const std::size_t t : baseline.order) {
    zelk_support::check(t < n, "the baseline orders transfers of the problem");
  }
  for (const auto& placement : baseline.placements) {
    zelk_support::check(
        !placement || !placement->critical_predecessor || *placement->critical_predecessor < n,
        "a critical predecessor is a transfer of the problem");
  }
}

}  // namespace

// True when `b` is the better choice. Fields are compared left to right, so a later one counts
// only when all earlier ones tie. The transfer index comes last, which leaves a full tie only
// between records of the same transfer.
bool repair_less(const RepairReady& a, const RepairReady& b) {
  // Fields where smaller is better take b on the left.
  return std::tie(b.leading_window, b.ready_cycle, b.window, a.continuing_destinations,
                  a.near_critical, a.pressure, b.position, b.transfer) <
         std::tie(a.leading_window, a.ready_cycle, a.window, b.continuing_destinations,
                  b.near_critical, b.pressure, a.position, a.transfer);
}

// Scores `t` against the model's current state. The ready cycle is the latest free time among the
// source, the partner and all receivers, while the pressure is the sum of their remaining work.
// The result goes out of date as soon as another transfer is ordered on one of those tiles.
RepairReady repair_ready(std::size_t t, const RepairModel& model) {
  const PendingTransfer& transfer = model.transfers[t];
  std::uint32_t ready = model.send_free[transfer.source];
  std::uint64_t pressure = model.remaining[transfer.source];
  if (transfer.partner) {
    ready = std::max(ready, model.send_free[*transfer.partner]);
    pressure += model.remaining[*transfer.partner];
  }
  std::uint64_t continuing = 0;
  for (const auto& destination : transfer.destinations) {
    ready = std::max(ready, model.receive_free[destination.tile]);
    pressure += model.remaining[destination.tile];
    // A destination continues when the transfer starts exactly where the tile's previous one
    // ended. An empty `next_address` equals no address, so a tile without a known end counts
    // nothing.
    if (model.next_address[destination.tile] == destination.address) ++continuing;
  }
  // Integer division cuts the baseline order into windows: with a window size of 10, positions 0
  // to 9 share window 0 and position 10 opens window 1.
  const std::uint64_t window = model.positions[t] / model.window_size;
  return {.leading_window = window,
          .ready_cycle = ready,
          .window = window,
          .continuing_destinations = continuing,
          .near_critical = model.near_critical[t],
          .pressure = pressure,
          .position = model.positions[t],
          .transfer = t};
}

// The key under which a transfer sits in its group's `ready` set. Fields that depend on model
// state are zeroed, so the key stays the same while the schedule advances, and the same call finds
// the entry again for contains() and erase().
RepairReady static_repair_ready(std::size_t t, const RepairModel& model) {
  const std::uint64_t window = model.positions[t] / model.window_size;
  return {.leading_window = window,
          .ready_cycle = 0,
          .window = window,
          .continuing_destinations = 0,
          .near_critical = model.near_critical[t],
          .pressure = 0,
          .position = model.positions[t],
          .transfer = t};
}

// Finds the group's candidate without scoring every ready transfer. It starts from the last entry
// of the ready set and then tries only those transfers that would continue at the next address of
// one of that entry's destinations.
std::optional<RepairReady> RepairGroup::best(const RepairModel& model, bool local) const {
  if (ready.empty()) return std::nullopt;
  const auto keyed = [&](std::size_t t) {
    RepairReady record = repair_ready(t, model);
    // With the leading window zeroed, the ready cycle decides first. A transfer in window 1 ready
    // at 10 then beats one in window 0 ready at 90; in local mode the window comes first and the
    // outcome is reversed.
    if (!local) record.leading_window = 0;
    return record;
  };
  const std::size_t top = ready.rbegin()->transfer;
  RepairReady best = keyed(top);
  for (const auto& destination : model.transfers[top].destinations) {
    const auto& address = model.next_address[destination.tile];
    // The address is empty if the tile has received nothing so far, or if the last write ended
    // beyond the 32-bit range.
    if (!address) continue;
    const auto listed = by_destination.find({destination.tile, *address});
    if (listed == by_destination.end()) continue;
    for (const std::size_t u : listed->second) {
      // Continuing a previous write does not justify leaving the starting entry's window. This
      // holds in broad mode too, because `window` keeps its real value when `leading_window` is
      // zeroed.
      if (model.positions[u] / model.window_size != best.window) continue;
      // `by_destination` lists transfers from the start and is not pruned, so it also contains
      // blocked and already ordered ones; the ready set filters them out.
      if (!ready.contains(static_repair_ready(u, model))) continue;
      const RepairReady candidate = keyed(u);
      if (!repair_less(candidate, best)) best = candidate;
    }
  }
  return best;
}

// The result is used as a divisor, hence the minimum of 1 for an empty problem. 100 transfers give
// windows of 10.
std::uint64_t repair_window_size(std::size_t transfers) {
  return std::max<std::uint64_t>(1, integer_sqrt(transfers));
}

std::uint64_t repair_queue_work_budget(std::size_t transfers) {
  return std::max(min_queue_work, queue_work_per_transfer * std::uint64_t{transfers});
}

// Flags the transfers on or close to the baseline's critical path. Tile numbers in the problem
// must be below its `tile_count`, and the baseline's indexes must already satisfy
// check_baseline(), because they are used here directly.
std::vector<bool> near_critical_transfers(const SchedulingProblem& problem,
                                          const MaterializedSchedule& baseline) {
  const auto transfers = problem.transfers;
  const std::size_t n = transfers.size();
  // The critical path, walked back from the transfer that finishes last (the later index among
  // equal finishes).
  std::vector<bool> critical(n, false);
  std::optional<std::size_t> last;
  for (std::size_t t = 0; t < n; ++t) {
    if (baseline.placements[t] &&
        (!last || baseline.placements[t]->finish >= baseline.placements[*last]->finish)) {
      last = t;
    }
  }
  // The walk ends at a transfer without a placement or predecessor. Testing the mark also ends it
  // if the links ever lead back to a transfer already visited.
  for (auto at = last; at && baseline.placements[*at] && !critical[*at];
       at = baseline.placements[*at]->critical_predecessor) {
    critical[*at] = true;
  }

  // Every tile's transfers in placement order; a transfer within the square root of its list's
  // length of a critical one on some tile is near-critical. Only the path itself spreads flags.
  std::vector<std::vector<std::size_t>> tile_lists(problem.tile_count);
  for (const std::size_t t : baseline.order) {
    const auto& transfer = transfers[t];
    tile_lists[transfer.source].push_back(t);
    if (transfer.partner) tile_lists[*transfer.partner].push_back(t);
    for (const auto& destination : transfer.destinations) {
      tile_lists[destination.tile].push_back(t);
    }
  }
  // Flags go into a copy so that the loop below keeps testing the path alone; writing into
  // `critical` would let each new flag spread further along the list.
  std::vector<bool> flagged = critical;
  for (const auto& list : tile_lists) {
    const std::size_t h = integer_sqrt(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (!critical[list[i]]) continue;
      // With 10 transfers on a tile h is 3, so a critical one at index 1 flags 0 to 4 and one at
      // index 8 flags 5 to 9. The test against h keeps the unsigned subtraction from wrapping
      // below zero.
      for (std::size_t j = i >= h ? i - h : 0; j <= std::min(list.size() - 1, i + h); ++j) {
        flagged[list[j]] = true;
      }
    }
  }
  return flagged;
}

// Builds a new order greedily: it repeatedly takes the best ready transfer from a heap of groups,
// advances a simple model of tile times and releases successors. An empty result means that the
// broad search ran out of budget. The baseline's own order comes back when there is nothing to
// repair or the search cannot produce a complete order.
std::optional<std::vector<std::size_t>> critical_neighborhood_order(
    const SchedulingProblem& problem, const MaterializedSchedule& baseline, bool local) {
  const auto transfers = problem.transfers;
  const std::size_t n = transfers.size();
  check_baseline(n, baseline);
  const auto unchanged = [&] { return baseline.order; };
  if (n <= 1) return unchanged();

  RepairModel model{
      .transfers = transfers,
      .send_free = std::vector<std::uint32_t>(problem.tile_count, 0),
      .receive_free = std::vector<std::uint32_t>(problem.tile_count, 0),
      .next_address = std::vector<std::optional<std::uint32_t>>(problem.tile_count),
      .remaining = problem.endpoint_work,
      .positions = std::vector<std::uint64_t>(n, std::numeric_limits<std::uint64_t>::max()),
      .near_critical = near_critical_transfers(problem, baseline),
      .window_size = repair_window_size(n),
  };
  if (std::ranges::count(model.near_critical, true) < 2) return unchanged();
  // Positions must be filled in before the first static_repair_ready() call, since they are part
  // of the ready-set keys. Transfers absent from the baseline's order keep the maximum and so rank
  // behind placed ones by position.
  for (std::size_t p = 0; p < baseline.order.size(); ++p) model.positions[baseline.order[p]] = p;

  std::vector<std::size_t> unordered(n);
  // Groups are numbered in the order their keys first occur; the map only finds them.
  std::map<EndpointKey, std::size_t> group_numbers;
  std::vector<RepairGroup> groups;
  std::vector<std::size_t> group_of(n);
  for (std::size_t t = 0; t < n; ++t) {
    // Counts the predecessors not yet ordered; a transfer becomes ready when this reaches zero.
    unordered[t] = problem.predecessors[t].size();
    // The size passed as the value is the index the new group is about to get, so emplace_back()
    // must follow whenever a key is inserted. The reference to the group is taken after that,
    // because growing the vector may move its elements.
    const auto [found, inserted] = group_numbers.try_emplace(
        endpoint_key(transfers[t], DestinationOrder::Sorted), groups.size());
    if (inserted) groups.emplace_back();
    group_of[t] = found->second;
    RepairGroup& group = groups[found->second];
    for (const auto& destination : transfers[t].destinations) {
      group.by_destination[{destination.tile, destination.address}].push_back(t);
    }
    if (unordered[t] == 0) group.ready.insert(static_repair_ready(t, model));
  }

  std::priority_queue<HeapEntry, std::vector<HeapEntry>, HeapLess> heap;
  // Each group has at most one entry of its current version in the heap. Groups with nothing ready
  // have none and enter once a predecessor is ordered.
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (const auto best = groups[g].best(model, local)) heap.push({*best, g, 0});
  }
  const std::uint64_t budget = repair_queue_work_budget(n);
  std::uint64_t visits = 0;
  std::vector<std::size_t> order;
  order.reserve(n);
  while (!heap.empty()) {
    const HeapEntry entry = heap.top();
    heap.pop();
    ++visits;
    // Stale and refreshed entries count as visits too, so this bounds the total heap work. Local
    // mode has no such limit.
    if (visits > budget && !local) {
      ZELK_TRACE_DEBUG("broader exchange repair reached its queue-work budget",
                       zelk_support::trace::field("transfers", n),
                       zelk_support::trace::field("visits", visits));
      return std::nullopt;
    }
    RepairGroup& group = groups[entry.group];
    if (entry.version != group.version) continue;
    // Ordering a transfer from another group can change tiles this group shares without touching
    // its version. If a record said ready at 40 but a shared receiver is now taken until 55, the
    // entry goes back with 55 and has to compete again.
    const auto best = group.best(model, local);
    if (!best) continue;
    if (*best != entry.record) {
      heap.push({*best, entry.group, entry.version});
      continue;
    }

    const std::size_t t = entry.record.transfer;
    const PendingTransfer& transfer = transfers[t];
    // Erasing works only because the key ignores the free times, which are changed right below.
    group.ready.erase(static_repair_ready(t, model));
    const std::uint64_t work = transfer_work(transfer);
    // The sum is formed in 64 bits so that exceeding the 32-bit cycle range can be seen. The model
    // gives all endpoints the same end: ready at 40 with 16 units of work frees them at 56. These
    // are estimates for ranking, not the timings a phase builder would commit.
    const std::uint64_t end = std::uint64_t{entry.record.ready_cycle} + work;
    if (end > u32_max) return unchanged();
    const auto end32 = static_cast<std::uint32_t>(end);
    model.send_free[transfer.source] = end32;
    if (transfer.partner) model.send_free[*transfer.partner] = end32;
    if (transfer.words >= (std::uint32_t{1} << 30)) return unchanged();
    const std::uint64_t bytes = 4 * std::uint64_t{transfer.words};
    for (const auto& destination : transfer.destinations) {
      model.receive_free[destination.tile] = end32;
      // The address just past the written words, which a following transfer must match to count as
      // continuing: 8 words at 0x1000 lead to 0x1020. An end beyond 32 bits is stored as empty.
      const std::uint64_t next = destination.address + bytes;
      model.next_address[destination.tile] =
          next <= u32_max ? std::optional(static_cast<std::uint32_t>(next)) : std::nullopt;
    }
    // Remaining work stops at zero instead of wrapping, since a wrapped value would look like
    // enormous pressure.
    const auto lower = [&](std::uint16_t tile) {
      model.remaining[tile] = model.remaining[tile] > work ? model.remaining[tile] - work : 0;
    };
    lower(transfer.source);
    if (transfer.partner) lower(*transfer.partner);
    for (const auto& destination : transfer.destinations) lower(destination.tile);

    order.push_back(t);
    // The transfer's own group is always touched, because it has lost a ready entry; groups of
    // newly released successors join it.
    std::vector<std::size_t> touched{group_of[t]};
    for (const std::size_t s : problem.successors[t]) {
      if (--unordered[s] == 0) {
        groups[group_of[s]].ready.insert(static_repair_ready(s, model));
        touched.push_back(group_of[s]);
      }
    }
    // Several successors may belong to one group. Removing duplicates gives each group a single
    // version step and a single push, where repeats would add entries that are stale at once.
    std::ranges::sort(touched);
    const auto [first, end_unique] = std::ranges::unique(touched);
    touched.erase(first, end_unique);
    for (const std::size_t g : touched) {
      // The version rises before the push, so older entries of the group are discarded when popped
      // and only the new one is live.
      ++groups[g].version;
      if (const auto next_best = groups[g].best(model, local)) {
        heap.push({*next_best, g, groups[g].version});
      }
    }
  }
  ZELK_TRACE_DEBUG("finished exchange repair ordering", zelk_support::trace::field("transfers", n),
                   zelk_support::trace::field("visits", visits),
                   zelk_support::trace::field("local", local));
  // A dependency cycle leaves transfers whose count does not reach zero. The heap then empties
  // early, and the partial order is dropped in favour of the baseline's.
  if (order.size() != n) return unchanged();
  return order;
}

}  // namespace zelk_codegen::exchange::order
