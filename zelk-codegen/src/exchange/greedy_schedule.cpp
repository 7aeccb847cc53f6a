// The greedy list scheduler and its retry with incremental instruction-alignment validation.
#include "zelk_codegen/exchange/greedy_schedule.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <map>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "exchange/greedy_list_scheduler.h"
#include "exchange/transfer_endpoints.h"
#include "zelk_support/check.h"
#include "zelk_support/trace.h"

namespace zelk_codegen::exchange {

// Both sides are compared key by key, so a later key counts only when all earlier ones tie. With
// equal ready cycles and pressures 300 for `a` and 200 for `b`, the second keys are 200 on the
// left and 300 on the right, so `a` comes first. The transfer index comes last and settles any tie
// between different transfers, which keeps the placement order deterministic.
bool ready_before(const ReadyTransfer& a, const ReadyTransfer& b) {
  // Smaller values come first, so the "larger first" keys are negated by swapping sides.
  return std::tie(a.ready_cycle, b.pressure, b.receivers, b.work, a.source, a.transfer) <
         std::tie(b.ready_cycle, a.pressure, a.receivers, a.work, b.source, b.transfer);
}

bool rekeys_whole_ready_queue(std::size_t size, std::size_t stale) {
  // Small queues are re-keyed top by top.
  constexpr std::size_t largest_queue_keyed_singly = 127;
  // Returning here also keeps `size` above zero for the logarithm below.
  if (size <= largest_queue_keyed_singly) return false;
  // The bit width less one is floor(log2 size). For 128 entries it is 7, so four stale tops give 4
  // x 4 x 7 = 112 and are still re-keyed singly, while the fifth gives 140 and triggers the
  // rebuild.
  const std::uint64_t log2 = std::bit_width(size) - 1;
  // Re-keying k tops one by one costs about k log n heap steps, a whole re-key about n: once the
  // stale tops since the last placement have cost a quarter of a rebuild, rebuild.
  return 4 * std::uint64_t{stale} * log2 >= size;
}

namespace {

// The std heap functions keep the greatest element first; "greatest" here is the first in order.
struct QueueOrder {
  bool operator()(const ReadyTransfer& a, const ReadyTransfer& b) const {
    // The arguments are swapped so that the entry that should leave the queue first counts as the
    // greatest.
    return ready_before(b, a);
  }
};

// A binary heap held in a plain vector, so that `rekey_all` can reach every entry. `top` and `pop`
// need a queue that is not empty.
class ReadyQueue {
 public:
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  const ReadyTransfer& top() const { return entries_.front(); }
  void push(ReadyTransfer entry) {
    entries_.push_back(entry);
    std::ranges::push_heap(entries_, QueueOrder{});
  }
  ReadyTransfer pop() {
    // This moves the first entry to the back and restores the heap over the rest, so the back must
    // be taken off before the next heap call.
    std::ranges::pop_heap(entries_, QueueOrder{});
    const ReadyTransfer entry = entries_.back();
    entries_.pop_back();
    return entry;
  }
  /// Re-keys every entry with `rekey` and restores the order. O(n).
  template <class Rekey>
  void rekey_all(Rekey&& rekey) {
    // Changing keys in place breaks the heap order until `make_heap` has run, so `rekey` must not
    // use the queue itself.
    for (auto& entry : entries_) rekey(entry);
    std::ranges::make_heap(entries_, QueueOrder{});
  }

 private:
  std::vector<ReadyTransfer> entries_;  // a heap under QueueOrder
};

enum class PressureMode : std::uint8_t { PerTile, Endpoint };

// With `refresh`, pressures fall as transfers are placed and queued entries are brought up to
// date. Without it, an entry keeps the pressure it was created with.
struct Priority {
  PressureMode mode = PressureMode::Endpoint;
  bool refresh = true;
};

Priority resolve_priority(std::uint32_t tag, std::span<const PendingTransfer> transfers) {
  const bool any_multicast = std::ranges::any_of(
      transfers, [](const PendingTransfer& t) { return t.destinations.size() >= 2; });
  // When some transfer has two or more destinations, tags 0, 1 and 3 all resolve to refreshed
  // per-tile pressure. Otherwise tag 0 equals tag 4, and tag 1 is per-tile pressure without
  // refresh.
  if (tag == 0) tag = any_multicast ? 1 : 4;
  switch (tag) {
    case 1:
      return {PressureMode::PerTile, any_multicast};
    case 2:
      return {PressureMode::Endpoint, false};
    case 3:
      return {PressureMode::PerTile, true};
    case 4:
      return {PressureMode::Endpoint, true};
    default:
      zelk_support::unreachable("greedy priority tags are 0 to 4");
  }
}

// The state of one greedy run.
class TransferScheduler {
 public:
  TransferScheduler(const SchedulingProblem& problem, std::uint32_t tag)
      : problem_(problem),
        transfers_(problem.transfers),
        priority_(resolve_priority(tag, problem.transfers)) {
    if (priority_.mode == PressureMode::PerTile) {
      // This is a copy, because `run` lowers the counters while the problem stays as the caller
      // gave it.
      pressure_ = problem.endpoint_work;
    } else {
      // Endpoint mode has two counters per tile. Each transfer adds its whole work to every
      // resource it touches, not a share of it.
      pressure_.assign(2 * std::size_t{problem.tile_count}, 0);
      for (const auto& transfer : transfers_) {
        const std::uint64_t work = transfer_work(transfer);
        for_each_resource(transfer, [&](std::size_t r) { pressure_[r] += work; });
      }
    }
  }

