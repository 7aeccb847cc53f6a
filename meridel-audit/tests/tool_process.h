// Runs the built meridel_audit binary, alone or inside a shell script, and captures its output
// streams and exit status: the one launcher of the end-to-end tests.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace meridel_audit::end_to_end {

/// What a run printed and how it ended.
struct Outcome {
  std::string out;
  std::string err;
  int status = -1;  ///< the exit status, or 128 + the signal that ended the run; -1: not started
};

/// What the tool's stdout is. Captured: a pipe the test reads; Closed: no descriptor 1 at all;
/// Unread: a pipe whose read end is already closed; SlowNonBlocking: a non-blocking pipe that the
/// test starts reading only once the tool has had time to fill it.
enum class Stream { Captured, Closed, Unread, SlowNonBlocking };

/// How to start the tool: its arguments after the program name, changes to the environment
/// (nullopt unsets) and what its stdout is.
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

/// Runs the tool as `launch` says and waits for it. Its environment is the caller's without any
/// of the tool's own settings (MERIDEL_...), then `launch.environment`: so no setting of the
/// shell that runs the tests, such as a backtrace switch, reaches a report.
Outcome run_tool(const Launch& launch);
Outcome run_tool(std::vector<std::string> arguments);

/// Runs `script` with /bin/sh, in the environment run_tool() gives the tool, with its stdout and
/// stderr captured; tool_command() names the tool in it.
Outcome run_shell(const std::string& script);

/// The tool's path, quoted for a shell script.
std::string tool_command();

/// Writes `bytes` to a file of the test temporary directory and returns its path. CTest runs
/// every test in a process of its own, side by side: the process id in the name keeps their
/// files apart.
std::string write_temp_file(const std::string& name, const std::string& bytes);

/// The whole content of the file at `path`.
std::string read_file(const std::string& path);

}  // namespace meridel_audit::end_to_end
