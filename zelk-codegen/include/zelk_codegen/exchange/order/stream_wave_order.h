// The order in which the stream path places a problem's transfers: streams advance side by side
// in waves of a fixed number of words, optionally balanced by an endpoint-load model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zelk_codegen/exchange/scheduling_problem.h"

namespace zelk_codegen::exchange::order {

/// Every transfer index once, each after all of its predecessors. Transfers with the same
/// (source, partner, destination tiles in their listed order) form a stream, ranked by that key; a
/// stream's members, taken by (first destination address, first source address, index), each
/// start in wave (words of the members before it) / `wave`. Among ready transfers the one of the
/// earliest wave goes first, then the one of the larger stream, the lower stream rank, the earlier
/// place in its stream and the lower index. With `balance`, the streams of each wave are ranked by
/// an endpoint-load model instead of size and rank: the one whose endpoints are free earliest
/// first, ties to the one with the most remaining endpoint work, then to the lower stream rank.
/// `wave` must not be 0 (checked: a crash otherwise). O(n log n + edges).
std::vector<std::size_t> stream_wave_order(const SchedulingProblem& problem, std::uint32_t wave,
                                           bool balance);

}  // namespace zelk_codegen::exchange::order
