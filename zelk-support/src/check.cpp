// The one crash helper: internal-error report on stderr, then status 101.
#include "zelk_support/check.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "zelk_support/backtrace.h"

namespace zelk_support {

void fail(std::string_view what, Where where) {
  // Two threads failing together must not interleave their reports.
  static std::atomic_flag reporting = ATOMIC_FLAG_INIT;
  if (reporting.test_and_set()) {
    for (;;) pause();
  }
  std::string report =
      fmt::format("internal error: {}\n  at {}:{}:{} in {}\n", what, where.file_name(),
                  where.line(), where.column(), where.function_name());
  const TraceDepth depth = crash_trace_depth();
  if (depth == TraceDepth::None) {
    report += "note: run with MERIDEL_BACKTRACE=1 to display a backtrace\n";
  } else {
    report += capture_backtrace(depth, 1);
  }
  std::fputs(report.c_str(), stderr);
  // _Exit rather than exit: worker threads may still be running, and exit() would run static
  // destructors under them. _Exit skips stdio flushing, so flush.
  std::fflush(nullptr);
  std::_Exit(crash_status);
}

}  // namespace zelk_support
