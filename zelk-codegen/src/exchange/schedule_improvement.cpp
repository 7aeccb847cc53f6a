// The improvement searches of the greedy path.
#include "zelk_codegen/exchange/schedule_improvement.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "zelk_codegen/exchange/order/critical_neighborhood_order.h"
#include "zelk_codegen/exchange/order/matching_wave_order.h"
#include "zelk_support/check.h"

namespace zelk_codegen::exchange {

// Matching waves pay off only when no tile carries much more than its share of the waves: the
// busiest tile may hold at most twice the number of waves a perfect matching would need.
bool matching_waves_worth_trying(const SchedulingProblem& problem) {
  const auto transfers = problem.transfers;
  // A single transfer leaves nothing to reorder. Past this point there is at least one transfer
  // and so at least one tile, which the maximum over the counts below needs.
  if (transfers.size() < 2) return false;
  if (!std::ranges::all_of(transfers,
                           [](const PendingTransfer& t) { return t.destinations.size() == 1; })) {
    return false;
  }
  std::vector<std::size_t> sends(problem.tile_count, 0);
  std::vector<std::size_t> receives(problem.tile_count, 0);
  for (const auto& transfer : transfers) {
    ++sends[transfer.source];
    ++receives[transfer.destinations.front().tile];
  }
  const auto busy = [](const std::vector<std::size_t>& counts) {
    return static_cast<std::size_t>(
        std::ranges::count_if(counts, [](std::size_t c) { return c != 0; }));
  };
  // A wave uses each sender and each receiver at most once, so the smaller group of busy tiles
  // limits its size.
  const std::size_t m = std::max<std::size_t>(1, std::min(busy(sends), busy(receives)));
  // Rounded up: 12 transfers over 4 senders and 4 receivers give m = 4 and (12 + 3) / 4 = 3 waves.
  // A tile with 6 sends then passes the test below and one with 7 does not.
  const std::size_t waves = (transfers.size() + m - 1) / m;
  const std::size_t most = std::max(std::ranges::max(sends), std::ranges::max(receives));
  return most <= 2 * waves;
}

ExchangeRun improve_pending_schedule(const zelk_exchange::Topology& topology,
                                     const SchedulingProblem& problem,
                                     const ReceiveConfiguration& receive,
                                     MaterializedSchedule greedy) {
  ExchangeRun run{
      .schedule = std::move(greedy),
      .strategy = "full-duplex",
      .repairs = 0,
      .initial_horizon = 0,
      .lower_bound = endpoint_work_lower_bound(problem.transfers, problem.tile_count),
  };
  // Set once the schedule is in place, as `greedy` has been moved from; it keeps the greedy
  // horizon when later steps replace the schedule.
  run.initial_horizon = run.schedule.horizon;

  if (matching_waves_worth_trying(problem)) {
    if (const auto order = order::point_to_point_matching_wave_order(problem, run.schedule)) {
      auto candidate = materialize_schedule_order(topology, problem, receive, *order, false);
      // A candidate that fails to place or only ties is dropped without an error, since the greedy
      // schedule is still valid.
      if (candidate && candidate->horizon < run.schedule.horizon) {
        run.schedule = std::move(*candidate);
        run.strategy = "matching-waves";
      }
    }
  }

  // Every accepted round lowers the horizon by at least one cycle, so the loop must end.
  for (;;) {
    auto order = order::critical_neighborhood_order(problem, run.schedule, false);
    // The first call may give up without an order; this one has to deliver, or the check below
    // fails.
    if (!order) order = order::critical_neighborhood_order(problem, run.schedule, true);
    zelk_support::check(order.has_value(), "local repair has no work limit");
    if (*order == run.schedule.order) break;
    auto candidate = materialize_schedule_order(topology, problem, receive, *order, false);
    if (!candidate || candidate->horizon >= run.schedule.horizon) break;
    run.schedule = std::move(*candidate);
    ++run.repairs;
    // The strategy names the last step that won, so a repair after successful matching waves hides
    // their name.
    run.strategy = "critical-neighborhood";
  }
  return run;
}

}  // namespace zelk_codegen::exchange
