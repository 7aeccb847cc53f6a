// The tool's one error value: what went wrong, why, and optionally where it was raised.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelk_codegen/exchange/snapshot_reader.h"
#include "zelk_support/buffered_reader.h"

namespace meridel_audit {

/// The error report of an error: "Error: " and `message`; when there are causes, a blank line,
/// "Caused by:" and each cause on its own line (a single cause indented four blanks; several
/// numbered from 0 in five right-aligned columns and ": ", with continuation lines indented seven);
/// when a trace was taken, a blank line and the trace headed "Stack backtrace:" without trailing
/// white space; then a final line feed.
std::string error_report(std::string_view message, std::span<const std::string> causes,
                         const std::optional<std::string>& backtrace);

/// An error on its way to the error report: the outer error's message, the messages of its cause
/// chain (outermost first; the tool adds none of its own) and, when the error-trace setting is
/// on, the stack at creation. Move it up to the entry function; it is printed once.
class ToolError {
 public:
  /// `message` with the causes its source reports. Takes a backtrace when the error-trace setting
  /// (read at the first creation) is on.
  explicit ToolError(std::string message, std::vector<std::string> causes = {});
  /// A plain message without causes.
  static ToolError message(std::string text) { return ToolError(std::move(text)); }
  /// Failing to open or read the input: the system's text and " (os error N)".
  ToolError(const zelk_support::IoError& error);
  /// The snapshot reader's message as it gives it.
  ToolError(const zelk_codegen::exchange::SnapshotReadError& error) : ToolError(error.message()) {}

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }
  /// The stack trace text taken at creation, if the setting asked for one.
  const std::optional<std::string>& backtrace() const { return backtrace_; }

  /// The error report as standard error shows it (error_report).
  std::string report() const { return error_report(message_, causes_, backtrace_); }

 private:
  std::string message_;
  std::vector<std::string> causes_;
  std::optional<std::string> backtrace_;
};

}  // namespace meridel_audit
