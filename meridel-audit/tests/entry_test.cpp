#include "entry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <future>
#include <string>

namespace {

TEST(PrintReportLine, WritesTheReportAndOneLineFeed) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_TRUE(meridel_audit::print_report_line(fds[1], R"({"calls":[]})").has_value());
  close(fds[1]);
  char buffer[64];
  const ssize_t got = read(fds[0], buffer, sizeof buffer);
  close(fds[0]);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(got, 0))),
            "{\"calls\":[]}\n");
}

TEST(PrintReportLine, ReportsAPipeWithoutReader) {
  // As in the tool, where SIGPIPE is ignored for the whole run.
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  auto printed = meridel_audit::print_report_line(fds[1], "{}");
  close(fds[1]);
  sigaction(SIGPIPE, &previous, nullptr);
  ASSERT_FALSE(printed.has_value());
  EXPECT_EQ(printed.error().message(), "failed printing to stdout: Broken pipe (os error 32)");
}

// A report many times a pipe's capacity reaches a reader that takes it in small reads: the
// first write stops short, and the rest and the line feed follow it.
TEST(PrintReportLine, WritesAReportLargerThanThePipeInFull) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string report(1 << 20, 'r');
  report.front() = '{';
  report.back() = '}';
  auto reading = std::async(std::launch::async, [fd = fds[0]] {
    std::string got;
    char buffer[1000];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  });
  const bool printed = meridel_audit::print_report_line(fds[1], report).has_value();
  close(fds[1]);
  const std::string got = reading.get();
  close(fds[0]);
  EXPECT_TRUE(printed);
  EXPECT_EQ(got.size(), report.size() + 1);
  EXPECT_TRUE(got == report + "\n");
}

TEST(PrintReportLine, SucceedsOnTheNullDevice) {
  // A closed stdout is reopened on /dev/null at process start, so its report vanishes.
  const int fd = open("/dev/null", O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(meridel_audit::print_report_line(fd, std::string(100000, 'x')).has_value());
  close(fd);
}

}  // namespace
