// The patch audit: calls of the static patch helpers in an application package's tile code.
#pragma once

#include <expected>

#include "json_writer.h"
#include "tool_error.h"
#include "zelk_support/buffered_reader.h"

namespace meridel_audit {

/// Reads the package from `input` (owned from here on) and returns the compact JSON report text.
/// Memory: the package's segments (mapped when `input` is a regular file) and the report text.
[[nodiscard]] std::expected<ReportText, ToolError> patch_audit(zelk_support::BufferedReader input);

}  // namespace meridel_audit
