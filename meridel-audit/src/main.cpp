// Process entry of meridel_audit: process setup, the run, the error report and the exit status.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <span>
#include <string_view>

#include "entry.h"
#include "process_start.h"

namespace {

void write_stderr(std::string_view text) {
  // A failed error report changes nothing: the status says the run failed.
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // First, so that nothing opened later lands on a standard descriptor.
  meridel_audit::reopen_closed_standard_descriptors();
  meridel_audit::ignore_broken_pipe();
  meridel_audit::guard_thread_stack("<main>");
  meridel_audit::report_uncaught_exceptions();

  auto ran =
      meridel_audit::main(std::span<const char* const>(argv, static_cast<std::size_t>(argc)));
  if (!ran) {
    write_stderr(ran.error().report());
    return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}
