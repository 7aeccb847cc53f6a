// The launcher of the end-to-end tests: posix_spawn with pipes on stdout and stderr, read until
// both close.
#include "tool_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace meridel_audit::end_to_end {
namespace {

// The caller's environment without any of the tool's own settings, then `changes`.
std::vector<std::string> environment_with(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "MERIDEL_", 8) != 0) entries.emplace_back(*entry);
  }
  for (const auto& [name, value] : changes) {
    // A change without a value adds nothing, which leaves a MERIDEL_ name unset because the loop
    // above has dropped it.
    if (value) entries.push_back(name + "=" + *value);
  }
  return entries;
}

// The pointers refer to the strings in `texts`, so that vector must outlive them and stay
// unchanged until the spawn. The closing null ends the list, as argv and envp require.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// Does one read, so call it when poll has reported the descriptor. End of file and errors clear
// `open`; an interrupted read leaves it set, and the next round tries again.
void drain(int fd, std::string& into, bool& open) {
  char buffer[4096];
  const ssize_t got = read(fd, buffer, sizeof buffer);
  if (got > 0) {
    into.append(buffer, static_cast<std::size_t>(got));
  } else if (got == 0 || errno != EINTR) {
    open = false;
  }
}

// Starts `program` with `arguments` (its argv, the program name included when wanted).
Outcome run(const char* program, std::vector<std::string> arguments,
            const std::map<std::string, std::optional<std::string>>& environment,
            Stream stdout_stream) {
  const std::vector<char*> argv = pointers(arguments);
  auto environment_entries = environment_with(environment);
  const std::vector<char*> envp = pointers(environment_entries);

  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the tool from inheriting the pipe ends themselves; the copies made by dup2
  // below do not carry the flag.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdout_stream == Stream::Closed) {
    posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
  } else if (stdout_stream == Stream::Unread) {
    // With no reader left, the tool's writes to stdout fail as on a broken pipe. The -1 tells the
    // loop and the cleanup that there is nothing to read or close.
    close(out_pipe[0]);
    out_pipe[0] = -1;
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  } else {
    // The flag belongs to the open pipe, which the tool shares.
    if (stdout_stream == Stream::SlowNonBlocking) fcntl(out_pipe[1], F_SETFL, O_NONBLOCK);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  }
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write ends, or the pipes would not reach end of file and the loop
  // below would wait forever.
  close(out_pipe[1]);
  close(err_pipe[1]);
  // Leaves the output unread for half a second, so a large enough output fills the pipe and the
  // tool's non-blocking writes meet a full one.
  if (stdout_stream == Stream::SlowNonBlocking) usleep(500'000);
  Outcome outcome;
  bool out_open = out_pipe[0] >= 0, err_open = true;
  while (spawned == 0 && (out_open || err_open)) {
    // Both streams are watched together, so the tool cannot stall on one full pipe while the
    // parent waits for the other. poll skips negative descriptors, which is how a finished stream
    // is left out.
    pollfd fds[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0},
                     {err_open ? err_pipe[0] : -1, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Tests for any event, since a closed pipe may report a hang-up without readable data.
    if (fds[0].revents != 0) drain(out_pipe[0], outcome.out, out_open);
    if (fds[1].revents != 0) drain(err_pipe[0], outcome.err, err_open);
  }
  if (out_pipe[0] >= 0) close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  if (spawned == 0 && waitpid(pid, &status, 0) == pid) {
    // A signal is reported the way a shell does it: SIGABRT, number 6, gives 134.
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return outcome;
}

}  // namespace

Outcome run_tool(const Launch& launch) {
  std::vector<std::string> arguments;
  // Without the program name, argv holds just the given arguments and can even be empty.
  if (launch.with_program_name) arguments.push_back(MERIDEL_AUDIT_BINARY);
  arguments.insert(arguments.end(), launch.arguments.begin(), launch.arguments.end());
  return run(MERIDEL_AUDIT_BINARY, std::move(arguments), launch.environment, launch.stdout_stream);
}

Outcome run_tool(std::vector<std::string> arguments) {
  return run_tool(Launch(std::move(arguments)));
}

Outcome run_shell(const std::string& script) {
  // The script gets no changes to its environment, but MERIDEL_ variables are still removed.
  return run("/bin/sh", {"sh", "-c", script}, {}, Stream::Captured);
}

// The quotes keep a path with spaces in one piece when it is put into a run_shell script.
std::string tool_command() { return "'" + std::string(MERIDEL_AUDIT_BINARY) + "'"; }

std::string write_temp_file(const std::string& name, const std::string& bytes) {
  // The process id keeps test processes running side by side from overwriting each other's files.
  const std::string path = testing::TempDir() + std::to_string(getpid()) + "-" + name;
  // The temporary stream closes at the end of this statement, so the bytes are written out before
  // a tool opens the path.
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace meridel_audit::end_to_end
