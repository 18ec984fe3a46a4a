/*
 * Launches one OpenVPN child and tracks it until it ends. Start resolves the binary and checks
 * privileges: a usable sudo wrapper, or else the network-admin capability. It then clears the
 * previous tunnel's log and status files, writes a fresh management password and spawns the
 * process. A detached thread waits for the child and sets a shared flag that Stop and IsRunning
 * read, so the child is reaped without any other call to wait. Every path derives from ProfileDir
 * on each call.
 */
#include "openvpn/runner.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>

#include "core/text.h"
#include "openvpn/internal.h"
#include "openvpn/launch.h"
#include "openvpn/process.h"
#include "paths/paths.h"

namespace kovra::openvpn {

// Shared by the Runner and the waiter thread through shared_ptr, so the thread keeps it alive even
// after the Runner is gone; exited is atomic because that thread writes it while others read it.
struct Runner::Child {
  pid_t pid = 0;
  std::atomic<bool> exited{false};
};

namespace {

Status RemoveIfPresent(const std::string& path) {
  // A missing file counts as removed, so first runs and repeated cleanups both succeed.
  if (unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return Fail(SysError("remove", path, errno));
}

Result<std::string> RandomPassword() {
  unsigned char bytes[24];
  size_t filled = 0;
  // getrandom may fill fewer bytes than asked or be interrupted; the loop retries on EINTR and
  // accumulates until all 24 bytes are set.
  while (filled < sizeof bytes) {
    ssize_t n = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SysError("getrandom", "", errno));
    filled += static_cast<size_t>(n);
  }
  // Hex keeps the password printable: 24 bytes become 48 characters.
  return HexEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// A fresh file of mode 0600 holding a new random password.
Status WritePasswordFile(const std::string& path) {
  // Removing first is what lets the O_EXCL create below succeed on a later Start.
  if (Status removed = RemoveIfPresent(path); !removed) return removed;
  Result<std::string> password = RandomPassword();
  if (!password) return Fail(password.error());
  // O_EXCL with O_NOFOLLOW refuses any file or symlink that appears at the path meanwhile, and
  // 0600 applies at creation.
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return Fail(SysError("create", path, errno));
  std::string line = *password + "\n";
  if (write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    return Fail(SysError("write", path, errno));
  }
  return {};
}

}  // namespace

std::string Runner::LogPath() const { return paths::Join({ProfileDir, "openvpn.log"}); }

std::string Runner::StatusPath() const { return paths::Join({ProfileDir, "openvpn-status.log"}); }

std::string Runner::ManagementPasswordPath() const {
  return paths::Join({ProfileDir, "openvpn-management.pass"});
}

Status Runner::Start() {
  // Written back before any other check, so the port reads 7505 even when Start then fails.
  if (ManagementPort == 0) ManagementPort = kDefaultManagementPort;
  // child_ stays set after the child ends, so a Runner starts at most once.
  if (child_) return Fail("openvpn already started");
  Result<std::string> binary = ResolveBinary();
  if (!binary) return Fail(binary.error());
  OpenVPNPath = *binary;
  // When the wrapper is usable the capability check is skipped entirely.
  bool use_wrapper = SudoWrapperAvailable(host);
  if (!use_wrapper) {
    if (Status usable = requireNetAdminCapability(OpenVPNPath); !usable) return usable;
  }
  // A new OpenVPN truncates its log only once it runs: remove the previous
  // tunnel's log so that no check reads it as this tunnel's.
  for (const std::string& old : {LogPath(), StatusPath()}) {
    if (Status removed = RemoveIfPresent(old); !removed) return removed;
  }
  if (Status written = WritePasswordFile(ManagementPasswordPath()); !written) return written;

  std::vector<std::string> args = openvpnArguments(
      {ConfigPath, LogPath(), StatusPath(), ManagementPasswordPath(), AuthPath}, ManagementPort);
  LaunchCommand command = ResolveLaunchCommand(OpenVPNPath, args, use_wrapper, host);
  SpawnOptions options{command.program, command.args, ProfileDir, std::nullopt, true};
  // Only a direct launch gets the adjusted environment; through the wrapper the inherited one
  // passes unchanged.
  if (!command.through_wrapper) options.env = launchEnvironment(OpenVPNPath, CurrentEnvironment());
  Result<pid_t> pid = Spawn(options);
  // On a spawn failure child_ stays empty, so PID returns 0 and Stop sends nothing.
  if (!pid) return Fail(pid.error());

  auto child = std::make_shared<Child>();
  child->pid = *pid;
  // Collect exactly this child as soon as it ends, so that no zombie stays
  // behind and IsRunning turns false at once.
  std::thread([child] {
    WaitForChild(child->pid);
    child->exited = true;
  }).detach();
  child_ = std::move(child);
  return {};
}

Status Runner::Stop() {
  // Nothing to signal before Start or once the waiter has seen the exit, so repeated calls succeed
  // quietly.
  if (!child_ || child_->exited) return {};
  if (kill(child_->pid, SIGTERM) != 0) return Fail(SysError("signal", "openvpn", errno));
  return {};
}

pid_t Runner::PID() const { return child_ ? child_->pid : 0; }

// processAlive covers the gap before the waiter thread has set exited.
bool Runner::IsRunning() const { return child_ && !child_->exited && processAlive(child_->pid); }

std::string Runner::TailLog(int lines) const { return tailLog(LogPath(), lines, host); }

}  // namespace kovra::openvpn
