// What the scheduling strategies work on: the memory-dependency graph of one problem's transfers,
// per-tile endpoint work, the receive configuration and the endpoint lower bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "zelk_codegen/exchange/exchange_lowering_error.h"
#include "zelk_codegen/exchange/pending_transfer.h"

namespace zelk_codegen::exchange {

/// Per tile: how many destination records arrive there, and the receive base address of a tile
/// whose single record comes from a single-destination transfer (0 otherwise).
struct ReceiveConfiguration {
  std::vector<std::size_t> incoming_counts;  ///< tile_count entries
  std::vector<std::uint32_t> receive_bases;  ///< tile_count entries

  friend bool operator==(const ReceiveConfiguration&, const ReceiveConfiguration&) = default;
};

/// Counts the destination records per tile and finds the receive bases. O(destinations).
/// Error: `InvalidDestination` for a destination tile not below `tile_count` (never after
/// `pending_from_problem`).
[[nodiscard]] std::expected<ReceiveConfiguration, ExchangeLoweringError> receive_configuration(
    std::span<const PendingTransfer> transfers, std::uint16_t tile_count);

/// One span of bytes that a transfer reads (its source tile) or writes (a destination tile).
struct TransferAccess {
  std::size_t transfer = 0;  ///< transfer index
  std::uint64_t start = 0;
  std::uint64_t end = 0;  ///< exclusive: start + 4 x words, in 64 bits
  bool write = false;     ///< false for a source read, true for a destination write

  friend bool operator==(const TransferAccess&, const TransferAccess&) = default;
};

/// The state of one elementary segment of a tile's SRAM during the dependency sweep.
struct AccessFrontier {
  std::optional<std::size_t> last_writer;  ///< the latest transfer that wrote the segment
  /// Transfers that read the segment since that write, in sweep order, no two equal neighbours.
  std::vector<std::size_t> readers;
};

/// The transfers of one problem with their memory-dependency graph. Snapshot order is program
/// order: of two transfers that touch a common byte of a tile, at least one writing, the earlier
/// must be placed first. Every edge runs from a lower to a higher index, so the graph is acyclic.
struct SchedulingProblem {
  /// Per transfer, the transfers that must be placed before it: ascending, no repeats.
  std::vector<std::vector<std::size_t>> predecessors;
  /// Per transfer, the transfers that must wait for it: ascending, no repeats.
  std::vector<std::vector<std::size_t>> successors;
  /// Per tile, the summed work of every transfer using the tile as source, partner or destination
  /// (once per destination record).
  std::vector<std::uint64_t> endpoint_work;
  std::span<const PendingTransfer> transfers;  ///< the caller's; must outlive the problem
  std::uint16_t tile_count = 0;

  /// Builds the graph by one sweep over the elementary segments of each tile's accesses: read
  /// after write, write after write and write after read of common bytes give an edge; reads of
  /// common bytes, and spans that only touch, do not; the pair partner has no access. Cost per
  /// tile O(a log a) for a accesses plus the segments each access covers and the edges found.
  /// Every tile of `transfers` must be below `tile_count` (checked: a crash otherwise).
  static SchedulingProblem create(std::span<const PendingTransfer> transfers,
                                  std::uint16_t tile_count);
};

/// The largest per-tile send or receive work (source and partner send, destinations receive),
/// limited to 0xFFFFFFFF: no phase can be shorter in cycles. O(destinations + tile_count).
std::uint32_t endpoint_work_lower_bound(std::span<const PendingTransfer> transfers,
                                        std::uint16_t tile_count);

}  // namespace zelk_codegen::exchange
