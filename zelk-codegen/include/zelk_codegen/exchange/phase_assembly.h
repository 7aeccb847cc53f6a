// From a transfer order to a finished exchange phase: placing the order, and encoding a finished
// run into the phase with the run's statistics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "zelk_codegen/exchange/exchange_lowering_error.h"
#include "zelk_codegen/exchange/materialized_schedule.h"
#include "zelk_codegen/exchange/scheduled_exchange_phase.h"
#include "zelk_codegen/exchange/scheduling_problem.h"
#include "zelk_exchange/topology.h"

namespace zelk_codegen::exchange {

/// What a scheduling strategy hands to phase assembly.
struct ExchangeRun {
  MaterializedSchedule schedule;  ///< the schedule that will be encoded
  /// "compact-streams" for the stream path; "full-duplex", "matching-waves" or
  /// "critical-neighborhood" for the greedy path. A string constant of the program.
  std::string_view strategy;
  std::uint64_t repairs = 0;          ///< improving repairs applied
  std::uint32_t initial_horizon = 0;  ///< horizon of the first schedule built for the problem
  std::uint32_t lower_bound = 0;      ///< endpoint-work lower bound of the problem
};

/// Places the problem's transfers in `order` (each no earlier than the latest finish of its
/// predecessors), sets the horizon, sorts every tile's activities stably by start and checks that
/// every tile encodes. Errors: Overflow when `order` is not one entry per transfer; Invariant
/// "exchange order is not a topological permutation" for an index out of range, repeated or before
/// one of its predecessors; the errors of `MaterializedSchedule::append`; Exchange wrapping the
/// encoder's error.
[[nodiscard]] std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_schedule_order(
    const zelk_exchange::Topology& topology, const SchedulingProblem& problem,
    const ReceiveConfiguration& receive, std::span<const std::size_t> order, bool validate);

/// Encodes every tile of the run's schedule into a phase: idle tiles get the end word alone,
/// every tile its receive base, horizon and (moved) activities, no repeat patches and no outgoing
/// base. Errors: Exchange wrapping the encoder's error; Invariant "phase {} row horizon {} differs
/// from scheduled horizon {}".
[[nodiscard]] std::expected<ScheduledExchangePhase, ExchangeLoweringError> finish_exchange_run(
    std::uint16_t tile_count, std::uint32_t phase, std::vector<std::uint32_t> receive_bases,
    ExchangeRun run);

}  // namespace zelk_codegen::exchange
