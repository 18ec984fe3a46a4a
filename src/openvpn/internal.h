#pragma once

// Package-internal operations of the OpenVPN supervision, declared here so
// that tests can reach them. Nothing outside src/openvpn includes this.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "openvpn/host.h"
#include "openvpn/process.h"

namespace kovra::openvpn {

// ---- launch ----

/// The executable candidates in order, the home ones below `home`.
std::vector<std::string> openvpnCandidates(const std::string& home);
/// ResolveBinary over explicit override values and candidates.
Result<std::string> resolveBinaryFrom(const std::vector<std::string>& overrides,
                                      const std::vector<std::string>& candidates);
/// The first wrapper candidate that is an executable non-directory, or empty.
std::string resolveOpenVPNWrapper(const Host& host = Host::System());
Status requireNetAdminCapability(const std::string& path);
/// FileCapsUsable as seen by the user `uid`.
Status fileCapsUsable(const std::string& path, uid_t uid);

struct ArgumentPaths {
  std::string config;
  std::string log;
  std::string status;
  std::string management_password;
  std::string auth;  // empty: no auth file
};
/// The OpenVPN argument list: 35 arguments, 39 with an auth file.
std::vector<std::string> openvpnArguments(const ArgumentPaths& paths, int management_port);
/// `environment` with LD_LIBRARY_PATH led by the executable's directory.
std::vector<std::string> launchEnvironment(const std::string& openvpn_path,
                                           const std::vector<std::string>& environment);

// ---- logs and processes ----

std::string readLogContent(const std::string& path, const Host& host = Host::System());
std::string readRootOwnedFile(const std::string& path, const Host& host = Host::System());
/// The last `lines` lines (10 when <= 0) of the log, joined with " | ".
std::string tailLog(const std::string& path, int lines, const Host& host = Host::System());
/// Whether the process exists and has not ended (a zombie has ended).
bool processAlive(pid_t pid);

// ---- readiness ----

using Clock = std::chrono::steady_clock;

bool routesViaTunInTable();
/// Whether `ip route show table main` output sends all traffic (a default
/// route or the two /1 halves) through a tun device.
bool routeTableSendsAllViaTun(std::string_view output);
/// Whether `ip route get <address>` output goes through a tun device.
bool routeGetGoesViaTun(std::string_view output);
bool tunnelLooksUp(const Host& host = Host::System());
bool logTextShowsRouteFailure(std::string_view text);
Status logFatalFromLog(const std::string& log_path, const Host& host = Host::System());

/// A TCP connection to the management interface, read line by line with
/// deadlines through a 4096-byte buffer.
class ManagementConnection {
 public:
  static Result<ManagementConnection> Connect(int port, Duration timeout);
  /// A connection over a stream that is already open (tests and fuzzing).
  static ManagementConnection Adopt(UniqueFd fd) { return ManagementConnection(std::move(fd)); }
  /// One line without its "\n"; an error on a passed deadline or a closed
  /// connection (then `closed()` says yes). A partial line stays buffered.
  Result<std::string> ReadLine(Clock::time_point deadline);
  /// Waits until `text` has arrived (it may end without a line break) and
  /// consumes it.
  bool WaitForText(std::string_view text, Clock::time_point deadline);
  /// Writes all of `data`; false on a write error.
  bool Write(std::string_view data);
  bool closed() const { return closed_; }

 private:
  explicit ManagementConnection(UniqueFd fd) : fd_(std::move(fd)) {}
  bool Fill(Clock::time_point deadline);

  UniqueFd fd_;
  std::string buffer_;
  bool closed_ = false;
};

/// Writes the command and "\r\n", ignoring write errors.
void sendManagementCommand(ManagementConnection& connection, std::string_view command);
/// The last state line of the reply to "state", as received; a line counts
/// when it begins with ">STATE:" or its first comma field is a number. A
/// ">HOLD:" line met on the way is answered with "hold release".
Result<std::string> readManagementState(ManagementConnection& connection,
                                        Clock::time_point deadline);
/// A state line of either form in its ">STATE:" form.
std::string asStateLine(std::string_view line);
bool isConnectedStateLine(std::string_view line);
bool isFailureStateLine(std::string_view line);

enum class Login { kAccepted, kRefused, kNoPrompt };
/// Answers the password prompt that follows the connection's opening.
Login answerPasswordPrompt(ManagementConnection& connection, const std::string& password,
                           Clock::time_point deadline, const Timings& timings);

}  // namespace kovra::openvpn
