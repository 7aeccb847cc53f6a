// Checks a scheduled and encoded exchange phase against the snapshot problem it was made from.
#pragma once

#include <cstdint>
#include <expected>

#include "zelk_codegen/exchange/exchange_lowering_error.h"
#include "zelk_codegen/exchange/physical_exchange_phase.h"
#include "zelk_codegen/exchange/snapshot.h"

namespace zelk_codegen::exchange {

/// Checks, in this order, and reports the first failure: the phase id; that every per-tile list
/// has `tile_count` entries; that there are no repeat patches or outgoing bases; the phase
/// horizon; per tile, its program decoded again against its horizon, its active state, every
/// activity against its transfer, overlapping bus use, SRAM elements read and written at once and
/// borrowed transmit time; per transfer, exactly one send, the partner-busy count of its width
/// and one receive per destination. Pair partners come from the full q40 table.
/// Errors: Invariant with the failed check's text; Exchange with the error of the decoder or of
/// a pair lookup, unchanged. Expects a problem that passed the snapshot checks. Reads both records
/// only; allocates per-tile working lists.
[[nodiscard]] std::expected<void, ExchangeLoweringError> validate_exchange_schedule(
    std::uint16_t tile_count, const ExchangeScheduleProblem& problem,
    const PhysicalExchangePhase& phase);

}  // namespace zelk_codegen::exchange