  // Places one transfer per successful pass of the main loop. Queue keys are allowed to go stale:
  // the top is recomputed when it is looked at, and it is placed only if its stored key is still
  // current. Placing a transfer then updates pressures and releases those successors whose
  // predecessors are now all placed.
  std::expected<MaterializedSchedule, ExchangeLoweringError> run(
      const zelk_exchange::Topology& topology, const ReceiveConfiguration& receive, bool validate) {
    const std::size_t n = transfers_.size();
    auto schedule = MaterializedSchedule::create(problem_.tile_count, transfers_);
    LastTransferTable last(problem_.tile_count);
    std::vector<std::size_t> unplaced(n);
    std::vector<std::uint32_t> ready(n, 0);
    std::vector<std::optional<std::size_t>> group_of(n);
    for (std::size_t t = 0; t < n; ++t) unplaced[t] = problem_.predecessors[t].size();

    // Initially ready transfers of one endpoint key (destination tiles as listed) wait in their
    // group until their turn. Groups are numbered as their keys first occur.
    std::map<EndpointKey, std::size_t> group_numbers;
    std::vector<ReadyQueue> groups;
    for (std::size_t t = 0; t < n; ++t) {
      if (unplaced[t] != 0) continue;
      // The next free group number is offered to the map. A new key must add its queue right
      // after, so that the number stays a valid index into `groups`.
      const auto [found, inserted] = group_numbers.try_emplace(
          endpoint_key(transfers_[t], DestinationOrder::Listed), groups.size());
      if (inserted) groups.emplace_back();
      group_of[t] = found->second;
      groups[found->second].push(entry(t, 0));
    }
    ReadyQueue main;
    // Only the best member of each group competes in the main queue, which keeps that queue short
    // when many transfers share endpoints. No group is empty here, since each was created together
    // with its first member.
    for (const auto& group : groups) main.push(group.top());

    std::size_t stale = 0;
    while (!main.empty()) {
      // A copy, since the pops and pushes below change the vector that `top` refers into.
      const ReadyTransfer e = main.top();
      const std::size_t t = e.transfer;
      const std::uint32_t estimate = estimate_of(schedule, t, ready[t]);
      const std::uint64_t pressure = priority_.refresh ? pressure_of(t) : e.pressure;
      // Under `refresh` pressures only fall, which moves an entry back in the order. An outdated
      // pressure therefore makes an entry surface too early, where this test catches it, and not
      // too late.
      if (e.ready_cycle != estimate || e.pressure != pressure) {
        ++stale;
        if (rekeys_whole_ready_queue(main.size(), stale)) {
          main.rekey_all([&](ReadyTransfer& entry) {
            entry.ready_cycle = estimate_of(schedule, entry.transfer, ready[entry.transfer]);
            if (priority_.refresh) entry.pressure = pressure_of(entry.transfer);
          });
        } else {
          ReadyTransfer rekeyed = main.pop();
          rekeyed.ready_cycle = estimate;
          rekeyed.pressure = pressure;
          main.push(rekeyed);
        }
        // Nothing is placed between re-keys, so a re-keyed entry stays current until the next
        // placement and the loop cannot circle on the same entries.
        continue;
      }

      main.pop();
      if (group_of[t]) {
        ReadyQueue& group = groups[*group_of[t]];
        // Groups are filled before the loop and popped only here, so the member offered to the
        // main queue is still the top of its group.
        zelk_support::check(group.top().transfer == t, "a group offers its best member");
        group.pop();
        if (!group.empty()) {
          ReadyTransfer next = group.top();
          // The stored key dates from the setup, with cycle 0. Starting from the placed member's
          // cycle brings it closer to the truth, and the check at the top of the loop corrects
          // what is still off.
          next.ready_cycle = e.ready_cycle;
          main.push(next);
        }
      }
      auto finish = schedule.append(topology, transfers_, receive, t, ready[t], validate, last);
      if (!finish) return std::unexpected(std::move(finish).error());
      if (priority_.refresh) {
        const std::uint64_t work = transfer_work(transfers_[t]);
        for_each_resource(transfers_[t], [&](std::size_t r) {
          // The subtraction stops at zero, since an unsigned counter would wrap to a huge
          // pressure: 20 less 30 gives 0.
          pressure_[r] = pressure_[r] > work ? pressure_[r] - work : 0;
        });
      }
      for (const std::size_t s : problem_.successors[t]) {
        // A successor waits for its latest predecessor: finishes at 40 and 55 make it ready at 55.
        ready[s] = std::max(ready[s], *finish);
        // `unplaced` began as the length of the predecessor list, so the successor lists must name
        // each dependency equally often for the count to reach zero exactly once.
        if (--unplaced[s] == 0) main.push(entry(s, ready[s]));
      }
      stale = 0;
    }

    schedule.horizon = schedule.builder.event_cycles();
    // Activities were added in placement order, which need not be the order of their starts.
    sort_activities_by_start(schedule.activities);
    return schedule;
  }

