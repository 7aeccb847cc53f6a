// The schedule audit. Scheduling is not part of the build yet, so every run ends with an error.
#include "schedule_audit.h"

namespace meridel_audit {

std::expected<std::string, ToolError> schedule_audit(zelk_support::BufferedReader input) {
  static_cast<void>(input);
  return std::unexpected(ToolError::message(
      "schedule audit is not available in this build: the scheduler is not built"));
}

}  // namespace meridel_audit
