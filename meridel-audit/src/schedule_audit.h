// The schedule audit: every problem of a snapshot scheduled under three configurations.
#pragma once

#include <expected>
#include <string>

#include "tool_error.h"
#include "zelk_support/buffered_reader.h"

namespace meridel_audit {

/// Reads the snapshot from `input` (released once read) and returns the compact JSON report text,
/// or the first error of reading, scheduling, validation or table layout.
[[nodiscard]] std::expected<std::string, ToolError> schedule_audit(
    zelk_support::BufferedReader input);

}  // namespace meridel_audit
