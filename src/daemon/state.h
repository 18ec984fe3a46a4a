#pragma once

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/error.h"
#include "core/json.h"
#include "core/timestamp.h"
#include "daemon/server.h"
#include "openvpn/runner.h"
#include "service/service.h"

namespace kovra::daemon {

/// The daemon's one VPN connection: which OpenVPN runs, for which country,
/// since when the tunnel is up and what went wrong last.
class State {
 public:
  /// `ready_wait` is how long a new tunnel is given to come up.
  explicit State(service::VPNService* svc,
                 std::chrono::milliseconds ready_wait = std::chrono::seconds(90));
  ~State();  // waits for the background readiness tasks
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  /// The connected country's code; empty unless the stored state is
  /// "connected". Takes the lock itself.
  std::string activeCountryCodeLocked();
  /// Stops any earlier tunnel and starts OpenVPN on the profile.
  Status beginConnect(const service::ConnectResult& result, const std::string& profile_path);
  void disconnect();
  /// The status object; may promote "connecting" to "connected".
  json::Value status();

  service::VPNService& svc() { return *svc_; }

 private:
  void finishConnect(std::shared_ptr<openvpn::Runner> runner, std::string profile_path);
  void disconnectLocked();
  int64_t runnerPID() const;
  bool runnerRunning() const;
  void spawnFinishConnect(std::shared_ptr<openvpn::Runner> runner, std::string profile_path);

  std::mutex mu;
  service::VPNService* svc_;
  std::shared_ptr<openvpn::Runner> runner;
  std::string connectionState;
  std::string lastError;
  std::string connectedCountryCode;
  std::string connectedName;
  std::optional<Timestamp> connectedAt;
  std::string configPath;

  const std::chrono::milliseconds ready_wait_;
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasks_mu_;
  std::list<Task> tasks_;
};

/// "status", "disconnect", "connect" and "countries.list".
void RegisterConnectionMethods(Server& server, State& state);
/// "login.status" and "logout".
void RegisterAccountMethods(Server& server, State& state);

/// RFC 3339 with whole seconds in the local zone ("Z" at offset zero).
std::string FormatSince(const Timestamp& t);

bool fileExists(const std::string& path);
std::string stringsTrimSuffix(const std::string& text, const std::string& suffix);

}  // namespace kovra::daemon
