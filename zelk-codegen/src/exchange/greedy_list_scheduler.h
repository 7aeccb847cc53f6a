// The greedy list scheduler itself, one run at one validation setting, and the entries of its
// ready queues.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

#include "zelk_codegen/exchange/exchange_lowering_error.h"
#include "zelk_codegen/exchange/materialized_schedule.h"
#include "zelk_codegen/exchange/scheduling_problem.h"
#include "zelk_exchange/topology.h"

namespace zelk_codegen::exchange {

/// One entry of the greedy scheduler's ready queues, keyed when it was last pushed or re-keyed.
/// The queues yield the smallest `ready_cycle` first, then the larger `pressure`, more
/// `receivers`, larger `work`, smaller `source` and smaller `transfer`: a total order.
struct ReadyTransfer {
  std::uint64_t pressure = 0;  ///< outstanding work on the transfer's pressure resources
  std::size_t transfer = 0;
  std::uint32_t ready_cycle = 0;  ///< the earliest start known when keyed
  std::uint32_t work = 0;
  std::uint16_t receivers = 0;
  std::uint16_t source = 0;

  friend bool operator==(const ReadyTransfer&, const ReadyTransfer&) = default;
};
/// Whether `a` comes before `b` in the queues' order.
bool ready_before(const ReadyTransfer& a, const ReadyTransfer& b);

/// Whether the main ready queue, holding `size` entries after `stale` stale tops since the last
/// placement, is re-keyed as a whole instead of only at its top: only above 127 entries, and once
/// 4 x stale x floor(log2 size) reaches size. O(1).
bool rekeys_whole_ready_queue(std::size_t size, std::size_t stale);

/// The list scheduler under priority `tag` (0 to 4: which pressure resources, per tile or per
/// endpoint side, and whether pressures fall as transfers are placed), with every offset encoded
/// when `validate`. Returns the schedule with its horizon set and its activities sorted, without
/// checking that it encodes. Errors: those of `MaterializedSchedule::append`.
[[nodiscard]] std::expected<MaterializedSchedule, ExchangeLoweringError>
materialize_greedy_schedule_impl(const zelk_exchange::Topology& topology,
                                 const SchedulingProblem& problem,
                                 const ReceiveConfiguration& receive, std::uint32_t tag,
                                 bool validate);

}  // namespace zelk_codegen::exchange
