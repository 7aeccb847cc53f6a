// Process entry of meridel_audit: process setup, the run, the error report and the exit status.
#include <unistd.h>

#include <cstdlib>
#include <span>

#include "entry.h"
#include "process_start.h"

int main(int argc, char** argv) {
  // First, so that nothing opened later lands on a standard descriptor.
  meridel_audit::reopen_closed_standard_descriptors();
  meridel_audit::ignore_broken_pipe();
  meridel_audit::guard_thread_stack("<main>");
  meridel_audit::report_uncaught_exceptions();

  auto ran =
      meridel_audit::main(std::span<const char* const>(argv, static_cast<std::size_t>(argc)));
  if (!ran) {
    // A failed error report changes nothing: the status says the run failed.
    static_cast<void>(meridel_audit::write_all(STDERR_FILENO, ran.error().report()));
    return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}
