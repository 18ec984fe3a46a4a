/*
 * Keeps the daemon's one OpenVPN connection behind mutex mu and moves it between disconnected,
 * connecting and connected. beginConnect stops any earlier tunnel, starts a Runner, records its
 * pid and hands the wait for the tunnel to a background thread. finishConnect then marks the state
 * connected or tears the runner down, but only if that runner is still the current one. status
 * reads the state under the same lock and may promote or demote it from the probes and the
 * process. Background threads live in tasks_ under their own mutex and are joined on destruction.
 */
#include "daemon/state.h"

#include <sys/stat.h>

#include "daemon/recovery.h"
#include "openvpn/readiness.h"
#include "paths/paths.h"

namespace kovra::daemon {

State::State(service::VPNService* svc, std::chrono::milliseconds ready_wait)
    : svc_(svc), ready_wait_(ready_wait) {}

// Joins every readiness thread, so none outlives the State it reaches through this. Each can run
// as long as its wait for the tunnel.
State::~State() {
  std::lock_guard lock(tasks_mu_);
  for (Task& task : tasks_) task.thread.join();
}

// Takes mu itself, so a caller must not already hold it; std::mutex is not recursive.
std::string State::activeCountryCodeLocked() {
  std::lock_guard lock(mu);
  return connectionState == "connected" ? connectedCountryCode : "";
}

// The caller holds mu. The tunnel record is cleared only when a runner existed, but the fields are
// reset in either case.
void State::disconnectLocked() {
  if (runner) {
    (void)runner->Stop();
    runner.reset();
    ClearTunnelRecord();
  }
  connectionState = "disconnected";
  lastError.clear();
  connectedCountryCode.clear();
  connectedName.clear();
  connectedAt.reset();
  configPath.clear();
}

void State::disconnect() {
  std::lock_guard lock(mu);
  disconnectLocked();
}

Status State::beginConnect(const service::ConnectResult& result, const std::string& profile_path) {
  std::lock_guard lock(mu);
  disconnectLocked();
  const std::string profiles_dir = paths::ProfilesDir();
  // The name after the last slash. With no slash, rfind gives npos and npos + 1 wraps to 0, so the
  // whole string is used. For example, /p/de-1.ovpn gives de-1.ovpn and looks for de-1-auth.txt in
  // the profiles directory.
  std::string name = profile_path.substr(profile_path.rfind('/') + 1);
  std::string auth_path =
      paths::Join({profiles_dir, stringsTrimSuffix(name, ".ovpn") + "-auth.txt"});

  auto next = std::make_shared<openvpn::Runner>();
  next->ProfileDir = profiles_dir;
  next->ConfigPath = profile_path;
  next->AuthPath = fileExists(auth_path) ? auth_path : "";
  // On failure the earlier tunnel is already stopped, so the state is left disconnected with no
  // runner.
  if (auto started = next->Start(); !started) return started;

  runner = next;
  RecordTunnel(next->PID());
  connectionState = "connecting";
  lastError.clear();
  connectedCountryCode = result.CountryCode;
  connectedName = result.Country;
  connectedAt.reset();
  configPath = profile_path;
  // Runs while mu is held. The thread takes mu only after its wait, so beginConnect returns with
  // the state still connecting.
  spawnFinishConnect(next, profile_path);
  return {};
}

// Takes tasks_mu_ while the caller holds mu. The destructor takes only tasks_mu_, so the two locks
// are never taken in the opposite order here.
void State::spawnFinishConnect(std::shared_ptr<openvpn::Runner> started, std::string profile_path) {
  std::lock_guard lock(tasks_mu_);
  // Collect the tasks that have ended, so the list stays short.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // done is stored as the thread's last step, so this join returns at once.
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The thread holds its own copy of the shared_ptr, so the runner stays alive even after runner
  // is reset or replaced.
  std::thread thread([this, started, profile_path, done] {
    finishConnect(started, profile_path);
    done->store(true);
  });
  tasks_.push_back({std::move(thread), done});
}

void State::finishConnect(std::shared_ptr<openvpn::Runner> started, std::string profile_path) {
  Status outcome = started->WaitUntilConnected(ready_wait_);
  if (!outcome) {
    // The wait's verdict is overruled by any sign that the tunnel is up.
    openvpn::ReadinessProbe probe(*started);
    // A sign counts only while the process still runs, so traces left by an OpenVPN that has since
    // exited rescue nothing.
    auto rescued = [&](bool sign) { return sign && started->IsRunning(); };
    if (rescued(probe.TunnelReady().has_value()) || rescued(probe.TunInterfaceUp()) ||
        rescued(probe.RoutesLookActive()) || rescued(probe.LogShowsInitComplete()) ||
        rescued(probe.LogShowsConnected())) {
      outcome = {};
    }
  }

  std::lock_guard lock(mu);
  // This compares pointers. A later beginConnect or disconnect has already stopped this runner
  // through disconnectLocked.
  if (runner != started) return;  // replaced or cleared meanwhile; not ours to touch
  if (!outcome) {
    (void)started->Stop();
    runner.reset();
    ClearTunnelRecord();
    connectionState = "disconnected";
    lastError = outcome.error().message() + " (see " + started->LogPath() + ")";
    connectedCountryCode.clear();
    connectedName.clear();
    connectedAt.reset();
    configPath.clear();
    return;
  }
  connectionState = "connected";
  connectedAt = Timestamp::Now();
  configPath = profile_path;
  lastError.clear();
}

bool State::runnerRunning() const { return runner && runner->IsRunning(); }

int64_t State::runnerPID() const { return runner ? runner->PID() : 0; }

json::Value State::status() {
  std::lock_guard lock(mu);
  std::string reported = connectionState.empty() ? "disconnected" : connectionState;
  const bool running = runnerRunning();
  // Promotion here as well as in finishConnect lets a poll see connected before the background
  // wait ends. An existing connectedAt is kept.
  if (reported == "connecting" && running) {
    openvpn::ReadinessProbe probe(*runner);
    if (probe.RoutesLookActive() || probe.LogShowsConnected() || probe.LogShowsInitComplete() ||
        probe.TunInterfaceUp() || probe.TunnelReady()) {
      connectionState = "connected";
      if (!connectedAt) connectedAt = Timestamp::Now();
      reported = "connected";
    }
  } else if (reported == "connecting") {
    if (lastError.empty()) lastError = "openvpn exited before connecting";
    reported = "disconnected";
  } else if (reported == "connected" && !running) {
    if (lastError.empty()) lastError = "openvpn stopped unexpectedly";
    reported = "disconnected";
  }

  // openvpn_pid is 0 when there is no runner.
  json::Value out = {{"state", reported},
                     {"country", connectedName},
                     {"country_code", connectedCountryCode},
                     {"openvpn_pid", runnerPID()}};
  if (connectedAt) out["since"] = FormatSince(*connectedAt);
  if (!lastError.empty()) out["error"] = lastError;
  return out;
}

std::string FormatSince(const Timestamp& t) {
  Timestamp whole = t;
  // Drops the fraction of a second, so 12:00:05.7 is shown as 12:00:05.
  whole.time = std::chrono::floor<std::chrono::seconds>(t.time);
  return FormatRFC3339(whole);
}

bool fileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::string stringsTrimSuffix(const std::string& text, const std::string& suffix) {
  // A suffix longer than the text never matches. ("de.ovpn", ".ovpn") gives "de", and ("de",
  // ".ovpn") returns "de" unchanged.
  if (text.size() >= suffix.size() &&
      text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0) {
    return text.substr(0, text.size() - suffix.size());
  }
  return text;
}

}  // namespace kovra::daemon
