/*
 * Decides whether a started OpenVPN tunnel is up by combining several signals: whether the process
 * is alive, fatal or completion phrases in its log, routes and interfaces on tun devices, and
 * state lines from the management interface. ReadinessProbe caches the log text, the route verdict
 * and the interface verdict, so one probe gathers each at most once. The free log and readiness
 * functions each build a fresh probe. WaitWith keeps retrying the management port and logs in when
 * a password file is set, then hands over to TalkToManagement. Once a deadline passes,
 * WaitForRoutes decides. Runner methods forward to these functions with the runner's own log path
 * and host.
 */
#include "openvpn/readiness.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <functional>
#include <thread>

#include "openvpn/internal.h"
#include "openvpn/runner.h"

namespace kovra::openvpn {
namespace {

constexpr std::string_view kInitComplete = "Initialization Sequence Completed";
constexpr std::string_view kNoTunDevice = "Cannot ioctl TUNSETIFF";
constexpr std::string_view kFatal = "Exiting due to fatal error";
// Each phrase is matched as written, and also lowercased against lowercased text. The TUNSETIFF
// phrase also appears in kNoTunDevice, so a log containing it counts both as a route failure and
// as fatal.
constexpr std::array<std::string_view, 6> kRouteFailures = {
    "route addition failed",         "ERROR: Linux route add command failed",
    "ROUTE: cannot resolve gateway", "Route addition via ipapi failed",
    "Cannot ioctl TUNSETIFF",        "Operation not permitted"};

using AliveCheck = std::function<bool()>;
using Connection = std::optional<ManagementConnection>;

bool Contains(std::string_view text, std::string_view phrase) {
  return text.find(phrase) != std::string_view::npos;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view Trim(std::string_view text) {
  // The cast to unsigned char keeps std::isspace defined for bytes above 127.
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

void PauseFor(Duration pause, Clock::time_point deadline) {
  // This can be negative once the deadline has passed.
  auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now());
  // The sleep is the smaller of pause and the time left, and never below zero. For example, a 50ms
  // pause with 20ms left sleeps 20ms, and with no time left it sleeps 0.
  std::this_thread::sleep_for(std::clamp(left, Duration(0), pause));
}

Duration Remaining(Clock::time_point deadline) {
  return std::chrono::duration_cast<Duration>(deadline - Clock::now());
}

// The first line of the password file, empty when there is none.
std::string ReadPassword(const std::string& path) {
  if (path.empty()) return "";
  // A missing or unreadable file leaves line empty, which the wait treats as "no password". Trim
  // drops a trailing newline or CR.
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return std::string(Trim(line));
}

// The checks that open every pass of the wait: a result ends the wait.
std::optional<Status> SharedChecks(const AliveCheck& alive, const std::string& log_path,
                                   const Host& host) {
  // The liveness check comes first, so a dead process is reported even when its log also has a
  // verdict.
  if (!alive()) return Fail("openvpn process exited before connecting");
  // A fresh probe on every pass makes each pass re-read the log, the routes and the interfaces.
  ReadinessProbe probe(log_path, host);
  // The fatal check runs before the up check, so a fatal phrase wins over a log that also shows
  // completion.
  if (std::optional<std::string> fatal = probe.LogShowsFatalError()) return Fail(*fatal);
  if (probe.TunnelLooksUp() || probe.LogShowsInitComplete()) return Status{};
  return std::nullopt;
}

// A state line that ends the wait, in the stream or in the reply to "state".
std::optional<Status> StateVerdict(std::string_view state_line, std::string_view received) {
  // An unrecognised line, such as a WAIT state, gives no verdict and the wait goes on.
  if (isConnectedStateLine(state_line)) return Status{};
  if (isFailureStateLine(state_line)) {
    // The message quotes the raw text. For a numeric reply this is the line before asStateLine
    // added its prefix.
    return Fail("openvpn entered state: " + std::string(received));
  }
  return std::nullopt;
}

std::optional<Status> QueryState(ManagementConnection& connection, const Timings& timings) {
  sendManagementCommand(connection, "state");
  Result<std::string> reply =
      readManagementState(connection, Clock::now() + timings.reply_deadline);
  // A failed or empty reply is not a verdict, and the caller goes on to read a streamed line.
  if (!reply || reply->empty()) return std::nullopt;
  return StateVerdict(asStateLine(*reply), *reply);
}

std::optional<Status> ReadStreamedLine(ManagementConnection& connection, const Timings& timings) {
  Result<std::string> line = connection.ReadLine(Clock::now() + timings.line_deadline);
  if (!line) return std::nullopt;
  std::string_view trimmed = Trim(*line);
  // OpenVPN holds until it gets "hold release", so answering the hold lets it continue. The hold
  // line itself decides nothing.
  if (trimmed.starts_with(">HOLD:")) {
    sendManagementCommand(connection, "hold release");
    return std::nullopt;
  }
  return StateVerdict(trimmed, trimmed);
}

// Phase 2: talking to the management interface until the deadline. A
// connection that closed (or refused our password) leaves passes of the
// shared checks, paced like a silent interface.
Status TalkToManagement(Connection connection, const AliveCheck& alive, const std::string& log_path,
                        Clock::time_point deadline, const Host& host) {
  const Timings& timings = host.timings;
  // This stays unset until the first query, so the first pass with a live connection queries at
  // once.
  std::optional<Clock::time_point> last_query;
  while (Clock::now() < deadline) {
    if (std::optional<Status> done = SharedChecks(alive, log_path, host)) return *done;
    if (!connection || connection->closed()) {
      // Without a connection, only the shared checks run, paced by line_deadline.
      PauseFor(timings.line_deadline, deadline);
      continue;
    }
    // Queries are spaced by query_spacing. The passes in between only read streamed lines.
    if (!last_query || Clock::now() - *last_query >= timings.query_spacing) {
      last_query = Clock::now();
      if (std::optional<Status> done = QueryState(*connection, timings)) return *done;
    }
    if (std::optional<Status> done = ReadStreamedLine(*connection, timings)) return *done;
  }
  // The loop exits only after the deadline, so Remaining is zero or negative here. WaitForRoutes
  // then runs its full route_wait.
  return WaitForRoutes(log_path, Remaining(deadline), host);
}

Status WaitWith(int port, const AliveCheck& alive, const std::string& log_path,
                const std::string& password_path, Duration timeout, const Host& host) {
  const Timings& timings = host.timings;
  // A port of zero or below falls back to 7505, and a timeout of zero or below falls back to
  // overall_wait.
  if (port <= 0) port = 7505;
  if (timeout <= Duration(0)) timeout = timings.overall_wait;
  Clock::time_point deadline = Clock::now() + timeout;
  // The password is read once, before any connection attempt.
  std::string password = ReadPassword(password_path);
  while (Clock::now() < deadline) {
    if (std::optional<Status> done = SharedChecks(alive, log_path, host)) return *done;
    Result<ManagementConnection> connection =
        ManagementConnection::Connect(port, timings.connect_timeout);
    if (connection) {
      if (password.empty()) {
        return TalkToManagement(std::move(*connection), alive, log_path, deadline, host);
      }
      // Any login result other than accepted or refused falls through to the pause, and a new
      // connection is tried.
      Login login = answerPasswordPrompt(*connection, password, deadline, timings);
      if (login == Login::kAccepted) {
        return TalkToManagement(std::move(*connection), alive, log_path, deadline, host);
      }
      if (login == Login::kRefused) {
        // A refused password does not end the wait. The shared checks keep running without a
        // connection until the deadline.
        return TalkToManagement(std::nullopt, alive, log_path, deadline, host);
      }
    }
    PauseFor(timings.connect_pause, deadline);
  }
  // The deadline has already passed here, so the route wait gets its full route_wait length.
  return WaitForRoutes(log_path, Remaining(deadline), host);
}

}  // namespace

bool logTextShowsRouteFailure(std::string_view text) {
  std::string lowered = Lower(text);
  return std::any_of(kRouteFailures.begin(), kRouteFailures.end(), [&](std::string_view phrase) {
    // Both sides are lowercased, so "ROUTE ADDITION FAILED" matches "route addition failed".
    return Contains(text, phrase) || Contains(lowered, Lower(phrase));
  });
}

// ---- ReadinessProbe ----

ReadinessProbe::ReadinessProbe(const Runner& runner)
    : log_path_(runner.LogPath()), host_(&runner.host) {}

ReadinessProbe::ReadinessProbe(std::string log_path, const Host& host)
    : log_path_(std::move(log_path)), host_(&host) {}

const std::string& ReadinessProbe::LogText() {
  // The log is read on first use only, and later verdicts of the same probe reuse the text.
  if (!log_) log_ = readLogContent(log_path_, *host_);
  return *log_;
}

bool ReadinessProbe::RoutesLookActive() {
  // The qualified name calls the free function rather than this member.
  if (!routes_) routes_ = openvpn::RoutesLookActive();
  return *routes_;
}

bool ReadinessProbe::TunInterfaceUp() {
  if (!interface_) interface_ = openvpn::TunInterfaceUp(*host_);
  return *interface_;
}

bool ReadinessProbe::TunnelLooksUp() { return RoutesLookActive() || TunInterfaceUp(); }

bool ReadinessProbe::LogShowsInitComplete() {
  // This is true whenever the tunnel looks up, even if the completion phrase never appeared.
  return TunnelLooksUp() || Contains(LogText(), kInitComplete);
}

bool ReadinessProbe::LogShowsConnected() {
  if (TunnelLooksUp()) return true;
  // Without a live tunnel, "connected" needs the completion phrase and no route-failure phrase.
  return Contains(LogText(), kInitComplete) && !logTextShowsRouteFailure(LogText());
}

bool ReadinessProbe::LogShowsRouteFailure() {
  return !TunnelLooksUp() && logTextShowsRouteFailure(LogText());
}

std::optional<std::string> ReadinessProbe::LogShowsFatalError() {
  // The TUN device check comes first, so its specific message wins when the generic fatal phrase
  // is also present.
  if (Contains(LogText(), kNoTunDevice)) {
    return "OpenVPN cannot create TUN device — reinstall with ./install.sh (configures sudo "
           "wrapper at /usr/local/lib/kovravpn/kovravpn-openvpn)";
  }
  if (Contains(LogText(), kFatal)) return "OpenVPN exited with a fatal error (see openvpn.log)";
  return std::nullopt;
}

Status ReadinessProbe::TunnelReady() {
  if (std::optional<std::string> fatal = LogShowsFatalError()) return Fail(*fatal);
  // Completion outranks a route-failure phrase, so a log with both is still ready.
  if (TunnelLooksUp() || LogShowsInitComplete()) return {};
  if (LogShowsRouteFailure()) {
    return Fail("VPN tunnel started but routing failed (see " + log_path_ + ")");
  }
  return Fail("openvpn has not completed initialization");
}

// ---- package operations ----

bool LogShowsInitComplete(const std::string& log_path, const Host& host) {
  return ReadinessProbe(log_path, host).LogShowsInitComplete();
}

bool LogShowsConnected(const std::string& log_path, const Host& host) {
  return ReadinessProbe(log_path, host).LogShowsConnected();
}

bool LogShowsRouteFailure(const std::string& log_path, const Host& host) {
  return ReadinessProbe(log_path, host).LogShowsRouteFailure();
}

std::optional<std::string> LogShowsFatalError(const std::string& log_path, const Host& host) {
  return ReadinessProbe(log_path, host).LogShowsFatalError();
}

Status logFatalFromLog(const std::string& log_path, const Host& host) {
  if (std::optional<std::string> fatal = LogShowsFatalError(log_path, host)) return Fail(*fatal);
  return {};
}

Status TunnelReady(const std::string& log_path, const Host& host) {
  return ReadinessProbe(log_path, host).TunnelReady();
}

Status WaitForRoutes(const std::string& log_path, Duration timeout, const Host& host) {
  // A timeout of zero or below means host.timings.route_wait.
  if (timeout <= Duration(0)) timeout = host.timings.route_wait;
  Clock::time_point deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    ReadinessProbe probe(log_path, host);
    if (std::optional<std::string> fatal = probe.LogShowsFatalError()) return Fail(*fatal);
    if (probe.TunnelLooksUp() || probe.LogShowsInitComplete()) return {};
    PauseFor(host.timings.route_pause, deadline);
  }
  // One last probe after the deadline decides between success, a route-failure message and a plain
  // timeout. Unlike the loop, it does not check for fatal phrases.
  ReadinessProbe probe(log_path, host);
  if (probe.TunnelLooksUp() || probe.LogShowsInitComplete()) return {};
  if (probe.LogShowsRouteFailure()) {
    return Fail("VPN routes failed to install (see " + log_path + ")");
  }
  return Fail("timed out waiting for VPN routes");
}

Status WaitUntilConnected(int port, pid_t pid, const std::string& log_path,
                          const std::string& password_path, Duration timeout, const Host& host) {
  // A pid of zero or below makes the process always count as alive.
  AliveCheck alive = [pid] { return pid <= 0 || processAlive(pid); };
  return WaitWith(port, alive, log_path, password_path, timeout, host);
}

// ---- Runner ----

Status Runner::WaitUntilConnected(Duration timeout) const {
  AliveCheck alive = [this] { return PID() <= 0 || IsRunning(); };
  Status waited =
      WaitWith(ManagementPort, alive, LogPath(), ManagementPasswordPath(), timeout, host);
  if (waited) return {};
  // A failed wait can still be overruled by an immediate readiness verdict.
  if (TunnelReady()) return {};
  std::string tail = TailLog(host.timings.log_tail_lines);
  // With an empty log tail, the wait's own error is returned unchanged.
  if (tail.empty()) return waited;
  std::string message = waited.error().message() + " — log: " + tail;
  // The original error is kept as the cause of the message that carries the tail.
  return Fail(Error(std::move(message), waited.error()));
}

Status Runner::TunnelReady() const { return openvpn::TunnelReady(LogPath(), host); }

bool Runner::LogShowsInitComplete() const { return openvpn::LogShowsInitComplete(LogPath(), host); }

bool Runner::LogShowsConnected() const { return openvpn::LogShowsConnected(LogPath(), host); }

// This ignores host, as the free function takes no host.
bool Runner::RoutesLookActive() const { return openvpn::RoutesLookActive(); }

bool Runner::TunInterfaceUp() const { return openvpn::TunInterfaceUp(host); }

}  // namespace kovra::openvpn
