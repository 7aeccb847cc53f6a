// The receive window placed into storage that the caller reuses, for the builder's offset search.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "zelk_exchange/exchange_error.h"
#include "zelk_exchange/row_timing.h"
#include "zelk_exchange/scheduled_receive_window.h"
#include "zelk_exchange/tile_program_schedule.h"

namespace zelk_exchange {

/// `scheduled_receive_window` into `window`, reusing its event storage: the offset search places
/// a row at many offsets and need not allocate for each. Every field is overwritten; after an
/// error `window` holds no meaningful value.
[[nodiscard]] std::expected<void, ExchangeError> place_receive_window(
    ScheduledReceiverWindow& window, const ReceiveRowTiming& timing, std::uint32_t offset,
    std::uint32_t work, const std::optional<ReceiveStreamState>& stream);

}  // namespace zelk_exchange
