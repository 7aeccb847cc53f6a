// Argument handling, input opening and report printing of the tool.
#include "entry.h"

#include <fmt/format.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "patch_audit.h"
#include "process_start.h"
#include "schedule_audit.h"
#include "zelk_support/buffered_reader.h"
#include "zelk_support/utf8.h"

namespace meridel_audit {

std::expected<void, ToolError> main(std::span<const char* const> arguments) {
  // Every argument is checked, ignored ones included, before any of them is used.
  std::vector<std::string> texts;
  texts.reserve(arguments.size());
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string text = arguments[i];
    if (!zelk_support::is_valid_utf8(text)) {
      return std::unexpected(
          ToolError::message(fmt::format("command-line argument {} is not valid UTF-8", i)));
    }
    texts.push_back(std::move(text));
  }
  if (texts.size() < 2) {
    return std::unexpected(
        ToolError::message(fmt::format("missing <mode> argument; usage: {}", usage)));
  }
  const bool patch = texts[1] == "patch";
  if (texts.size() < 3) {
    return std::unexpected(
        ToolError::message(fmt::format("missing <input> argument; usage: {}", usage)));
  }
  auto input = zelk_support::BufferedReader::open(texts[2].c_str());
  if (!input) return std::unexpected(ToolError(input.error()));
  auto report = patch ? patch_audit(std::move(*input)) : schedule_audit(std::move(*input));
  if (!report) return std::unexpected(std::move(report).error());
  return print_report_line(STDOUT_FILENO, *report);
}

std::expected<void, ToolError> print_report_line(int fd, std::string_view report) {
  std::string line;
  line.reserve(report.size() + 1);
  line.append(report);
  line.push_back('\n');
  auto written = write_all(fd, line);
  if (!written) {
    return std::unexpected(
        ToolError::message("failed printing to stdout: " + written.error().message()));
  }
  return {};
}

}  // namespace meridel_audit
