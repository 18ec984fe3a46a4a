#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

/// A record of the running OpenVPN in the runtime directory, so that a
/// daemon that starts after a crash can end the tunnel its predecessor left.
namespace kovra::daemon {

/// The process's start time in clock ticks since boot (from /proc), which
/// tells a reused pid from the process that first had it.
std::optional<unsigned long long> ProcessStartTime(pid_t pid);

/// Path of the record: "openvpn.pid" in the runtime directory.
std::string TunnelRecordPath();
/// Writes "<pid> <start time>\n"; best effort.
void RecordTunnel(pid_t pid);
void ClearTunnelRecord();

/// Stops the recorded OpenVPN if that very process still runs (SIGTERM,
/// SIGKILL after `grace_ms`), then removes the record. Returns the pid that
/// was stopped, if any.
std::optional<pid_t> StopRecordedTunnel(int grace_ms = 2000);

}  // namespace kovra::daemon
