#include "daemon/lifecycle.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <thread>
#include <vector>

#include "core/fd.h"
#include "core/file.h"
#include "core/proc.h"
#include "core/text.h"
#include "daemonrpc/rpc.h"
#include "paths/paths.h"

extern char** environ;

namespace kovra::daemon {
namespace {

constexpr std::array<const char*, 2> kDaemonNames = {"kovrad", "zariruvo"};
constexpr std::string_view kDeletedMark = " (deleted)";

bool probeSocket() {
  return daemonrpc::ConnectUnix(paths::DaemonSocketPath(), kProbeTimeout).has_value();
}

std::optional<std::string> readLink(const std::string& path) {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return buf;
}

std::optional<std::string> realPath(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string out = resolved;
  free(resolved);
  return out;
}

std::string dirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

bool isExecutableFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The first executable `name` in the PATH directories. A hit in a relative
// entry ("" or ".") ends the search empty-handed: the daemon is never
// started from whatever the current directory happens to be.
std::string searchPath(const std::string& path_env, const std::string& name) {
  size_t start = 0;
  while (start <= path_env.size()) {
    size_t end = path_env.find(':', start);
    if (end == std::string::npos) end = path_env.size();
    std::string dir = path_env.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (isExecutableFile(candidate)) return dir.front() == '/' ? candidate : "";
    start = end + 1;
  }
  return "";
}

std::vector<std::string> commandLine(pid_t pid) {
  auto raw = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  if (!raw) return args;
  size_t start = 0;
  while (start < raw->size()) {
    size_t end = raw->find('\0', start);
    if (end == std::string::npos) end = raw->size();
    args.push_back(raw->substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// Holds an exclusive flock on the runtime directory's start lock.
class StartLock {
 public:
  StartLock() {
    std::string path = paths::Join({paths::RuntimeDir(), "kovrad.lock"});
    fd_ = UniqueFd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd_) return;
    while (flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  }

 private:
  UniqueFd fd_;  // closing it releases the lock
};

}  // namespace

bool processAlive(pid_t pid) {
  if (pid < 1 || kill(pid, 0) != 0) return false;
  // A stopped daemon that nobody has reaped yet still takes signal 0.
  std::optional<ProcStat> stat = ReadProcStat(pid);
  return !stat || stat->state != 'Z';
}

bool runsDaemonExecutable(pid_t pid) {
  std::vector<std::string> args = commandLine(pid);
  // argv[0] for a program, argv[1] when an interpreter runs a script.
  for (size_t i = 0; i < 2 && i + 1 < args.size(); ++i) {
    std::string name = baseName(args[i]);
    for (const char* daemon_name : kDaemonNames) {
      if (name == daemon_name && args[i + 1] == "run") return true;
    }
  }
  return false;
}

Result<pid_t> readDaemonPID() {
  std::string path = paths::DaemonPIDPath();
  auto text = ReadFile(path);
  if (!text) return Fail(text.error());
  std::string_view digits = TrimSpace(*text);
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  long long value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  bool starts_with_digit = !digits.empty() && digits.front() >= '0' && digits.front() <= '9';
  if (!starts_with_digit || ec != std::errc() || end != digits.data() + digits.size() ||
      value > INT_MAX) {
    return Fail("parsing pid file " + path + ": invalid syntax");
  }
  return static_cast<pid_t>(negative ? -value : value);
}

std::string resolveDaemonPathFrom(const std::string& self_exe, const std::string& path_env) {
  if (!self_exe.empty()) {
    std::string dir = dirName(self_exe);
    for (const char* name : kDaemonNames) {
      std::string candidate = paths::Join({dir, name});
      if (exists(candidate)) return candidate;
    }
  }
  for (const char* name : kDaemonNames) {
    if (std::string found = searchPath(path_env, name); !found.empty()) return found;
  }
  return "";
}

std::string resolveDaemonPath() {
  return resolveDaemonPathFrom(readLink("/proc/self/exe").value_or(""), paths::Env("PATH"));
}

bool isDaemonCurrent() {
  if (!probeSocket()) return false;
  auto pid = readDaemonPID();
  if (!pid || *pid < 1) return true;
  if (!processAlive(*pid)) return false;
  std::string wanted_path = resolveDaemonPath();
  auto expected = realPath(wanted_path.empty() ? "kovrad" : wanted_path);
  if (!expected) return true;
  auto running = readLink("/proc/" + std::to_string(*pid) + "/exe");
  if (!running) return true;
  // An executable replaced in place since the daemon started is marked
  // " (deleted)"; its path is still the one we would start.
  if (running->size() >= kDeletedMark.size() && running->ends_with(kDeletedMark)) {
    running->resize(running->size() - kDeletedMark.size());
  }
  return realPath(*running).value_or(*running) == *expected;
}

void stopDaemon() {
  auto pid = readDaemonPID();
  // A pid file can outlive its daemon and its number be reused: only a
  // process that runs a daemon executable is ever signalled.
  if (pid && processAlive(*pid) && runsDaemonExecutable(*pid)) {
    kill(*pid, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + kStopGrace;
    while (std::chrono::steady_clock::now() < deadline && processAlive(*pid)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (processAlive(*pid)) kill(*pid, SIGKILL);
  }
  unlink(paths::DaemonSocketPath().c_str());
  unlink(paths::DaemonPIDPath().c_str());
}

std::optional<pid_t> osExec(const std::string& path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) posix_spawn_file_actions_addclose(&actions, fd);
  }
  // Nothing else of ours either: an inherited pipe would keep whoever reads
  // its other end waiting for as long as the daemon lives.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::string run = "run";
  char* argv[] = {const_cast<char*>(path.c_str()), run.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::nullopt;
  return pid;
}

Status startDaemon() {
  if (auto dirs = paths::EnsureDirs(); !dirs) return dirs;
  std::string path = resolveDaemonPath();
  if (path.empty()) {
    return Fail("could not find kovrad — reinstall the CLI or ensure kovrad is on PATH");
  }
  if (!osExec(path)) return Fail("could not start kovrad");
  for (int probe = 0; probe < kStartProbes; ++probe) {
    std::this_thread::sleep_for(kStartProbeInterval);
    if (probeSocket()) return {};
  }
  return Fail("kovrad failed to start");
}

Status EnsureDaemonRunning() {
  if (isDaemonCurrent()) return {};
  if (auto dirs = paths::EnsureDirs(); !dirs) return dirs;
  StartLock lock;
  // Another client may have started the daemon while we waited for the lock.
  if (isDaemonCurrent()) return {};
  stopDaemon();
  return startDaemon();
}

}  // namespace kovra::daemon
