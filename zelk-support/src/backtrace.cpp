// Backtrace capture through Boost.Stacktrace and the settings that switch it on.
#include "zelk_support/backtrace.h"

#include <boost/stacktrace.hpp>
#include <fmt/format.h>

#include "zelk_support/env.h"

namespace zelk_support {
namespace {

// "present and not exactly 0" switches a trace on; nothing is decided when the value is unset.
std::optional<bool> trace_switch(const char* name) {
  auto value = env_text(name);
  if (!value) return std::nullopt;
  return *value != "0";
}

}  // namespace

TraceDepth crash_trace_depth() {
  static const TraceDepth depth = [] {
    // Invalid UTF-8 is "any other value" here, so the raw bytes decide.
    auto value = env_bytes("MERIDEL_BACKTRACE");
    if (!value || *value == "0") return TraceDepth::None;
    if (*value == "full") return TraceDepth::Full;
    return TraceDepth::Short;
  }();
  return depth;
}

bool error_trace_enabled() {
  static const bool enabled = [] {
    if (auto own = trace_switch("MERIDEL_LIB_BACKTRACE")) return *own;
    return trace_switch("MERIDEL_BACKTRACE").value_or(false);
  }();
  return enabled;
}

std::string capture_backtrace(TraceDepth depth, unsigned skip) {
  std::string text = "stack backtrace:\n";
  if (depth == TraceDepth::None) return text;
  // Boost already leaves out this function's own frame.
  const boost::stacktrace::stacktrace trace(skip, static_cast<std::size_t>(-1));
  std::size_t index = 0;
  for (const auto& frame : trace) {
    std::string name = frame.name();
    if (name.empty()) name = fmt::format("{}", frame.address());
    fmt::format_to(std::back_inserter(text), "{:>4}: {}\n", index++, name);
    const std::string file = frame.source_file();
    if (!file.empty()) {
      fmt::format_to(std::back_inserter(text), "             at {}:{}\n", file,
                     frame.source_line());
    }
    // A short trace ends at the program's entry: what lies below is the C runtime.
    if (depth == TraceDepth::Short && name == "main") break;
  }
  return text;
}

}  // namespace zelk_support
