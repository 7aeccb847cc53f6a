// Placing one transfer into a phase under construction: route, rows, offset search, commit and
// the scheduler's bookkeeping.
#include "zelk_codegen/exchange/materialized_schedule.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "zelk_exchange/exchange_words.h"
#include "zelk_exchange/row_timing.h"
#include "zelk_support/check.h"

namespace zelk_codegen::exchange {
namespace {

using zelk_exchange::ExchangeError;

// The validation budget never falls below this, so that small phases do not run out.
constexpr std::uint64_t min_validation_budget = 0x20000000;
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// The overflow test divides instead of multiplying, so the check itself cannot wrap; a zero `a`
// skips the division. With a = 2^33 and b = 2^31, u64_max / a is 2^31 - 1, which is below b, so
// the result is u64_max rather than a wrapped 0.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > u64_max / a) return u64_max;
  return a * b;
}
// u64_max - b cannot underflow, which is why the comparison is written this way round instead of
// testing a + b.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > u64_max - b ? u64_max : a + b;
}

// The encoding work that validating searches may spend grows with the product of a tile's send
// and receive records.
std::uint64_t validation_budget(std::uint16_t tile_count,
                                std::span<const PendingTransfer> transfers) {
  // Both tables are indexed by tile numbers taken straight from the transfers, so each source and
  // destination tile must be below `tile_count`. A paired transfer counts as one send at its
  // source; its partner tile is not counted.
  std::vector<std::uint64_t> sends(tile_count, 0);
  std::vector<std::uint64_t> receives(tile_count, 0);
  for (const auto& transfer : transfers) {
    ++sends[transfer.source];
    for (const auto& destination : transfer.destinations) ++receives[destination.tile];
  }
  std::uint64_t estimate = 0;
  for (std::size_t tile = 0; tile < tile_count; ++tile) {
    const std::uint64_t s = sends[tile];
    const std::uint64_t r = receives[tile];
    // Each tile adds (s + r) * (s + 3r + 1). A tile with 2 sends and 3 receives adds 5 * 12 = 60.
    // Saturation matters because a wrapped sum would turn a huge phase into a tiny budget.
    estimate = saturating_add(
        estimate,
        saturating_mul(s + r, saturating_add(saturating_add(s, saturating_mul(3, r)), 1)));
  }
  // From 2^62 upwards, multiplying by 4 would wrap, so such estimates become an unlimited budget.
  // At the other end, an estimate of 60 gives 240 and is raised to the floor.
  const std::uint64_t budget = estimate >= (std::uint64_t{1} << 62) ? u64_max : 4 * estimate;
  return std::max(budget, min_validation_budget);
}

// Only the first span has to be sorted, since it is the one searched by bisection; the second is
// walked in any order. If either is empty the answer is false.
bool shares_element(std::span<const ExchangeMemoryElement> sorted_elements,
                    std::span<const ExchangeMemoryElement> elements) {
  return std::ranges::any_of(elements, [&](const ExchangeMemoryElement& element) {
    return std::ranges::binary_search(sorted_elements, element);
  });
}

}  // namespace

// The placement slots are numbered like `transfers`, so later append() calls must pass the same
// list in the same order. Each slot stays empty until its transfer is committed.
MaterializedSchedule MaterializedSchedule::create(std::uint16_t tile_count,
                                                  std::span<const PendingTransfer> transfers) {
  MaterializedSchedule schedule{
      .builder = zelk_exchange::PhaseProgramBuilder::create(tile_count)
                     .with_validation_budget(validation_budget(tile_count, transfers)),
      .endpoint_free = std::vector<EndpointFree>(tile_count),
      .memory = std::vector<TileMemorySchedule>(tile_count),
      .activities = std::vector<std::vector<ExchangeActivity>>(tile_count),
      .order = {},
      .placements = std::vector<std::optional<TransferPlacement>>(transfers.size()),
      .horizon = 0,
      .checked_programs = std::nullopt,
  };
  schedule.order.reserve(transfers.size());
  return schedule;
}

