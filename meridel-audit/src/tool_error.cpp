// Creation and report form of ToolError.
#include "tool_error.h"

#include <fmt/format.h>

#include <string_view>

#include "zelk_support/backtrace.h"

namespace meridel_audit {
namespace {

// A trace long enough to show the caller; MERIDEL_BACKTRACE=full asks for every frame.
std::optional<std::string> maybe_backtrace() {
  if (!zelk_support::error_trace_enabled()) return std::nullopt;
  // Any depth other than Full becomes Short, so once error traces are on, the crash depth setting
  // can lengthen the trace but not suppress it.
  const auto depth = zelk_support::crash_trace_depth() == zelk_support::TraceDepth::Full
                         ? zelk_support::TraceDepth::Full
                         : zelk_support::TraceDepth::Short;
  // Leaves out this function and the constructor that called it.
  return zelk_support::capture_backtrace(depth, 2);
}

// `text` with `indent` after every line feed inside it.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  // Each piece is copied with its line feed, then the indent: "a\nb" with four blanks gives "a\n
  // b". Text ending in a line feed therefore ends with a bare indent.
  for (std::size_t pos = 0;;) {
    const std::size_t feed = text.find('\n', pos);
    if (feed == std::string_view::npos) {
      out.append(text.substr(pos));
      return;
    }
    out.append(text.substr(pos, feed + 1 - pos));
    out.append(indent);
    pos = feed + 1;
  }
}

// Plain comparisons avoid std::isspace, which depends on the locale and is undefined for negative
// char values.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

ToolError::ToolError(std::string message, std::vector<std::string> causes)
    : message_(std::move(message)), causes_(std::move(causes)), backtrace_(maybe_backtrace()) {}

std::string error_report(std::string_view message, std::span<const std::string> causes,
                         const std::optional<std::string>& backtrace) {
  std::string out = "Error: ";
  out.append(message);
  if (!causes.empty()) {
    out += "\n\nCaused by:";
    for (std::size_t i = 0; i < causes.size(); ++i) {
      out.push_back('\n');
      if (causes.size() == 1) {
        out += "    ";
        append_indented(out, causes[i], "    ");
      } else {
        // Five columns plus ": " make seven, matching the continuation indent below: index 12
        // gives "   12: ". Changing one width means changing the other.
        fmt::format_to(std::back_inserter(out), "{:>5}: ", i);
        append_indented(out, causes[i], "       ");
      }
    }
  }
  // Tests presence, not content: an empty trace still gets the heading.
  if (backtrace) {
    out += "\n\n";
    std::string_view trace = *backtrace;
    constexpr std::string_view heading = "stack backtrace:";
    if (trace.starts_with(heading)) {
      // Swaps only the first letter, so a trace that brings its own heading does not get a second
      // one.
      out.push_back('S');
      trace.remove_prefix(1);
    } else {
      out += "Stack backtrace:\n";
    }
    while (!trace.empty() && is_blank(trace.back())) trace.remove_suffix(1);
    out.append(trace);
  }
  out.push_back('\n');
  return out;
}

}  // namespace meridel_audit
