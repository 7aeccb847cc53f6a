// The keys of the stream-wave order: each transfer's wave, stream and place in its stream, and
// the balancing of one wave's stream chunks by an endpoint-load model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "zelk_codegen/exchange/scheduling_problem.h"

namespace zelk_codegen::exchange::order {

/// A transfer's place in the wave order; smaller first, except that a larger stream total comes
/// first (see `stream_wave_order`).
struct StreamOrderKey {
  std::uint64_t chunk = 0;         ///< the wave in which the transfer starts, in words
  std::uint64_t stream_total = 0;  ///< words of its whole stream; 0 after balancing
  std::uint64_t slot = 0;          ///< its stream's rank, or its balanced slot within the wave
  std::uint64_t position = 0;      ///< its position within its stream

  friend bool operator==(const StreamOrderKey&, const StreamOrderKey&) = default;
};

/// The modelled load of one endpoint resource (2 x tile: send side, 2 x tile + 1: receive side).
struct EndpointLoad {
  std::uint64_t free = 0;       ///< running sum of accepted work: a proxy for time, not cycles
  std::uint64_t remaining = 0;  ///< work of transfers not yet accepted

  friend bool operator==(const EndpointLoad&, const EndpointLoad&) = default;
};

/// One key per transfer, in index order. Transfers with the same (source, partner, destination
/// tiles in their listed order) form a stream; streams are ranked by that key (source ascending,
/// no partner before any partner, destination lists lexicographically). A stream's members are
/// taken by (first destination address, first source address, index), and each starts in wave
/// (words of the members before it) / `wave`. `wave` must not be 0 (checked: a crash otherwise).
/// O(n log n).
std::vector<StreamOrderKey> stream_order_keys(const SchedulingProblem& problem, std::uint32_t wave);

/// Rewrites the stream total (to 0) and the slot of every key: within each wave, stream chunks
/// are accepted greedily, the one whose endpoints are free earliest first, ties to the one with
/// the most remaining endpoint work, then to the lower stream rank. `keys` must come from
/// `stream_order_keys` for `problem`. O(n log n): heap entries made stale by load changes are
/// refreshed only when popped.
void balance_stream_chunks(const SchedulingProblem& problem, std::span<StreamOrderKey> keys);

}  // namespace zelk_codegen::exchange::order
