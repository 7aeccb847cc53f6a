// Placeholder until the package reader is part of the build.
#include "patch_audit.h"

namespace meridel_audit {

std::expected<std::string, ToolError> patch_audit(zelk_support::BufferedReader input) {
  static_cast<void>(input);
  return std::unexpected(ToolError::message("patch audit is not available in this build"));
}

}  // namespace meridel_audit
