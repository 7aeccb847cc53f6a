// The schedule audit: every problem of a snapshot scheduled under three configurations.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "tool_error.h"
#include "zelk_codegen/exchange/physical_exchange_phase.h"
#include "zelk_codegen/exchange/snapshot.h"
#include "zelk_support/buffered_reader.h"

namespace meridel_audit {

/// Reads the snapshot from `input` (released once read) and returns the compact JSON report text,
/// or the error of reading, scheduling, validation or table layout. The three runs of every
/// problem are scheduled in parallel on the worker pool, each validated when it ends; a failing
/// audit reports its lowest failing problem's first failing run in the order A, B, C. The report
/// and the error depend only on the input.
[[nodiscard]] std::expected<std::string, ToolError> schedule_audit(
    zelk_support::BufferedReader input);

/// How a phase is ranked, compared lexicographically: its horizon, then its largest per-tile
/// program (words), then the words of all its programs.
struct PhaseMetric {
  std::uint32_t horizon = 0;
  std::size_t max = 0;
  std::size_t sum = 0;

  friend auto operator<=>(const PhaseMetric&, const PhaseMetric&) = default;
};
/// One pass over the programs. The phase has at least one program.
PhaseMetric phase_metric(const zelk_codegen::exchange::PhysicalExchangePhase& phase);

/// The three scheduler runs of every problem, in the order they are made.
enum class AuditRun : std::uint8_t {
  A,  ///< stream waves of 256 words
  B,  ///< balanced stream waves of 1024 words
  C,  ///< stream waves of 64 words
};
/// B when it is strictly faster than A without a larger largest or total program; else A.
AuditRun select_original_phase(const PhaseMetric& a, const PhaseMetric& b);
/// Of A, C and B, those whose largest and total program are no larger than A's, the one with the
/// smallest metric; equal metrics go to the earlier of A, C, B.
AuditRun select_current_phase(const PhaseMetric& a, const PhaseMetric& b, const PhaseMetric& c);

}  // namespace meridel_audit
