// Scheduling one snapshot problem: the driver that checks, models and orders it, and the stream
// path that places it in stream waves.
#pragma once

#include <cstdint>
#include <expected>

#include "zelk_codegen/exchange/exchange_lowering_error.h"
#include "zelk_codegen/exchange/materialized_schedule.h"
#include "zelk_codegen/exchange/scheduled_exchange_phase.h"
#include "zelk_codegen/exchange/scheduling_problem.h"
#include "zelk_codegen/exchange/snapshot.h"
#include "zelk_exchange/topology.h"

namespace zelk_codegen::exchange::replay {

/// The choice of strategy: tags 0 to 4 greedy list scheduling under that priority with its
/// improvement searches, 5 stream waves, 6 stream waves with endpoint balancing. Any tag above 4
/// takes the stream path.
struct SchedulePriority {
  std::uint32_t tag = 5;
  std::uint32_t wave = 256;  ///< wave size in words; read only by the stream path

  friend bool operator==(const SchedulePriority&, const SchedulePriority&) = default;
};

/// The stream path: orders the transfers in waves of `wave` words (balanced across endpoints when
/// `balance`) and places that order without per-offset encoding; when the result fails only for
/// SENDPICP alignment, places the same order again with every offset encoded. `wave` is not 0.
/// Errors: those of `materialize_schedule_order` (of the second attempt when there is one,
/// including Exchange wrapping ValidationBudgetExceeded).
[[nodiscard]] std::expected<MaterializedSchedule, ExchangeLoweringError>
materialize_stream_schedule(const zelk_exchange::Topology& topology,
                            const SchedulingProblem& problem, const ReceiveConfiguration& receive,
                            std::uint32_t wave, bool balance);

/// Schedules `problem` on the first `tile_count` q40 tiles under `priority` and returns the
/// encoded phase with the run's statistics. Nothing is shared between calls, so calls may run on
/// several threads at once. Errors, the first failing step's: InvalidSnapshot "tile count {} is
/// outside the Q40 topology" (0 or above 1472); the snapshot checks' errors; InvalidSnapshot
/// "stream wave size must be nonzero" (stream tags only); the greedy scheduler's, the stream
/// path's and phase assembly's errors.
[[nodiscard]] std::expected<ScheduledExchangePhase, ExchangeLoweringError>
schedule_exchange_problem_with_priority(std::uint16_t tile_count,
                                        const ExchangeScheduleProblem& problem,
                                        SchedulePriority priority);

}  // namespace zelk_codegen::exchange::replay
