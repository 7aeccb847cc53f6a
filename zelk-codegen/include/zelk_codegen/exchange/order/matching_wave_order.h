// Matching waves: an order of point-to-point transfers in waves in which every tile sends at most
// once and receives at most once, each wave a maximum bipartite matching of the ready transfers.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "zelk_codegen/exchange/materialized_schedule.h"
#include "zelk_codegen/exchange/scheduling_problem.h"

namespace zelk_codegen::exchange::order {

/// All transfers of a problem of single-destination transfers, in waves that each pair every
/// sender and receiver tile at most once, following the baseline's placement order inside each
/// wave; none when a transfer has no whole payload or a wave would be empty. Every transfer of
/// `problem` must have exactly one destination, and `baseline` must order transfers of `problem`
/// only (checked: a crash otherwise).
std::optional<std::vector<std::size_t>> point_to_point_matching_wave_order(
    const SchedulingProblem& problem, const MaterializedSchedule& baseline);

}  // namespace zelk_codegen::exchange::order
