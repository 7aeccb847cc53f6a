// The check that a tile's encoded program does exactly what the tile's schedule asks for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "zelk_exchange/diagnostic/plan_program_diagnostic.h"
#include "zelk_exchange/exchange_error.h"
#include "zelk_exchange/tile_program_schedule.h"

namespace zelk_exchange::diagnostic {

/// Decodes `words` and checks them against `schedule`: the program lasts the schedule's horizon,
/// holds only known instructions, makes the scheduled incoming controls take effect at their
/// cycles (order within one cycle is free), and its data sends cover the sender rows exactly.
/// Returns the decoding. Errors: those of `diagnose_plan_program`, then (Schedule) "encoded tile
/// horizon mismatch", "unknown encoded exchange instruction", "encoded incoming-control
/// mismatch" (after a DEBUG trace event naming the first difference), "encoded sender interval
/// mismatch", "unexpected encoded outgoing interval", in that order. Linear in the words,
/// events and rows (plus a binary search per row); `tile` only names the tile in the trace event.
[[nodiscard]] std::expected<PlanProgramDiagnostic, ExchangeError> validate_tile_program(
    std::size_t tile, const TileProgramSchedule& schedule, std::span<const std::uint32_t> words);

}  // namespace zelk_exchange::diagnostic
