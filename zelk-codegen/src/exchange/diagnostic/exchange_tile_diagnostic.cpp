// The exchange tile diagnostic.
#include "zelk_codegen/exchange/diagnostic/exchange_tile_diagnostic.h"

#include <limits>
#include <utility>

namespace zelk_codegen::exchange::diagnostic {

// Decodes one tile's exchange row as placed at `row_address` and notes which of the tile's
// activities touch an SRAM element that the row occupies. The tile needs both a program and an
// activity list, otherwise a diagnostic-tile error comes back, and a row whose length does not fit
// 32 bits gives an overflow error. A shared element is no error here: it is a flag on the activity
// for the caller to judge.
std::expected<ExchangeTileDiagnostic, ExchangeLoweringError> diagnose_exchange_tile(
    const PhysicalExchangePhase& phase, std::uint16_t tile, std::uint32_t row_address) {
  if (tile >= phase.programs.size()) {
    return std::unexpected(ExchangeLoweringError::diagnostic_tile(tile));
  }
  const std::vector<std::uint32_t>& row = phase.programs[tile];
  if (row.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(ExchangeLoweringError::overflow());
  }
  ExchangeTileDiagnostic result;
  result.tile = tile;
  result.phase = phase.phase;
  result.row_address = row_address;
  result.row_elements = span_elements(row_address, static_cast<std::uint32_t>(row.size()));
  if (tile >= phase.activities.size()) {
    return std::unexpected(ExchangeLoweringError::diagnostic_tile(tile));
  }
  result.activities.reserve(phase.activities[tile].size());
  for (const ExchangeActivity& activity : phase.activities[tile]) {
    // The intersection has to be computed before `push_back`, which moves `elements` away.
    auto elements = span_elements(activity.address, activity.words);
    const bool shares = elements_intersect(elements, result.row_elements);
    result.activities.push_back({activity, std::move(elements), shares});
  }
  auto plan = zelk_exchange::diagnostic::diagnose_plan_program(row, row_address);
  if (!plan) return std::unexpected(ExchangeLoweringError::exchange(std::move(plan).error()));
  result.plan = std::move(*plan);
  return result;
}

}  // namespace zelk_codegen::exchange::diagnostic
