// The schedule audit. Scheduling is not part of the build yet, so a readable snapshot still ends
// the run with an error after it has been read.
#include "schedule_audit.h"

#include "zelk_codegen/exchange/snapshot_reader.h"

namespace meridel_audit {

std::expected<std::string, ToolError> schedule_audit(zelk_support::BufferedReader input) {
  auto snapshot = zelk_codegen::exchange::read_snapshot(input);
  {
    // The input is released as soon as the snapshot is read.
    const zelk_support::BufferedReader released = std::move(input);
  }
  if (!snapshot) return std::unexpected(ToolError(snapshot.error()));
  return std::unexpected(ToolError::message(
      "schedule audit is not available in this build: the scheduler is not built"));
}

}  // namespace meridel_audit