 private:
  // The pressure resources of a transfer: its endpoint resources, or in per-tile mode its tiles
  // in the same order.
  template <class Visit>
  void for_each_resource(const PendingTransfer& transfer, Visit&& visit) const {
    if (priority_.mode == PressureMode::Endpoint) {
      for_each_endpoint_resource(transfer, [&](std::uint32_t r) { visit(std::size_t{r}); });
      return;
    }
    // Here the tile number itself is the resource index, so a tile's sending and receiving work
    // share one counter.
    visit(std::size_t{transfer.source});
    if (transfer.partner) visit(std::size_t{*transfer.partner});
    for (const auto& destination : transfer.destinations) visit(std::size_t{destination.tile});
  }

  std::uint64_t pressure_of(std::size_t t) const {
    std::uint64_t sum = 0;  // wrapping, as the order only compares sums of one vector
    for_each_resource(transfers_[t], [&](std::size_t r) { sum += pressure_[r]; });
    return sum;
  }

  // Takes the latest of the dependency bound, the send side of the source and partner, and the
  // receive side of each destination. With ready 10, source free at 25 and destinations free at 30
  // and 40, the estimate is 40.
  std::uint32_t estimate_of(const MaterializedSchedule& schedule, std::size_t t,
                            std::uint32_t ready) const {
    const auto& transfer = transfers_[t];
    std::uint32_t estimate = std::max(ready, schedule.endpoint_free[transfer.source].send);
    if (transfer.partner) {
      estimate = std::max(estimate, schedule.endpoint_free[*transfer.partner].send);
    }
    for (const auto& destination : transfer.destinations) {
      estimate = std::max(estimate, schedule.endpoint_free[destination.tile].receive);
    }
    return estimate;
  }

  ReadyTransfer entry(std::size_t t, std::uint32_t ready_cycle) const {
    const auto& transfer = transfers_[t];
    return {.pressure = pressure_of(t),
            .transfer = t,
            .ready_cycle = ready_cycle,
            .work = static_cast<std::uint32_t>(transfer_work(transfer)),
            .receivers = static_cast<std::uint16_t>(transfer.destinations.size()),
            .source = transfer.source};
  }

  // The problem must outlive the scheduler, as the span below also views its transfers.
  const SchedulingProblem& problem_;  // the caller's
  std::span<const PendingTransfer> transfers_;
  Priority priority_;
  std::vector<std::uint64_t> pressure_;  // per pressure resource
};

}  // namespace

std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_greedy_schedule_impl(
    const zelk_exchange::Topology& topology, const SchedulingProblem& problem,
    const ReceiveConfiguration& receive, std::uint32_t tag, bool validate) {
  // Each call builds its own scheduler, because a run uses up the pressure counters.
  TransferScheduler scheduler(problem, tag);
  return scheduler.run(topology, receive, validate);
}

// Tries the cheaper way first: schedule without checking offsets, then encode everything at the
// end. Only an alignment failure leads to a second run with `validate` on, which starts from an
// empty schedule and does not repair the first.
std::expected<MaterializedSchedule, ExchangeLoweringError>
materialize_greedy_schedule_with_priority(const zelk_exchange::Topology& topology,
                                          const SchedulingProblem& problem,
                                          const ReceiveConfiguration& receive, std::uint32_t tag) {
  zelk_support::check(tag <= 4, "greedy priority tags are 0 to 4");
  auto schedule = materialize_greedy_schedule_impl(topology, problem, receive, tag, false);
  if (!schedule) return schedule;
  auto encoded = schedule->builder.finish();
  if (encoded) {
    // Kept so that finishing the run, when nothing improves on this schedule, encodes no tile
    // again.
    schedule->checked_programs = std::move(*encoded);
    return schedule;
  }
  // Any other encoding error is returned as it is, without a second run.
  if (!encoded.error().is_schedule(zelk_exchange::schedule_text::sendpicp_alignment)) {
    return std::unexpected(std::move(encoded).error());
  }
  const std::size_t transfers = problem.transfers.size();
  ZELK_TRACE_INFO("retrying exchange schedule with incremental instruction-alignment validation",
                  zelk_support::trace::field("transfers", transfers));
  const auto started = std::chrono::steady_clock::now();
  auto validated = materialize_greedy_schedule_impl(topology, problem, receive, tag, true);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ZELK_TRACE_INFO(
      "finished incremental instruction-alignment validation",
      zelk_support::trace::field("transfers", transfers),
      zelk_support::trace::field(
          "elapsed_ms", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()),
      zelk_support::trace::field("success", validated.has_value()));
  // This result has not been through `finish` here, so `checked_programs` is not filled in on this
  // path.
  return validated;
}

}  // namespace zelk_codegen::exchange
