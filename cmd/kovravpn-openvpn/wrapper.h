#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/error.h"
#include "openvpn/internal.h"
#include "openvpn/process.h"

/// The privileged OpenVPN wrapper: run as root through `sudo -n` by members
/// of the kovravpn group. It accepts exactly what kovrad asks for and nothing
/// that would let the caller act as root in other ways.
namespace kovra::wrapper {

enum class Mode { kVersion, kCatLog, kRun };

struct Request {
  Mode mode = Mode::kRun;
  std::string cat_log;           // kCatLog: the log to print
  openvpn::ArgumentPaths paths;  // kRun
  int management_port = 0;       // kRun
};

/// Accepts "--version", "--cat-log PATH" or exactly the OpenVPN argument list
/// that kovrad builds (absolute, clean paths; a port in 1..65535).
Result<Request> ParseArguments(const std::vector<std::string>& args);

/// The calling user: SUDO_UID when set, else our own uid.
Result<uid_t> CallerUid();

/// An open directory that `uid` owns and that nobody else may write.
Result<UniqueFd> OpenCallerDir(const std::string& dir, uid_t uid);

/// The content of a regular file that `uid` owns, in a directory it owns;
/// symbolic links refused.
Result<std::string> ReadCallerFile(const std::string& path, uid_t uid);

/// A fresh file for root to write (log, status), created in the caller's
/// directory without following links and handed to the caller. The
/// descriptor stays open across exec.
Result<UniqueFd> CreateOutputFile(const std::string& path, uid_t uid);

/// The content of the caller's own tunnel log ("openvpn.log" in a directory
/// the caller owns, a single link, not a symbolic one).
Result<std::string> ReadTunnelLog(const std::string& path, uid_t uid);

/// A sealed in-memory copy of `content` that stays open across exec.
Result<UniqueFd> SealedCopy(const std::string& name, const std::string& content);

/// An error when the profile carries a directive that the daemon would have
/// removed (programs, plugins, files of its choosing, management, status).
Status CheckProfile(const std::string& profile);

/// The OpenVPN to run: root-owned and writable by nobody else.
Result<std::string> TrustedOpenVPN(const std::vector<std::string>& candidates);

}  // namespace kovra::wrapper
