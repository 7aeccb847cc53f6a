// The SRAM access history of each tile during placement, and the offset at which a transfer's
// reads and writes avoid it.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "zelk_codegen/exchange/exchange_lowering_error.h"
#include "zelk_codegen/exchange/hazards/memory_history.h"
#include "zelk_codegen/exchange/pending_transfer.h"
#include "zelk_exchange/phase_transfer_timing.h"

namespace zelk_codegen::exchange {

/// One tile's SRAM history. A read is only ever compared with `writes` and a write with `reads`:
/// two reads, or two writes, of one element may overlap in time.
struct TileMemorySchedule {
  hazards::MemoryHistory reads;   ///< by the tile's own sends (sender row windows)
  hazards::MemoryHistory writes;  ///< by its receives (receive windows)
};

/// The earliest offset at which the conflicts that `transfer`, placed at `offset` with `timing`,
/// has with `memory` are over: its source read [send_start, sender_end) against the source
/// tile's writes, and each destination write [window_start i, window_end i) against that tile's
/// reads. Only a candidate: the caller retries at the result until it stops moving.
/// Error: `Overflow` when the moved offset exceeds 0xFFFFFFFF. Allocates the destination
/// element lists. Every tile of `transfer` must index `memory` (checked: a crash otherwise).
[[nodiscard]] std::expected<std::uint32_t, ExchangeLoweringError> memory_safe_transfer_offset(
    std::span<const TileMemorySchedule> memory, const PendingTransfer& transfer,
    const zelk_exchange::PhaseTransferTiming& timing, std::uint32_t offset);

}  // namespace zelk_codegen::exchange
