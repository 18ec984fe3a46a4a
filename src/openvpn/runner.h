#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "core/error.h"
#include "openvpn/host.h"

namespace kovra::openvpn {

/// One supervised OpenVPN process. The daemon fills in the paths, calls
/// `Start` once and shares the Runner (as std::shared_ptr) between its state
/// and the readiness task; all later use only reads it, so it needs no lock.
class Runner {
 public:
  /// Directory in which OpenVPN runs and writes its log, status file and
  /// management password.
  std::string ProfileDir;
  /// The profile OpenVPN runs.
  std::string ConfigPath;
  /// The user name and password file, or empty for none.
  std::string AuthPath;
  /// Port of the management interface on 127.0.0.1; 0 means 7505, which
  /// `Start` writes back.
  int ManagementPort = 0;
  /// Written by `Start`: the executable that `ResolveBinary` found.
  std::string OpenVPNPath;
  /// The machine as seen by this runner; tests shorten or replace parts.
  Host host = Host::System();

  Runner() = default;
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;
  /// Leaves a running child alone: the daemon stops it explicitly.
  ~Runner() = default;

  /// Resolves the executable, checks privileges and launches OpenVPN without
  /// waiting for the tunnel. On an error nothing has been started.
  Status Start();
  /// Sends SIGTERM to the child (when there is one) and returns at once.
  Status Stop();
  /// The child's process id, 0 when none was started.
  pid_t PID() const;
  /// Whether the child still runs; false as soon as it has ended.
  bool IsRunning() const;

  std::string LogPath() const;
  std::string StatusPath() const;
  /// The file with this tunnel's management interface password.
  std::string ManagementPasswordPath() const;
  /// The last `lines` log lines joined with " | "; empty for an empty log.
  std::string TailLog(int lines) const;

  /// Waits until the tunnel is up (time-out <= 0: 90 s, plus the route wait);
  /// a failure carries the tail of the log.
  Status WaitUntilConnected(Duration timeout) const;
  Status TunnelReady() const;
  bool LogShowsInitComplete() const;
  bool LogShowsConnected() const;
  bool RoutesLookActive() const;
  bool TunInterfaceUp() const;

 private:
  struct Child;
  std::shared_ptr<Child> child_;
};

}  // namespace kovra::openvpn
