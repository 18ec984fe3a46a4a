#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/fd.h"

/// Starting outside programs: always an argument list, never a shell.
namespace kovra::openvpn {

struct SpawnOptions {
  /// A path, or a bare name looked up on PATH.
  std::string program;
  /// The arguments after the program name.
  std::vector<std::string> args;
  /// Working directory of the child; empty keeps ours.
  std::string cwd;
  /// "NAME=value" entries; absent passes our own environment on.
  std::optional<std::vector<std::string>> env;
  /// Detach the child from our session and process group.
  bool new_session = true;
};

/// Starts a child with standard streams on the null device and returns its
/// pid; the caller must collect it.
Result<pid_t> Spawn(const SpawnOptions& options);

enum class Capture { kNothing, kStdout, kStdoutAndStderr };

struct RunResult {
  /// The exit status, or -1 when the program did not exit normally.
  int exit_status = -1;
  std::string output;
};

/// Runs a program to completion (found on PATH when a bare name), capturing
/// what `capture` asks for; the rest goes to the null device.
Result<RunResult> RunToCompletion(const std::string& program, const std::vector<std::string>& args,
                                  Capture capture);

/// Waits for one specific child, retrying on EINTR; -1 when not a normal exit.
int WaitForChild(pid_t pid);

/// Our environment as "NAME=value" entries.
std::vector<std::string> CurrentEnvironment();

}  // namespace kovra::openvpn
