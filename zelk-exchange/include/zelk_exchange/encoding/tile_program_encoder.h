// The incremental encoder of one tile's exchange program: delays, retimed controls, sends that
// carry controls and SENDPICP pairs, synthesised from the tile's placed rows and events, with a
// checkpoint after every step so that the next encoding can resume from an earlier one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

#include "zelk_exchange/chunked.h"
#include "zelk_exchange/encoding/encoded_schedule.h"
#include "zelk_exchange/exchange_error.h"
#include "zelk_exchange/row_timing.h"
#include "zelk_exchange/tile_program_schedule.h"

namespace zelk_exchange::encoding {

/// The program of a tile with sender rows `rows` (sorted by start, disjoint), events `events`
/// (sorted by cycle) and `horizon`. With a `base` (an earlier encoding of the same tile, whose
/// rows below `dirty_row` and events below `dirty_event` are unchanged), the words up to the
/// last still-valid checkpoint of the base are kept (sharing its chunks) and encoding continues
/// from there. Errors: Schedule with one of the encoder's texts, e.g. "SENDPICP instruction
/// alignment". Reads its inputs only; the base is shared, never changed.
[[nodiscard]] std::expected<EncodedSchedule, ExchangeError> build_scheduled_program(
    const Chunked<ScheduledSenderRow>& rows, const Chunked<ReceiveEvent>& events,
    std::uint32_t horizon, const EncodedSchedule* base = nullptr, std::size_t dirty_row = 0,
    std::size_t dirty_event = 0);

}  // namespace zelk_exchange::encoding
