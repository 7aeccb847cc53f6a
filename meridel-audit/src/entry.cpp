// Argument handling, input opening and report printing of the tool.
#include "entry.h"

#include <fmt/format.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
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
  if (patch) {
    auto report = patch_audit(std::move(*input));
    if (!report) return std::unexpected(std::move(report).error());
    return print_report_line(STDOUT_FILENO, report->view());
  }
  auto report = schedule_audit(std::move(*input));
  if (!report) return std::unexpected(std::move(report).error());
  return print_report_line(STDOUT_FILENO, *report);
}

std::expected<void, ToolError> print_report_line(int fd, std::string_view report) {
  // The line feed joins the report in one gathering write instead of a copy of the report, which
  // may be gigabytes long. A write that stops short (a pipe's reader taking part of it, say)
  // hands the rest to write_all.
  char line_feed = '\n';
  std::array<iovec, 2> line = {
      {{const_cast<char*>(report.data()), report.size()}, {&line_feed, 1}}};
  ssize_t written;
  do {
    written = writev(fd, line.data(), static_cast<int>(line.size()));
  } while (written < 0 && errno == EINTR);
  std::expected<void, zelk_support::IoError> rest;
  if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
    rest = std::unexpected(zelk_support::IoError{errno});
  } else {
    const auto done = static_cast<std::size_t>(std::max<ssize_t>(written, 0));
    if (done < report.size()) rest = write_all(fd, report.substr(done));
    if (rest && done <= report.size()) rest = write_all(fd, "\n");
  }
  if (!rest) {
    return std::unexpected(
        ToolError::message("failed printing to stdout: " + rest.error().message()));
  }
  return {};
}

}  // namespace meridel_audit
