#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "core/error.h"
#include "openvpn/host.h"

/// Telling when a started tunnel is up: from the process, the log, the
/// routing table, the network interfaces and the management interface.
namespace kovra::openvpn {

class Runner;

/// Waits until the tunnel is up. `port` <= 0 means 7505, `timeout` <= 0 the
/// overall wait, `pid` <= 0 skips the process check; `password_path` holds the
/// management interface password (empty: the interface asks for none).
Status WaitUntilConnected(int port, pid_t pid, const std::string& log_path,
                          const std::string& password_path, Duration timeout,
                          const Host& host = Host::System());
/// Waits for the tunnel to look up (`timeout` <= 0: the route wait).
Status WaitForRoutes(const std::string& log_path, Duration timeout,
                     const Host& host = Host::System());
/// An immediate verdict: no error when the tunnel is up.
Status TunnelReady(const std::string& log_path, const Host& host = Host::System());

bool LogShowsInitComplete(const std::string& log_path, const Host& host = Host::System());
bool LogShowsConnected(const std::string& log_path, const Host& host = Host::System());
bool LogShowsRouteFailure(const std::string& log_path, const Host& host = Host::System());
/// The message for a fatal error in the log, if there is one.
std::optional<std::string> LogShowsFatalError(const std::string& log_path,
                                              const Host& host = Host::System());

/// Whether the routing table sends traffic through a tun device.
bool RoutesLookActive();
/// Whether some tun interface is up with an IPv4 address.
bool TunInterfaceUp(const Host& host = Host::System());

/// The readiness checks of one moment, each signal gathered at most once:
/// the route verdict, the interface verdict and the log text. Answers are
/// those of the free functions; meant for one status request.
class ReadinessProbe {
 public:
  explicit ReadinessProbe(const Runner& runner);
  ReadinessProbe(std::string log_path, const Host& host);

  bool RoutesLookActive();
  bool TunInterfaceUp();
  bool TunnelLooksUp();
  bool LogShowsInitComplete();
  bool LogShowsConnected();
  bool LogShowsRouteFailure();
  std::optional<std::string> LogShowsFatalError();
  Status TunnelReady();

 private:
  const std::string& LogText();

  std::string log_path_;
  const Host* host_;
  std::optional<bool> routes_;
  std::optional<bool> interface_;
  std::optional<std::string> log_;
};

}  // namespace kovra::openvpn
