// Shortening a greedy schedule: a matching-wave order for point-to-point problems, then repeated
// critical-neighbourhood repairs, each kept only when it strictly lowers the horizon.
#pragma once

#include "zelk_codegen/exchange/materialized_schedule.h"
#include "zelk_codegen/exchange/phase_assembly.h"
#include "zelk_codegen/exchange/scheduling_problem.h"
#include "zelk_exchange/topology.h"

namespace zelk_codegen::exchange {

/// Whether the matching-wave order is tried: at least 2 transfers, each with one destination, and
/// no tile sending or receiving more than 2 x ceil(n / m) of the n transfers, m being the smaller
/// of the numbers of tiles that send and that receive (at least 1). O(n + tiles).
bool matching_waves_worth_trying(const SchedulingProblem& problem);

/// Improves the greedy schedule (taken over) and returns the best schedule found as a run:
/// "full-duplex" when nothing was kept, "matching-waves" when the matching-wave schedule was kept
/// and no repair improved on it, "critical-neighborhood" after at least one kept repair. Fails
/// never: a candidate that does not materialise is dropped. Each attempt costs one full
/// materialisation.
ExchangeRun improve_pending_schedule(const zelk_exchange::Topology& topology,
                                     const SchedulingProblem& problem,
                                     const ReceiveConfiguration& receive,
                                     MaterializedSchedule greedy);

}  // namespace zelk_codegen::exchange
