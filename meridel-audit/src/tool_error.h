// The tool's one error value: what went wrong, why, and optionally where it was raised.
#pragma once

#include <concepts>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace meridel_audit {

/// The error report of an error: "Error: " and `message`; when there are causes, a blank line,
/// "Caused by:" and each cause on its own line (a single cause indented four blanks; several
/// numbered from 0 in five right-aligned columns and ": ", with continuation lines indented seven);
/// when a trace was taken, a blank line and the trace headed "Stack backtrace:" without trailing
/// white space; then a final line feed.
std::string error_report(std::string_view message, std::span<const std::string> causes,
                         const std::optional<std::string>& backtrace);

/// An error value with a display text: what the tool turns into a `ToolError`.
template <class E>
concept HasMessage = requires(const E& error) {
  { error.message() } -> std::convertible_to<std::string>;
};
/// An error value that also reports the messages of its cause chain, outermost first.
template <class E>
concept HasCauses = requires(const E& error) {
  { error.causes() } -> std::convertible_to<std::vector<std::string>>;
};

/// An error on its way to the error report: the outer error's message, the messages of its cause
/// chain (outermost first; the tool adds none of its own) and, when the error-trace setting is
/// on, the stack at creation. Move it up to the entry function; it is printed once.
class ToolError {
 public:
  /// Any library error, kept as its message and the causes it reports (none when it has no
  /// `causes()`). Takes a backtrace when the error-trace setting (read at the first creation) is
  /// on.
  template <HasMessage E>
  explicit ToolError(const E& error) : ToolError(error.message(), causes_of(error)) {}
  /// A plain message without causes.
  static ToolError message(std::string text) { return ToolError(std::move(text), {}); }

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }
  /// The stack trace text taken at creation, if the setting asked for one.
  const std::optional<std::string>& backtrace() const { return backtrace_; }

  /// The error report as standard error shows it (error_report).
  std::string report() const { return error_report(message_, causes_, backtrace_); }

 private:
  ToolError(std::string message, std::vector<std::string> causes);

  template <class E>
  static std::vector<std::string> causes_of(const E& error) {
    if constexpr (HasCauses<E>) {
      return error.causes();
    } else {
      return {};
    }
  }

  std::string message_;
  std::vector<std::string> causes_;
  std::optional<std::string> backtrace_;
};

}  // namespace meridel_audit
