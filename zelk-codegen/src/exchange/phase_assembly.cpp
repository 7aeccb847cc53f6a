// Placing a transfer order and encoding a finished run into its phase.
#include "zelk_codegen/exchange/phase_assembly.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "zelk_support/check.h"

namespace zelk_codegen::exchange {

// Places the transfers one at a time in the given order and hands each one the latest finish of
// its predecessors. The order must name every transfer once, predecessors first: equal length
// together with the range and repeat test in the loop proves it a permutation without a separate
// pass. The first failure ends the work and the partly built schedule is dropped.
std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_schedule_order(
    const zelk_exchange::Topology& topology, const SchedulingProblem& problem,
    const ReceiveConfiguration& receive, std::span<const std::size_t> order, bool validate) {
  const auto transfers = problem.transfers;
  if (order.size() != transfers.size()) {
    return std::unexpected(ExchangeLoweringError::overflow());
  }
  auto schedule = MaterializedSchedule::create(problem.tile_count, transfers);
  LastTransferTable last(problem.tile_count);
  std::vector<bool> placed(transfers.size(), false);
  std::vector<std::uint32_t> finish(transfers.size(), 0);
  const auto not_topological = [] {
    return ExchangeLoweringError::invariant("exchange order is not a topological permutation");
  };
  for (const std::size_t t : order) {
    if (t >= transfers.size() || placed[t]) return std::unexpected(not_topological());
    // Predecessors that finish at cycles 40 and 55 give ready = 55; a transfer without
    // predecessors keeps 0.
    std::uint32_t ready = 0;
    for (const std::size_t predecessor : problem.predecessors[t]) {
      if (!placed[predecessor]) return std::unexpected(not_topological());
      ready = std::max(ready, finish[predecessor]);
    }
    auto finished = schedule.append(topology, transfers, receive, t, ready, validate, last);
    if (!finished) return std::unexpected(std::move(finished).error());
    placed[t] = true;
    finish[t] = *finished;
  }
  // Read from the builder before finish(), so that finish_exchange_run can compare it with the
  // horizon that the encoded programs report.
  schedule.horizon = schedule.builder.event_cycles();
  sort_activities_by_start(schedule.activities);
  auto programs = schedule.builder.finish();
  if (!programs) return std::unexpected(std::move(programs).error());
  schedule.checked_programs = std::move(*programs);
  return schedule;
}

std::expected<ScheduledExchangePhase, ExchangeLoweringError> finish_exchange_run(
    std::uint16_t tile_count, std::uint32_t phase, std::vector<std::uint32_t> receive_bases,
    ExchangeRun run) {
  // A schedule from materialize_schedule_order already carries its programs, which are moved out
  // here; one without them has its builder finished now. Both cases share the error path below.
  auto finished = run.schedule.checked_programs
                      ? std::expected<zelk_exchange::PhasePrograms, zelk_exchange::ExchangeError>(
                            std::move(*run.schedule.checked_programs))
                      : run.schedule.builder.finish();
  if (!finished) return std::unexpected(std::move(finished).error());
  if (finished->horizon != run.schedule.horizon) {
    return std::unexpected(ExchangeLoweringError::invariant(
        fmt::format("phase {} row horizon {} differs from scheduled horizon {}", phase,
                    finished->horizon, run.schedule.horizon)));
  }
  // The vectors checked here are stored side by side and read by tile number, so a wrong length
  // would pair one tile's program with another tile's base or activities.
  zelk_support::check(
      finished->programs.size() == tile_count && finished->horizons.size() == tile_count &&
          receive_bases.size() == tile_count && run.schedule.activities.size() == tile_count,
      "a finished run has one entry per tile");
  PhysicalExchangePhase physical;
  physical.active.reserve(tile_count);
  for (auto& program : finished->programs) {
    // Each tile adds one flag and one program, idle or not, so positions stay tile numbers: with
    // tile 1 of 3 idle, the flags are true, false, true and there are still 3 programs.
    physical.active.push_back(program.has_value());
    if (program) {
      physical.programs.push_back(std::move(*program));
    } else {
      // An idle entry, without making a copy of the idle program to compare and drop.
      physical.programs.resize(physical.programs.size() + 1);
    }
  }
  physical.incoming_bases = std::move(receive_bases);
  physical.tile_horizons = std::move(finished->horizons);
  physical.activities = std::move(run.schedule.activities);
  // Default entries only, to keep these two vectors at one entry per tile like the rest.
  physical.repeat_patches.resize(tile_count);
  physical.outgoing_bases.resize(tile_count);
  physical.phase = phase;
  physical.horizon = run.schedule.horizon;
  return ScheduledExchangePhase{
      .physical = std::move(physical),
      .repairs = run.repairs,
      .initial_horizon = run.initial_horizon,
      .lower_bound = run.lower_bound,
      .reused = run.strategy == "reused",
  };
}

}  // namespace zelk_codegen::exchange
