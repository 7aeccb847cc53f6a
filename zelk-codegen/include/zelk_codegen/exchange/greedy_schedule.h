// Greedy list scheduling: the ready transfer that can start earliest goes next, the one whose
// endpoints carry the most outstanding work first among equals.
#pragma once

#include <cstdint>
#include <expected>

#include "zelk_codegen/exchange/exchange_lowering_error.h"
#include "zelk_codegen/exchange/materialized_schedule.h"
#include "zelk_codegen/exchange/scheduling_problem.h"
#include "zelk_exchange/topology.h"

namespace zelk_codegen::exchange {

/// The list scheduler under priority `tag` without per-offset encoding; when the result does not
/// encode for SENDPICP alignment only, the scheduler runs once more with every offset encoded and
/// that run's result is returned. `tag` is 0 to 4 (checked: a crash otherwise): which pressure
/// resources, per tile or per endpoint side, and whether pressures fall as transfers are placed.
/// Returns the schedule with its horizon set and its activities sorted. Errors: those of
/// `MaterializedSchedule::append`, and Exchange wrapping any other encoding failure.
[[nodiscard]] std::expected<MaterializedSchedule, ExchangeLoweringError>
materialize_greedy_schedule_with_priority(const zelk_exchange::Topology& topology,
                                          const SchedulingProblem& problem,
                                          const ReceiveConfiguration& receive, std::uint32_t tag);

}  // namespace zelk_codegen::exchange
