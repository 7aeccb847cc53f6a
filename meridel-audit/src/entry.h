// The tool's entry: arguments, mode, input and the one line of output.
#pragma once

#include <expected>
#include <span>
#include <string_view>

#include "tool_error.h"

namespace meridel_audit {

/// Usage line that the missing-argument errors teach.
constexpr std::string_view usage = "meridel_audit <mode> <input>";

/// Runs the tool on the process arguments `arguments` (argv, program name first): checks that
/// every argument is UTF-8, picks the patch audit for mode "patch" and the schedule audit for
/// any other, opens the input read-only, runs the audit and prints its report line on stdout.
/// Fails on a missing or non-UTF-8 argument, an input that cannot be opened, the audit's error
/// or a failed print; stdout is then left untouched.
[[nodiscard]] std::expected<void, ToolError> main(std::span<const char* const> arguments);

/// Writes `report` and a line feed to `fd` in one write (continuing after a partial one).
/// Fails with "failed printing to stdout: " and the system's error text.
[[nodiscard]] std::expected<void, ToolError> print_report_line(int fd, std::string_view report);

}  // namespace meridel_audit
