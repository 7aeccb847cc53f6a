// Runs the built meridel_audit binary and checks its output streams and exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zelk_package/package_writer.h"
#include "zelk_package/sample_application.h"

extern char** environ;

namespace {

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;  // the exit status, or 128 + the signal that ended the run
};

// Captured: a pipe the test reads; Closed: no descriptor 1 at all; Unread: a pipe whose read end
// is already closed.
enum class Stream { Captured, Closed, Unread };

// How to start the tool: its arguments after the program name, changes to the caller's
// environment (nullopt unsets) and what its stdout is.
struct Launch {
  explicit Launch(std::vector<std::string> args = {}) : arguments(std::move(args)) {}
  Launch with(std::string name, std::optional<std::string> value) && {
    environment[std::move(name)] = std::move(value);
    return std::move(*this);
  }
  Launch stdout_as(Stream stream) && {
    stdout_stream = stream;
    return std::move(*this);
  }
  Launch without_program_name() && {
    with_program_name = false;
    return std::move(*this);
  }

  std::vector<std::string> arguments;
  std::map<std::string, std::optional<std::string>> environment;
  Stream stdout_stream = Stream::Captured;
  bool with_program_name = true;
};

// The caller's environment without any of the tool's own settings, then `changes`.
std::vector<std::string> environment_with(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "MERIDEL_", 8) != 0) entries.emplace_back(*entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) entries.push_back(name + "=" + *value);
  }
  return entries;
}

void drain(int fd, std::string& into, bool& open) {
  char buffer[4096];
  const ssize_t got = read(fd, buffer, sizeof buffer);
  if (got > 0) {
    into.append(buffer, static_cast<std::size_t>(got));
  } else if (got == 0 || errno != EINTR) {
    open = false;
  }
}

