// One scheduled use of a tile by a transfer: its send, one of its receives, or the pair partner
// that the transfer borrows for its sends.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "zelk_codegen/exchange/exchange_activity_kind.h"

namespace zelk_codegen::exchange {

/// [start, bus_end) is the activity's bus interval and [start, end) its SRAM access interval.
/// The cycles are those of the transfer's timing at its committed offset: for `Send` the send
/// start, send end and sender row end; for `Receive` this receiver's window start, data end and
/// window end; for `PartnerBusy` the send start, then the sender row end as both ends.
struct ExchangeActivity {
  std::uint32_t transfer = 0;  ///< transfer index in its problem
  std::uint32_t start = 0;
  std::uint32_t bus_end = 0;
  std::uint32_t end = 0;
  /// The first source address for `Send` and `PartnerBusy`; this destination's for `Receive`.
  std::uint32_t address = 0;
  std::uint32_t words = 0;      ///< the transfer's words
  std::uint16_t receivers = 0;  ///< the transfer's number of destinations
  ExchangeActivityKind kind = ExchangeActivityKind::Send;
  std::uint8_t width = 0;  ///< 0 for 32-bit items, 1 for paired 64-bit items

  friend bool operator==(const ExchangeActivity&, const ExchangeActivity&) = default;
};

/// Sorts each tile's activities by start, equal starts kept in placement order. A tile's list is
/// most often in order already, and then not sorted: the stable sort would take a buffer for it.
inline void sort_activities_by_start(std::vector<std::vector<ExchangeActivity>>& per_tile) {
  for (auto& activities : per_tile) {
    if (std::ranges::is_sorted(activities, {}, &ExchangeActivity::start)) continue;
    std::ranges::stable_sort(activities, {}, &ExchangeActivity::start);
  }
}

}  // namespace zelk_codegen::exchange
