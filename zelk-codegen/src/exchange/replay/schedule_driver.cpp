// The per-problem scheduling driver and its stream path.
#include "zelk_codegen/exchange/replay/schedule_driver.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "zelk_codegen/exchange/greedy_schedule.h"
#include "zelk_codegen/exchange/order/stream_wave_order.h"
#include "zelk_codegen/exchange/pending_transfer.h"
#include "zelk_codegen/exchange/phase_assembly.h"
#include "zelk_codegen/exchange/schedule_improvement.h"

namespace zelk_codegen::exchange::replay {
namespace {

// Priority tags up to this one select the greedy list scheduler.
constexpr std::uint32_t last_greedy_tag = 4;
// Tags above last_greedy_tag all take the stream path and only this one turns balancing on, so
// tags 5 and 7 both run unbalanced streams.
constexpr std::uint32_t balanced_stream_tag = 6;

// An error that carries no exchange error gives false, so materialize_stream_schedule hands it on
// without a second attempt.
bool fails_only_for_alignment(const ExchangeLoweringError& error) {
  const auto* exchange = error.exchange_error();
  return exchange != nullptr &&
         exchange->is_schedule(zelk_exchange::schedule_text::sendpicp_alignment);
}

// The tag only chooses the starting schedule. The improvement step replaces it solely by schedules
// with a smaller horizon, so the result is never longer than the greedy one. A greedy failure is
// returned as it is, with no fallback to streams.
std::expected<ExchangeRun, ExchangeLoweringError> greedy_run(
    const zelk_exchange::Topology& topology, const SchedulingProblem& problem,
    const ReceiveConfiguration& receive, std::uint32_t tag) {
  auto greedy = materialize_greedy_schedule_with_priority(topology, problem, receive, tag);
  if (!greedy) return std::unexpected(std::move(greedy).error());
  return improve_pending_schedule(topology, problem, receive, std::move(*greedy));
}

std::expected<ExchangeRun, ExchangeLoweringError> stream_run(
    const zelk_exchange::Topology& topology, const SchedulingProblem& problem,
    const ReceiveConfiguration& receive, SchedulePriority priority) {
  // Only the stream path reads the wave size, so a zero wave is accepted together with a greedy
  // tag and rejected here.
  if (priority.wave == 0) {
    return std::unexpected(
        ExchangeLoweringError::invalid_snapshot("stream wave size must be nonzero"));
  }
  auto schedule = materialize_stream_schedule(topology, problem, receive, priority.wave,
                                              priority.tag == balanced_stream_tag);
  if (!schedule) return std::unexpected(std::move(schedule).error());
  // Taken before the schedule is moved, because the initializers below run in order and the move
  // comes first. No repair follows on this path, so it is also the final horizon.
  const std::uint32_t initial_horizon = schedule->horizon;
  return ExchangeRun{
      .schedule = std::move(*schedule),
      .strategy = "compact-streams",
      .repairs = 0,
      .initial_horizon = initial_horizon,
      .lower_bound = endpoint_work_lower_bound(problem.transfers, problem.tile_count),
  };
}

}  // namespace

std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_stream_schedule(
    const zelk_exchange::Topology& topology, const SchedulingProblem& problem,
    const ReceiveConfiguration& receive, std::uint32_t wave, bool balance) {
  // Computed once and used for both attempts, so the second differs from the first only in its
  // validate flag.
  const std::vector<std::size_t> order = order::stream_wave_order(problem, wave, balance);
  auto schedule = materialize_schedule_order(topology, problem, receive, order, false);
  // Without per-offset encoding an offset may break the alignment rule; placing the same order
  // with every candidate offset encoded moves such transfers a cycle on instead.
  if (!schedule && fails_only_for_alignment(schedule.error())) {
    // This starts again from an empty schedule, so nothing of the failed attempt remains. Its
    // result replaces the first one, and if it fails too, its error is the one reported.
    schedule = materialize_schedule_order(topology, problem, receive, order, true);
  }
  return schedule;
}

std::expected<ScheduledExchangePhase, ExchangeLoweringError>
schedule_exchange_problem_with_priority(std::uint16_t tile_count,
                                        const ExchangeScheduleProblem& problem,
                                        SchedulePriority priority) {
  const auto q40 = zelk_exchange::Topology::q40().table();
  // The upper limit also keeps the iterator range below inside the table.
  if (tile_count == 0 || tile_count > q40.size()) {
    return std::unexpected(ExchangeLoweringError::invalid_snapshot(
        fmt::format("tile count {} is outside the Q40 topology", tile_count)));
  }
  // The run's topology is a prefix of the full table: a tile count of 100 keeps entries 0 to 99 at
  // their positions. Tile numbers therefore mean the same here as in the partner lookup of
  // pending_from_problem, which uses the full table.
  auto topology = zelk_exchange::Topology::create(
      std::vector<std::uint16_t>(q40.begin(), q40.begin() + tile_count));
  if (!topology) return std::unexpected(std::move(topology).error());
  auto pending = pending_from_problem(problem, tile_count);
  if (!pending) return std::unexpected(std::move(pending).error());
  auto configuration = receive_configuration(*pending, tile_count);
  if (!configuration) return std::unexpected(std::move(configuration).error());
  // The model views the pending transfers through a span and does not copy them, so `pending` must
  // stay alive and unchanged until the run is built. Its tile numbers were checked above, which
  // the range checks inside create rely on.
  const SchedulingProblem model = SchedulingProblem::create(*pending, tile_count);

  auto run = priority.tag <= last_greedy_tag
                 ? greedy_run(*topology, model, *configuration, priority.tag)
                 : stream_run(*topology, model, *configuration, priority);
  if (!run) return std::unexpected(std::move(run).error());
  // The bases are moved out only now because the run reads the configuration by reference.
  return finish_exchange_run(tile_count, problem.phase, std::move(configuration->receive_bases),
                             std::move(*run));
}

}  // namespace zelk_codegen::exchange::replay