// Places transfer `t` no earlier than `ready` and returns the cycle at which it finishes. The work
// runs in a fixed order: checks, route, row patching, offset search, commit, then bookkeeping. An
// error returned before the commit leaves the memory histories, activities, endpoint times,
// `last`, `order` and `placements` as they were.
std::expected<std::uint32_t, ExchangeLoweringError> MaterializedSchedule::append(
    const zelk_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
    const ReceiveConfiguration& receive, std::size_t t, std::uint32_t ready, bool validate,
    LastTransferTable& last) {
  zelk_support::check(t < transfers.size(), "placed transfer is in the problem");
  // A stored result describes the schedule without this transfer. It is dropped before anything
  // can fail, so even a rejected append clears it.
  checked_programs.reset();
  const PendingTransfer& transfer = transfers[t];
  const std::uint16_t s = transfer.source;
  const std::optional<std::uint16_t> partner = transfer.partner;
  zelk_exchange::TransferRequest request;
  request.source = s;
  request.receivers.reserve(transfer.destinations.size());
  for (const auto& destination : transfer.destinations) {
    request.receivers.push_back(destination.tile);
  }
  // Receiver i is destination i from here on. The rows, the committed timing, the memory records
  // and the activities are all matched by this index, so the receivers must not be reordered or
  // deduplicated.
  const std::vector<std::uint16_t>& tiles = request.receivers;

  // The critical endpoint is the one freed last; it only feeds the placement record.
  std::uint16_t best_tile = s;
  std::uint32_t best_free = endpoint_free[s].send;
  const auto consider = [&](std::uint16_t tile, std::uint32_t free) {
    // Among endpoints freed at the same cycle the lowest tile number wins, which makes the result
    // independent of the order in which they are considered. If source 5 and receiver 3 are both
    // free at 40, tile 3 is chosen.
    if (free > best_free || (free == best_free && tile <= best_tile)) {
      best_tile = tile;
      best_free = free;
    }
  };
  if (partner) consider(*partner, endpoint_free[*partner].send);
  for (const std::uint16_t tile : tiles) consider(tile, endpoint_free[tile].receive);
  // When `ready` lies beyond every endpoint's free time, no endpoint is what holds the transfer
  // back, and the source is recorded by convention.
  const std::uint16_t critical_tile = ready > best_free ? s : best_tile;
  // A tile can be both source and receiver in a multicast. Its send side then decides which
  // predecessor is looked up, even if its receive side was the one freed last.
  const bool critical_send = critical_tile == s || (partner && critical_tile == *partner);
  // This must be read before the bookkeeping at the end overwrites `last` with `t`; otherwise the
  // transfer could name itself as its predecessor. It is empty when that endpoint has not been
  // used yet.
  const std::optional<std::size_t> critical_predecessor =
      critical_send ? last[critical_tile].send : last[critical_tile].receive;

  if (transfer.source_elements.empty() || transfer.words == 0) {
    return std::unexpected(ExchangeLoweringError::unaligned_payload());
  }
  const auto loopback = [] {
    return ExchangeLoweringError::invariant(
        "multicast loopback requires separate source and destination memory elements");
  };
  // A transfer whose sole destination is its own source is refused whatever its addresses. With
  // several destinations the source may be among them, provided that the elements it reads and
  // those it writes are disjoint.
  if (tiles.size() == 1 && tiles[0] == s) return std::unexpected(loopback());
  if (tiles.size() >= 2) {
    for (const auto& [tile, address] : transfer.destinations) {
      if (tile == s &&
          shares_element(transfer.source_elements, span_elements(address, transfer.words))) {
        return std::unexpected(loopback());
      }
    }
  }
  const bool paired = transfer.width == ExchangeItemWidth::Paired64;
  if (paired && transfer.words % 2 != 0) {
    return std::unexpected(ExchangeLoweringError::unaligned_payload());
  }
  // A paired transfer moves two words per unit of work, so 6 words become 3 units; the evenness
  // check above keeps this division exact. Routing uses `work`, while memory spans and activity
  // records keep counting words.
  const std::uint32_t work = paired ? transfer.words / 2 : transfer.words;
  request.work = work;

  // Route and rows.
  zelk_exchange::MulticastPlan plan;
  // Records which route was taken, because it decides below whether receiver addresses are patched
  // into the rows. The point-to-point route needs an unpaired transfer with one receiver that has
  // a single incoming transfer, landing exactly on its receive base. Everything else unpaired goes
  // through multicast.
  bool point_to_point = false;
  if (paired) {
    auto pair = topology.paired_logical(s);
    if (!pair) return std::unexpected(std::move(pair).error());
    request.extra_tiles.push_back(*pair);
    auto built = topology.paired_multicast(s, tiles, work);
    if (!built) return std::unexpected(std::move(built).error());
    plan = std::move(*built);
  } else if (tiles.size() == 1 && receive.incoming_counts[tiles[0]] == 1 &&
             receive.receive_bases[tiles[0]] == transfer.destinations[0].address) {
    auto built = topology.point_to_point(s, tiles[0], transfer.words);
    if (!built) return std::unexpected(std::move(built).error());
    if (s >= topology.tile_count()) return std::unexpected(ExchangeError::tile(s));
    auto receiver_row = zelk_exchange::finalize_point_receiver(built->second, topology.physical(s));
    if (!receiver_row) return std::unexpected(std::move(receiver_row).error());
    plan.sender_row = built->first;
    plan.receiver_rows.push_back(*receiver_row);
    point_to_point = true;
  } else {
    auto built = topology.multicast(s, tiles, work, 0);
    if (!built) return std::unexpected(std::move(built).error());
    plan = std::move(*built);
  }
  auto sender_patched =
      zelk_exchange::patch_sender_address(plan.sender_row, transfer.source_addresses.front());
  if (!sender_patched) return std::unexpected(std::move(sender_patched).error());
  // Point-to-point receiver rows keep pointer 0: their destination is the tile's receive base.
  if (!point_to_point) {
    // The smaller of the two counts bounds the loop, so neither the destinations nor the plan's
    // rows are indexed past their end.
    const std::size_t rows = std::min(transfer.destinations.size(), plan.receiver_rows.size());
    for (std::size_t i = 0; i < rows; ++i) {
      auto receiver_patched = zelk_exchange::patch_receiver_address(
          plan.receiver_rows[i], transfer.destinations[i].address);
      if (!receiver_patched) return std::unexpected(std::move(receiver_patched).error());
    }
  }
  // The plan is given up here and the request carries only the prepared form, so both address
  // patches have to be done by this point.
  auto prepared = std::move(plan).prepare();
  if (!prepared) return std::unexpected(std::move(prepared).error());
  request.prepared = std::move(*prepared);

  // The earliest offset that both the builder and the SRAM histories accept: each hazard shift
  // is only a candidate, so the builder is asked again from it until nothing moves.
  std::uint32_t minimum = ready;
  zelk_exchange::PhaseProgramBuilder::TimedOffset found;
  // `found` is replaced in each round, so on leaving the loop its offset and timing belong
  // together and can be committed as a pair.
  for (;;) {
    auto timed = builder.earliest_timed_transfer_offset(request, minimum, validate);
    if (!timed) return std::unexpected(std::move(timed).error());
    found = std::move(*timed);
    auto candidate = memory_safe_transfer_offset(memory, transfer, found.timing, found.offset);
    if (!candidate) return std::unexpected(std::move(candidate).error());
    // The builder accepted the offset it found and would find it again from there (an identical
    // validating request is staged), so an offset the histories leave alone is final.
    if (*candidate == minimum || *candidate == found.offset) break;
    // Suppose `ready` is 100, the builder finds 104 and the memory histories ask for 110. The
    // builder is then asked again from 110, since its own constraints may not hold there. If it
    // answers 110 and the histories agree, the search ends.
    minimum = *candidate;
  }

  auto committed = builder.append_timed_transfer_at(request, found.offset, std::move(found.timing));
  if (!committed) return std::unexpected(std::move(committed).error());
  const zelk_exchange::PhaseTransferTiming& timing = *committed;
  // The finish is the latest of the send end and the data ends: a send end of 50 with data ends of
  // 62 and 58 gives 62. The sender's and receivers' window ends do not count towards it.
  std::uint32_t finish = timing.send_end;
  for (const std::uint32_t end : timing.data_end) finish = std::max(finish, end);
  // The loops below index these three arrays by receiver, so their sizes are verified once here.
  zelk_support::check(timing.window_start.size() == tiles.size() &&
                          timing.data_end.size() == tiles.size() &&
                          timing.window_end.size() == tiles.size(),
                      "a committed transfer is timed once per receiver");

  // These intervals are what memory_safe_transfer_offset() consults for later transfers. Reads are
  // held until `sender_end` and writes for the whole receive window, not merely until the data
  // ends. A partner tile gets no memory record.
  memory[s].reads.record(transfer.source_elements, timing.send_start, timing.sender_end);
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    memory[tiles[i]].writes.record(span_elements(transfer.destinations[i].address, transfer.words),
                                   timing.window_start[i], timing.window_end[i]);
  }

  if (t > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(ExchangeLoweringError::overflow());
  }
  const auto index = static_cast<std::uint32_t>(t);
  const auto receivers = static_cast<std::uint16_t>(tiles.size());
  const auto width = static_cast<std::uint8_t>(paired ? 1 : 0);
  const std::uint32_t first_source = transfer.source_addresses.front();
  activities[s].push_back({index, timing.send_start, timing.send_end, timing.sender_end,
                           first_source, transfer.words, receivers, ExchangeActivityKind::Send,
                           width});
  if (partner) {
    // The partner is busy right up to `sender_end`, so both of its end fields hold that cycle,
    // whereas the source's record keeps `send_end` separate.
    activities[*partner].push_back({index, timing.send_start, timing.sender_end, timing.sender_end,
                                    first_source, transfer.words, receivers,
                                    ExchangeActivityKind::PartnerBusy, width});
  }
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    activities[tiles[i]].push_back({index, timing.window_start[i], timing.data_end[i],
                                    timing.window_end[i], transfer.destinations[i].address,
                                    transfer.words, receivers, ExchangeActivityKind::Receive,
                                    width});
  }

  // Endpoint times differ from the memory intervals: the source can send again from `send_end` and
  // a receiver can receive again from `data_end`, but a partner is released only at `sender_end`.
  endpoint_free[s].send = timing.send_end;
  if (partner) {
    endpoint_free[*partner].send = timing.sender_end;
    last[*partner].send = t;
  }
  for (std::size_t i = 0; i < tiles.size(); ++i)
    endpoint_free[tiles[i]].receive = timing.data_end[i];
  last[s].send = t;
  for (const std::uint16_t tile : tiles) last[tile].receive = t;

  order.push_back(t);
  // The predecessor and critical tile stored here were worked out from the state before this
  // transfer. critical_neighborhood_order() later follows these predecessor links back from the
  // last finish.
  placements[t] = TransferPlacement{critical_predecessor, timing.send_start, finish, critical_tile};
  return finish;
}

}  // namespace zelk_codegen::exchange
