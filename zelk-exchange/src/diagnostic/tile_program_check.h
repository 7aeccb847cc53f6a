// The tile program check with its working lists in the caller's hands, so that a caller that
// checks every tile of a phase allocates them once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "zelk_exchange/diagnostic/plan_program_diagnostic.h"
#include "zelk_exchange/exchange_error.h"
#include "zelk_exchange/tile_program_schedule.h"

namespace zelk_exchange::diagnostic {

/// A control taking effect at a cycle. Sorted by (cycle, stream, value).
using TimedControl = std::pair<std::uint32_t, IncomingControl>;

struct SendInterval {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

/// What one check works in. Its lists keep their room from one check to the next; after a check
/// `diagnostic` holds the decoding (unspecified after an error).
struct TileProgramCheck {
  PlanProgramDiagnostic diagnostic;
  std::vector<TimedControl> actual;
  std::vector<TimedControl> expected;
  std::vector<SendInterval> sends;  ///< data sends, in program order and so in time order
};

/// The checks of `validate_tile_program`, with its errors in its order.
[[nodiscard]] std::expected<void, ExchangeError> check_tile_program(
    std::size_t tile, const TileProgramSchedule& schedule, std::span<const std::uint32_t> words,
    TileProgramCheck& check);

}  // namespace zelk_exchange::diagnostic
