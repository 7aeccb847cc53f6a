// Matching waves: an order of point-to-point transfers in waves in which every tile sends at most
// once and receives at most once, each wave a maximum bipartite matching of the ready transfers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zelk_codegen/exchange/materialized_schedule.h"
#include "zelk_codegen/exchange/pending_transfer.h"
#include "zelk_codegen/exchange/scheduling_problem.h"

namespace zelk_codegen::exchange::order {

/// The matching state of one wave, indexed by tile.
struct ReadyMatching {
  /// Per sender tile, its candidate transfers (at most one per receiver), by baseline position.
  std::vector<std::vector<std::size_t>> candidates;
  std::vector<std::optional<std::size_t>> sender_match;      ///< the sender's matched transfer
  std::vector<std::optional<std::uint16_t>> receiver_match;  ///< the receiver's matched sender
  std::vector<std::uint64_t> layers;  ///< breadth-first layer; `unreached` when not reached
  static constexpr std::uint64_t unreached = ~std::uint64_t{0};
};

/// Matches sender tile `sender` along an augmenting path through the next layer, possibly moving
/// other senders to other receivers; true when it matched. A failed sender becomes unreached.
/// Recursion depth at most the number of senders.
bool augment_ready_matching(std::uint16_t sender, std::span<const PendingTransfer> transfers,
                            ReadyMatching& matching);

/// All transfers of a problem of single-destination transfers, in waves that each pair every
/// sender and receiver tile at most once, following the baseline's placement order inside each
/// wave; none when a transfer has no whole payload or a wave would be empty.
std::optional<std::vector<std::size_t>> point_to_point_matching_wave_order(
    const SchedulingProblem& problem, const MaterializedSchedule& baseline);

}  // namespace zelk_codegen::exchange::order
