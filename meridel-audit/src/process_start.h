// What the process sets up before the tool runs: sane standard descriptors, no death by SIGPIPE,
// and a clear message instead of a bare segfault when a thread overflows its stack.
#pragma once

#include <expected>
#include <string_view>

#include "zelk_support/buffered_reader.h"

namespace meridel_audit {

/// Writes all of `text` to `fd`, continuing after partial and interrupted writes; on a
/// non-blocking `fd` that is full it waits until the descriptor takes more. Fails with the
/// write's error number (EIO for a write that takes nothing). Safe in a signal handler.
std::expected<void, zelk_support::IoError> write_all(int fd, std::string_view text);

/// Reopens each of descriptors 0, 1 and 2 that is closed on /dev/null, so that nothing the tool
/// opens lands on a standard descriptor and a report for a closed stdout vanishes quietly.
/// Aborts when /dev/null cannot be opened.
void reopen_closed_standard_descriptors();

/// Ignores SIGPIPE for the whole run: a write to a closed pipe then fails with EPIPE.
void ignore_broken_pipe();

/// Gives the calling thread an alternate signal stack and records its stack guard, and installs
/// (once per process) the SIGSEGV/SIGBUS handler: a fault near a guarded thread's stack guard
/// writes "thread '<name>' has overflowed its stack" to stderr and aborts; any other fault gets
/// the default action. `name` must outlive the thread. The alternate stack is never freed.
void guard_thread_stack(const char* name);

/// Makes an exception that nobody catches (a worker thread the system refused to create, say) a
/// crash report with status 101 that names it; exhausted memory still aborts without a report.
void report_uncaught_exceptions();

}  // namespace meridel_audit
