// Repair ordering: a new topological order that replays a schedule's problem on an endpoint
// occupancy model, preferring the transfers on and around the schedule's critical path.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "zelk_codegen/exchange/materialized_schedule.h"
#include "zelk_codegen/exchange/scheduling_problem.h"

namespace zelk_codegen::exchange::order {

/// A new order of every transfer of `problem`, each after its predecessors, replayed from the
/// baseline's critical path and its tile neighbours; the baseline's placement order unchanged when
/// there is nothing to repair. Broad mode (`local` false) gives up with none after
/// max(65536, 8n) heap pops; local mode keeps the baseline's windows in order and always answers.
/// `baseline` must be a schedule of `problem`: one placement slot per transfer, and an order and
/// critical predecessors that name transfers of `problem` only (checked: a crash otherwise).
std::optional<std::vector<std::size_t>> critical_neighborhood_order(
    const SchedulingProblem& problem, const MaterializedSchedule& baseline, bool local);

}  // namespace zelk_codegen::exchange::order
