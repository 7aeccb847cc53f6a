// The order in which the stream path places a problem's transfers: streams advance side by side
// in waves of a fixed number of words, optionally balanced by an endpoint-load model.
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
/// (words of the members before it) / `wave`. `wave` must not be 0. O(n log n).
std::vector<StreamOrderKey> stream_order_keys(const SchedulingProblem& problem, std::uint32_t wave);

/// Rewrites the stream total (to 0) and the slot of every key: within each wave, stream chunks
/// are accepted greedily, the one whose endpoints are free earliest first, ties to the one with
/// the most remaining endpoint work, then to the lower stream rank. `keys` must come from
/// `stream_order_keys` for `problem`. O(n log n): heap entries made stale by load changes are
/// refreshed only when popped.
void balance_stream_chunks(const SchedulingProblem& problem, std::span<StreamOrderKey> keys);

/// Every transfer index once, each after all of its predecessors; among ready transfers the one
/// with the smallest (chunk, larger stream total first, slot, position, index). `wave` must not
/// be 0. With `balance`, the keys pass through `balance_stream_chunks` first. O(n log n + edges).
std::vector<std::size_t> stream_wave_order(const SchedulingProblem& problem, std::uint32_t wave,
                                           bool balance);

}  // namespace zelk_codegen::exchange::order
