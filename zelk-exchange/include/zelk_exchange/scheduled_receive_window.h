// A receiver row placed at a phase offset: the cycles its stream occupies on the receiving tile.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "zelk_exchange/exchange_error.h"
#include "zelk_exchange/row_timing.h"
#include "zelk_exchange/tile_program_schedule.h"

namespace zelk_exchange {

/// All cycles are phase cycles.
struct ScheduledReceiverWindow {
  /// Absolute, sorted by cycle (stable), ready to be inserted into the tile's events.
  RowEvents events;
  std::optional<std::uint32_t> pointer_address;  ///< the row's receive-pointer byte address
  std::uint32_t source_start = 0;                ///< the stream's source selection takes effect
  std::uint32_t source_end = 0;    ///< source_start + items: all passed the multiplexer
  std::uint32_t window_start = 0;  ///< the receive pointer: writing starts
  std::uint32_t data_end = 0;      ///< window_start + items: all written
  std::uint32_t window_end = 0;    ///< the tile's receive activity for this stream ends
  bool continuation = false;       ///< continues the tile's previous paired format

  friend bool operator==(const ScheduledReceiverWindow&, const ScheduledReceiverWindow&) = default;
};

/// Places the receiver row `timing` at phase cycle `offset` for a transfer of `work` items,
/// after the tile's last receive `stream` (none before the tile first receives). A stream that
/// directly continues the previous one drops the pointer or format start it would repeat, and the
/// ordinary teardown moves to the source end. Reads its inputs only.
/// Errors (Schedule), in the order tested: "receive offset overflow", "receive source timing",
/// "receive source timing overflow", "receive pointer event", "receive payload timing overflow",
/// "incompatible simultaneous receive controls".
[[nodiscard]] std::expected<ScheduledReceiverWindow, ExchangeError> scheduled_receive_window(
    const ReceiveRowTiming& timing, std::uint32_t offset, std::uint32_t work,
    const std::optional<ReceiveStreamState>& stream);

}  // namespace zelk_exchange
