// The occupancy model of the critical-neighbourhood repair ordering: its ready records, its
// endpoint groups and the critical-path flags it starts from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "zelk_codegen/exchange/materialized_schedule.h"
#include "zelk_codegen/exchange/pending_transfer.h"
#include "zelk_codegen/exchange/scheduling_problem.h"

namespace zelk_codegen::exchange::order {

/// How ready a transfer is under the occupancy model. Records compare field by field in
/// declaration order; "greater" is better: smaller `leading_window`, smaller `ready_cycle`,
/// smaller `window`, more `continuing_destinations`, `near_critical`, larger `pressure`, smaller
/// `position`, smaller `transfer`.
struct RepairReady {
  std::uint64_t leading_window = 0;  ///< the window in local mode, 0 in broad mode
  std::uint32_t ready_cycle = 0;     ///< the model's earliest start over the endpoint tiles
  std::uint64_t window = 0;          ///< baseline position / window size
  /// Destinations whose tile's last modelled receive ended exactly at their address.
  std::uint64_t continuing_destinations = 0;
  bool near_critical = false;
  std::uint64_t pressure = 0;  ///< remaining work of the source, partner and destination tiles
  std::uint64_t position = 0;  ///< position in the baseline placement order
  std::size_t transfer = 0;

  friend bool operator==(const RepairReady&, const RepairReady&) = default;
};
/// Whether `a` is worse than `b` in the order above.
bool repair_less(const RepairReady& a, const RepairReady& b);
struct RepairLess {
  bool operator()(const RepairReady& a, const RepairReady& b) const { return repair_less(a, b); }
};

/// The occupancy model of every tile, and what the records are computed from.
struct RepairModel {
  std::span<const PendingTransfer> transfers;
  std::vector<std::uint32_t> send_free;     ///< per tile
  std::vector<std::uint32_t> receive_free;  ///< per tile
  /// Per tile, where its last modelled receive ended; absent before one or past 2^32.
  std::vector<std::optional<std::uint32_t>> next_address;
  std::vector<std::uint64_t> remaining;  ///< per tile, work not yet ordered
  std::vector<std::uint64_t> positions;  ///< per transfer, its baseline position
  std::vector<bool> near_critical;       ///< per transfer
  std::uint64_t window_size = 1;
};

/// The record of transfer `t` under `model`, with `leading_window` equal to its window.
RepairReady repair_ready(std::size_t t, const RepairModel& model);

/// The transfers of one endpoint key (source, partner, sorted destination tiles).
struct RepairGroup {
  /// Static records (ready cycle, continuing destinations and pressure 0) of the members whose
  /// predecessors are all ordered and which are not ordered yet; the last is the greatest.
  std::set<RepairReady, RepairLess> ready;
  /// Per (destination tile, address), the members writing there, in transfer index order.
  std::map<std::pair<std::uint16_t, std::uint32_t>, std::vector<std::size_t>> by_destination;
  std::uint64_t version = 0;  ///< raised whenever the group is touched

  /// The group's best ready member: its statically best one, unless a member of the same window
  /// continues a receive stream on more destination tiles. None when nothing is ready.
  std::optional<RepairReady> best(const RepairModel& model, bool local) const;
};

/// The static record of transfer `t`: what the ready sets hold.
RepairReady static_repair_ready(std::size_t t, const RepairModel& model);

/// The window size W of a problem of `transfers` transfers: floor(sqrt(transfers)), at least 1.
/// A transfer's window is its baseline position divided by W.
std::uint64_t repair_window_size(std::size_t transfers);

/// The heap pops after which the broad search gives up: max(65536, 8 x transfers).
std::uint64_t repair_queue_work_budget(std::size_t transfers);

/// Per transfer, whether it is on the baseline's critical path (walked back through
/// `critical_predecessor` from the placed transfer that finishes last, the later index among
/// equal finishes) or within h = floor(sqrt(m)) places of a path transfer in the placement-ordered
/// list of m transfers of some tile (as source, partner or destination). O(transfers + tiles).
/// `baseline` is not checked here: `critical_neighborhood_order` checks it before calling this.
std::vector<bool> near_critical_transfers(const SchedulingProblem& problem,
                                          const MaterializedSchedule& baseline);

}  // namespace zelk_codegen::exchange::order
