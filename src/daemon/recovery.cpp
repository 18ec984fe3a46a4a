/*
 * Records the tunnel process as its pid plus its start time in openvpn.pid in the runtime
 * directory. Later it stops that process only when the same pid still shows the same start time,
 * so a reused pid is never signalled. StopRecordedTunnel consumes the record whether or not it
 * acts on it.
 */
#include "daemon/recovery.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/fd.h"
#include "core/proc.h"
#include "paths/paths.h"

namespace kovra::daemon {

std::optional<unsigned long long> ProcessStartTime(pid_t pid) {
  std::optional<ProcStat> stat = ReadProcStat(pid);
  // Gives nullopt for an unreadable stat or a process that has exited, so comparisons against a
  // recorded start time fail.
  if (!stat || stat->Exited()) return std::nullopt;
  return stat->start_time;
}

std::string TunnelRecordPath() { return paths::Join({paths::RuntimeDir(), "openvpn.pid"}); }

void RecordTunnel(pid_t pid) {
  auto start = ProcessStartTime(pid);
  if (!start) return;
  UniqueFd fd(open(TunnelRecordPath().c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return;
  std::string text = std::to_string(pid) + " " + std::to_string(*start) + "\n";
  (void)!write(fd.get(), text.data(), text.size());
}

void ClearTunnelRecord() { unlink(TunnelRecordPath().c_str()); }

std::optional<pid_t> StopRecordedTunnel(int grace_ms) {
  std::ifstream in(TunnelRecordPath());
  long long pid = 0;
  unsigned long long recorded_start = 0;
  bool readable = static_cast<bool>(in >> pid >> recorded_start);
  // The record is removed before it is validated, so a stale or garbled record is acted on at most
  // once.
  ClearTunnelRecord();
  if (!readable || pid <= 0 || pid > INT32_MAX) return std::nullopt;
  auto target = static_cast<pid_t>(pid);
  if (ProcessStartTime(target) != recorded_start) return std::nullopt;
  if (kill(target, SIGTERM) != 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms);
  // The loop ends once the start time stops matching (the process is gone or the pid was reused),
  // or it sends SIGKILL after grace_ms; either way the target pid is returned.
  while (ProcessStartTime(target) == recorded_start) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(target, SIGKILL);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return target;
}

}  // namespace kovra::daemon
