// One tile's exchange row of one phase as it would sit in the tile's SRAM: the row decoded at its
// address, and which of the tile's transfer data shares an SRAM element with it.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "zelk_codegen/exchange/exchange_activity.h"
#include "zelk_codegen/exchange/exchange_lowering_error.h"
#include "zelk_codegen/exchange/exchange_memory_element.h"
#include "zelk_codegen/exchange/physical_exchange_phase.h"
#include "zelk_exchange/diagnostic/plan_program_diagnostic.h"

namespace zelk_codegen::exchange::diagnostic {

struct ExchangeActivityDiagnostic {
  ExchangeActivity activity;
  /// The elements of the activity's data [address, address + 4 words), ascending; the span is cut
  /// at 0xFFFFFFFF.
  std::vector<ExchangeMemoryElement> elements;
  bool shares_row_element = false;  ///< one of `elements` is also one of the row's

  friend bool operator==(const ExchangeActivityDiagnostic&,
                         const ExchangeActivityDiagnostic&) = default;
};

struct ExchangeTileDiagnostic {
  std::uint16_t tile = 0;
  std::uint32_t phase = 0;  ///< the phase id
  std::uint32_t row_address = 0;
  /// The elements of [row_address, row_address + 4 n) for a row of n words, ascending.
  std::vector<ExchangeMemoryElement> row_elements;
  zelk_exchange::diagnostic::PlanProgramDiagnostic plan;  ///< the row decoded at row_address
  std::vector<ExchangeActivityDiagnostic> activities;     ///< in the tile's activity order

  friend bool operator==(const ExchangeTileDiagnostic&, const ExchangeTileDiagnostic&) = default;
};

/// Describes `tile`'s row of `phase` placed at `row_address`. Reads `phase` only.
/// Errors: DiagnosticTile when the phase has no program or no activity list for the tile (then
/// the row is not decoded); Overflow for a row of 2^32 words or more; Exchange with the decoder's
/// error, unchanged. Cost: one decoding pass over the row, plus the elements of every span.
[[nodiscard]] std::expected<ExchangeTileDiagnostic, ExchangeLoweringError> diagnose_exchange_tile(
    const PhysicalExchangePhase& phase, std::uint16_t tile, std::uint32_t row_address);

}  // namespace zelk_codegen::exchange::diagnostic
