// The matching of one wave of the matching-wave order: candidate transfers per sender tile and
// the augmenting-path step that matches them to receiver tiles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zelk_codegen/exchange/pending_transfer.h"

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

}  // namespace zelk_codegen::exchange::order
