// Internal consistency checks: a broken invariant is a bug, reported once, ending the run with 101.
#pragma once

#include <source_location>
#include <string_view>

namespace zelk_support {

using Where = std::source_location;

/// Exit status of a run ended by a failed internal check.
constexpr int crash_status = 101;

/// Writes an internal-error report to stderr (with a backtrace when the crash-trace setting asks
/// for one) and ends the process with status 101. Safe to call from any thread; the first caller
/// writes the report, later callers wait for the process to end.
[[noreturn]] void fail(std::string_view what, Where where = Where::current());

/// Checks an invariant in every build type.
inline void check(bool ok, std::string_view what, Where where = Where::current()) {
  if (!ok) [[unlikely]] fail(what, where);
}

/// For code a correct program never reaches (std::unreachable() would be UB, not a crash).
[[noreturn]] inline void unreachable(std::string_view what, Where where = Where::current()) {
  fail(what, where);
}

}  // namespace zelk_support