Outcome run_tool(const Launch& launch) {
  std::vector<std::string> arguments;
  if (launch.with_program_name) arguments.push_back(MERIDEL_AUDIT_BINARY);
  arguments.insert(arguments.end(), launch.arguments.begin(), launch.arguments.end());
  std::vector<char*> argv;
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto environment = environment_with(launch.environment);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (launch.stdout_stream == Stream::Closed) {
    posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
  } else if (launch.stdout_stream == Stream::Unread) {
    close(out_pipe[0]);
    out_pipe[0] = -1;
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  }
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  pid_t pid = -1;
  const int spawned =
      posix_spawn(&pid, MERIDEL_AUDIT_BINARY, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  close(err_pipe[1]);
  Outcome run;
  bool out_open = out_pipe[0] >= 0, err_open = true;
  while (spawned == 0 && (out_open || err_open)) {
    pollfd fds[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0},
                     {err_open ? err_pipe[0] : -1, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) drain(out_pipe[0], run.out, out_open);
    if (fds[1].revents != 0) drain(err_pipe[0], run.err, err_open);
  }
  if (out_pipe[0] >= 0) close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  if (spawned == 0 && waitpid(pid, &status, 0) == pid) {
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return run;
}

Outcome run_tool(std::vector<std::string> arguments) {
  return run_tool(Launch(std::move(arguments)));
}

std::string write_temp_file(const std::string& name, const std::string& bytes) {
  const std::string path = testing::TempDir() + name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

constexpr const char* missing_path = "/nonexistent/meridel-audit/input.json";

TEST(EndToEnd, ArgumentErrorsTeachTheUsage) {
  struct Case {
    const char* name;
    Launch launch;
    std::string_view err;
  };
  const Case cases[] = {
      {"no arguments", Launch(),
       "Error: missing <mode> argument; usage: meridel_audit <mode> <input>\n"},
      {"no program name either", Launch().without_program_name(),
       "Error: missing <mode> argument; usage: meridel_audit <mode> <input>\n"},
      {"patch alone", Launch({"patch"}),
       "Error: missing <input> argument; usage: meridel_audit <mode> <input>\n"},
      {"schedule alone", Launch({""}),
       "Error: missing <input> argument; usage: meridel_audit <mode> <input>\n"},
      // Checked before the mode is looked at or the file touched, ignored positions included.
      {"non-UTF-8 mode", Launch({"\xFF", missing_path}),
       "Error: command-line argument 1 is not valid UTF-8\n"},
      {"non-UTF-8 ignored argument", Launch({"patch", missing_path, "ok", "\xC3"}),
       "Error: command-line argument 4 is not valid UTF-8\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome run = run_tool(c.launch);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
  }
}

TEST(EndToEnd, MissingInputFileShowsTheSystemText) {
  for (const char* mode : {"patch", "schedule"}) {
    SCOPED_TRACE(mode);
    const Outcome run = run_tool({mode, missing_path});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Error: No such file or directory (os error 2)\n");
    EXPECT_EQ(run.out, "");
  }
}

TEST(EndToEnd, ADirectoryFailsInTheSnapshotReader) {
  const Outcome run = run_tool({"schedule", testing::TempDir()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error: Is a directory (os error 21)\n");
  EXPECT_EQ(run.out, "");
}

TEST(EndToEnd, ExtraArgumentsAreIgnored) {
  const std::string input = write_temp_file("ignored-argument.bin", "not a snapshot");
  for (const char* mode : {"patch", "schedule"}) {
    SCOPED_TRACE(mode);
    const Outcome plain = run_tool({mode, input});
    const Outcome extra = run_tool({mode, input, "--verbose", "more"});
    EXPECT_EQ(extra.status, plain.status);
    EXPECT_EQ(extra.out, plain.out);
    EXPECT_EQ(extra.err, plain.err);
  }
}

TEST(EndToEnd, OnlyTheExactModePatchSelectsThePatchAudit) {
  const std::string input = write_temp_file("mode.bin", std::string("\x00\x00\x00\x00\x02\x00", 6));
  const Outcome patch = run_tool({"patch", input});
  EXPECT_EQ(patch.status, 1);
  EXPECT_EQ(patch.out, "");
  for (const char* mode : {"PATCH", "Patch", "patch ", "patc", "patches", "", "schedule"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(mode)));
    const Outcome run = run_tool({mode, input});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    // The package bytes are no JSON: the snapshot reader's message with its position.
    EXPECT_EQ(run.err.rfind("Error: ", 0), 0u);
    EXPECT_NE(run.err.find(" at line 1 column "), std::string::npos) << run.err;
    EXPECT_NE(run.err, patch.err);
  }
}

TEST(EndToEnd, ErrorTraceFollowsTheTraceSettings) {
  const Launch missing = Launch({"schedule", missing_path});
  struct Case {
    const char* name;
    Launch launch;
    bool traced;
  };
  const Case cases[] = {
      {"error trace off, crash trace on",
       Launch(missing).with("MERIDEL_LIB_BACKTRACE", "0").with("MERIDEL_BACKTRACE", "1"), false},
      {"error trace unset, crash trace on", Launch(missing).with("MERIDEL_BACKTRACE", "1"), true},
      {"error trace on", Launch(missing).with("MERIDEL_LIB_BACKTRACE", "1"), true},
      {"error trace not UTF-8",
       Launch(missing).with("MERIDEL_LIB_BACKTRACE", "\xFF").with("MERIDEL_BACKTRACE", "0"), false},
      {"nothing set", missing, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome run = run_tool(c.launch);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    const std::string head = "Error: No such file or directory (os error 2)\n";
    if (c.traced) {
      EXPECT_EQ(run.err.rfind(head + "\nStack backtrace:\n", 0), 0u) << run.err;
      EXPECT_NE(run.err.back(), ' ');
    } else {
      EXPECT_EQ(run.err, head);
    }
  }
}

TEST(EndToEnd, ClosedStdoutStillReportsTheError) {
  const Outcome run = run_tool(Launch({"schedule", missing_path}).stdout_as(Stream::Closed));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error: No such file or directory (os error 2)\n");
}

}  // namespace

namespace {

std::string sample_package_path() {
  return write_temp_file("sample-package.bin",
                         zelk_package::write_package(zelk_package::sample_application()));
}

TEST(EndToEnd, ReportLineOfASuccessfulRunGoesToStdoutAlone) {
  const Outcome run = run_tool({"patch", sample_package_path()});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  ASSERT_FALSE(run.out.empty());
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1);  // one line, ended by its line feed
  EXPECT_EQ(run.out.rfind("{\"calls\":[", 0), 0u) << run.out;
}

TEST(EndToEnd, PrintingFailures) {
  const std::string package = sample_package_path();
  // A reader that has gone away: the write fails and the run says so.
  const Outcome unread = run_tool(Launch({"patch", package}).stdout_as(Stream::Unread));
  EXPECT_EQ(unread.status, 1);
  EXPECT_EQ(unread.err, "Error: failed printing to stdout: Broken pipe (os error 32)\n");
  // A closed stdout is the null device by the time the report is written: it vanishes.
  const Outcome closed = run_tool(Launch({"patch", package}).stdout_as(Stream::Closed));
  EXPECT_EQ(closed.status, 0);
  EXPECT_EQ(closed.err, "");
}

}  // namespace
