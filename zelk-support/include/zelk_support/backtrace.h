// Backtraces for crash and error reports, and the two environment settings that switch them on.
#pragma once

#include <string>

namespace zelk_support {

enum class TraceDepth { None, Short, Full };

/// The crash-trace setting (MERIDEL_BACKTRACE), read at first use and kept for the run:
/// "full" gives Full, "0" or unset None, any other value (invalid UTF-8 included) Short.
TraceDepth crash_trace_depth();

/// Whether error reports carry a backtrace, read at first use and kept for the run:
/// MERIDEL_LIB_BACKTRACE present and not "0" says yes, "0" says no; unset (or not UTF-8) leaves
/// it to MERIDEL_BACKTRACE by the same rule.
bool error_trace_enabled();

/// The current thread's stack as text, starting with the line "stack backtrace:". `skip` frames
/// of the caller's own machinery are left out. Short keeps only the frames up to the program's
/// entry function; Full keeps every frame. Allocates; not for signal handlers.
std::string capture_backtrace(TraceDepth depth, unsigned skip = 0);

}  // namespace zelk_support
