/*
 * Starts and supervises child programs for tests. MergedEnv builds a child's environment from the
 * test's own plus overrides. Child starts a program with posix_spawnp, sends its stdout and stderr
 * to unlinked temporary files, and collects it by polling waitpid. Run wraps one Child from start
 * to finish, and WaitFor polls any condition against a deadline. A Child not yet collected when
 * destroyed is killed and reaped.
 */
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_env.h"

extern char** environ;

namespace kovra::testing {

using EnvOverrides = std::map<std::string, std::optional<std::string>>;

// An override replaces the inherited entry of the same name, and a nullopt override removes it.
// For example, {HOME: "/t", XDG_DATA_HOME: nullopt} drops both inherited entries and adds only
// HOME=/t. Inherited entries keep environ order, followed by the overrides in name order.
inline std::vector<std::string> MergedEnv(const EnvOverrides& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    if (!overrides.contains(name)) env.push_back(entry);
  }
  for (const auto& [name, value] : overrides) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}


inline std::string ReadAllFd(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

/// A child process started by a test; killed and collected at scope end if
/// it still runs. Its output goes to temporary files read on demand.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const EnvOverrides& env = {},
        bool close_stdio = false) {
    // mkstemp needs writable arrays whose XXXXXX part it replaces.
    char out_tpl[] = "/tmp/kovra-child-out-XXXXXX";
    char err_tpl[] = "/tmp/kovra-child-err-XXXXXX";
    out_fd_ = mkstemp(out_tpl);
    err_fd_ = mkstemp(err_tpl);
    // Unlinked at once: the open descriptors keep the files usable, and no name is left in /tmp.
    unlink(out_tpl);
    unlink(err_tpl);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (close_stdio) {
      // With close_stdio, the child starts with descriptors 0 to 2 closed instead of redirected.
      for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addclose(&actions, fd);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_adddup2(&actions, out_fd_, 1);
      posix_spawn_file_actions_adddup2(&actions, err_fd_, 2);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    auto env_strings = MergedEnv(env);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    // posix_spawnp searches PATH for args[0]. On failure pid_ becomes -1, Wait then reports 127,
    // and Signal and the destructor do nothing.
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    // Only a child not yet reaped is killed; a set status_ means waitpid already collected it.
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      int st;
      waitpid(pid_, &st, 0);
    }
    close(out_fd_);
    close(err_fd_);
  }

  pid_t pid() const { return pid_; }
  void Signal(int sig) const {
    if (pid_ > 0) kill(pid_, sig);
  }

  /// The exit code (128+signal for a signal), or nothing on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    // A child that never started reports 127, the code a shell gives for a command it cannot run.
    if (pid_ <= 0) return 127;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int st;
      // WNOHANG lets the loop check the deadline between polls, which are 10 ms apart.
      pid_t got = waitpid(pid_, &st, WNOHANG);
      if (got == pid_) {
        // For example, exit(3) gives 3, and a kill by SIGKILL (signal 9) gives 137.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      // On time-out the child keeps running; a later Wait or the destructor collects it.
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
  }

  std::string Stdout() const { return ReadFile(out_fd_); }
  std::string Stderr() const { return ReadFile(err_fd_); }

 private:
  // pread reads from offset 0 regardless of the descriptor's position. Output can therefore be
  // read repeatedly, even while the child is still writing.
  static std::string ReadFile(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    off_t off = 0;
    while ((n = pread(fd, buf, sizeof buf, off)) > 0) {
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::optional<int> status_;
};

struct RunResult {
  // -1 means the program did not finish within Run's time-out.
  int code = -1;
  std::string out;
  std::string err;
};

/// Runs a program to completion (or kills it after `timeout`).
inline RunResult Run(const std::vector<std::string>& argv, const EnvOverrides& env = {},
                     std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  Child child(argv, env);
  // On time-out the code is -1, and the Child destructor kills and reaps the program as Run
  // returns.
  auto code = child.Wait(timeout);
  return {code.value_or(-1), child.Stdout(), child.Stderr()};
}

/// Polls `condition` every 10 ms until it holds or `timeout` passes.
template <class F>
bool WaitFor(F condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check after the deadline, so a condition that became true during the final sleep
  // still counts.
  return condition();
}

}  // namespace kovra::testing
