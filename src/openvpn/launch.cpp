/*
 * Finds the OpenVPN executable and the privileged wrapper, and builds the command, arguments and
 * environment for starting OpenVPN. ResolveBinary tries two environment overrides, then fixed and
 * home-relative candidates. resolveOpenVPNWrapper takes the first executable wrapper listed in the
 * Host. ResolveLaunchCommand puts sudo -n and the wrapper in front when asked, and
 * openvpnArguments and launchEnvironment supply the rest of the launch.
 */
#include "openvpn/launch.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "openvpn/internal.h"
#include "openvpn/process.h"
#include "paths/paths.h"

namespace kovra::openvpn {
namespace {

constexpr const char* kNotFound =
    "openvpn not found — either:\n"
    "  • Re-run ./install.sh from the latest kovra-cli tarball (installs OpenVPN to "
    "/usr/local/lib/kovravpn)\n"
    "  • Or install system OpenVPN:\n"
    "      sudo apt install openvpn && sudo setcap cap_net_admin+ep $(command -v openvpn)";

// Any existing non-directory counts, with no execute check. An empty path is refused before stat,
// so an unset override is skipped.
bool IsNonDirectory(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// HOME wins when it is set and non-empty; otherwise the password-database entry for the real user
// id is used, or empty if there is none.
std::string HomeDir() {
  std::string home = paths::Env("HOME");
  if (!home.empty()) return home;
  struct passwd* entry = getpwuid(getuid());
  return entry && entry->pw_dir ? entry->pw_dir : "";
}

}  // namespace

std::vector<std::string> openvpnCandidates(const std::string& home) {
  return {kInstalledOpenVPN,
          "/usr/local/lib/vandrel/openvpn",
          paths::Join({home, ".local", "kovra", "openvpn"}),
          paths::Join({home, ".local", "kovravpn", "openvpn"}),
          paths::Join({home, ".local", "vandrel", "openvpn"}),
          "/usr/bin/openvpn",
          "/usr/sbin/openvpn"};
}

Result<std::string> resolveBinaryFrom(const std::vector<std::string>& overrides,
                                      const std::vector<std::string>& candidates) {
  // Every override is tried before any candidate, each list in order, and the first existing
  // non-directory wins.
  for (const auto* list : {&overrides, &candidates}) {
    for (const std::string& path : *list) {
      if (IsNonDirectory(path)) return path;
    }
  }
  return Fail(kNotFound);
}

Result<std::string> ResolveBinary() {
  // An empty override value is passed over by IsNonDirectory.
  return resolveBinaryFrom({paths::Env("KOVRA_OPENVPN"), paths::Env("KOVRAVPN_OPENVPN")},
                           openvpnCandidates(HomeDir()));
}

std::string resolveOpenVPNWrapper(const Host& host) {
  for (const std::string& path : host.wrapper_candidates) {
    struct stat st;
    // Any one of the three execute bits is enough, so a file with only group execute is accepted.
    if (stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0) {
      return path;
    }
  }
  return "";
}

bool SudoWrapperAvailable(const Host& host) {
  std::string wrapper = resolveOpenVPNWrapper(host);
  if (wrapper.empty()) return false;
  // -n makes sudo fail instead of prompting for a password, so this check never waits for input;
  // only a zero exit counts.
  Result<RunResult> run = RunToCompletion("sudo", {"-n", wrapper, "--version"}, Capture::kNothing);
  return run && run->exit_status == 0;
}

LaunchCommand ResolveLaunchCommand(const std::string& openvpn_path,
                                   const std::vector<std::string>& openvpn_args, bool use_wrapper,
                                   const Host& host) {
  // When the wrapper is wanted but none is found, the executable is started directly and
  // through_wrapper is false.
  std::string wrapper = use_wrapper ? resolveOpenVPNWrapper(host) : "";
  if (wrapper.empty()) return {openvpn_path, openvpn_args, false};
  // The wrapper receives the OpenVPN arguments but not openvpn_path, e.g. sudo -n <wrapper>
  // --config c.
  std::vector<std::string> args{"-n", wrapper};
  args.insert(args.end(), openvpn_args.begin(), openvpn_args.end());
  return {"sudo", std::move(args), true};
}

std::vector<std::string> openvpnArguments(const ArgumentPaths& paths, int management_port) {
  std::vector<std::string> args = {"--config",
                                   paths.config,
                                   "--script-security",
                                   "2",
                                   "--redirect-gateway",
                                   "def1",
                                   "--block-ipv6",
                                   "--pull-filter",
                                   "ignore",
                                   "route-ipv6",
                                   "--pull-filter",
                                   "ignore",
                                   "ifconfig-ipv6",
                                   "--pull-filter",
                                   "ignore",
                                   "redirect-gateway ipv6",
                                   "--pull-filter",
                                   "ignore",
                                   "dhcp-option DNS6",
                                   "--pull-filter",
                                   "ignore",
                                   "tun-ipv6",
                                   "--persist-tun",
                                   "--persist-key",
                                   "--verb",
                                   "3",
                                   "--log",
                                   paths.log,
                                   "--management",
                                   "127.0.0.1",
                                   std::to_string(management_port),
                                   paths.management_password,
                                   "--status",
                                   paths.status,
                                   "1"};
  // The base list has 35 entries; the auth file adds four, for 39, with --auth-retry interact
  // last.
  if (!paths.auth.empty()) {
    args.insert(args.end(), {"--auth-user-pass", paths.auth, "--auth-retry", "interact"});
  }
  return args;
}

std::vector<std::string> launchEnvironment(const std::string& openvpn_path,
                                           const std::vector<std::string>& environment) {
  constexpr std::string_view kName = "LD_LIBRARY_PATH=";
  std::string inherited;
  std::vector<std::string> out;
  for (const std::string& entry : environment) {
    // An inherited LD_LIBRARY_PATH is taken out of its place and only its value kept; if there are
    // several, the last one wins.
    if (entry.starts_with(kName)) {
      inherited = entry.substr(kName.size());
    } else {
      out.push_back(entry);
    }
  }
  size_t slash = openvpn_path.rfind('/');
  // Uses '.' for a bare name and '/' for a file at the root; /usr/local/lib/kovravpn/openvpn gives
  // /usr/local/lib/kovravpn.
  std::string dir = slash == std::string::npos ? std::string(".")
                    : slash == 0               ? std::string("/")
                                               : openvpn_path.substr(0, slash);
  std::string entry(kName);
  // The entry always has ':' and then the inherited value, so with nothing inherited it reads
  // LD_LIBRARY_PATH=<dir>:, and it is placed last.
  entry.append(dir).append(":").append(inherited);
  out.push_back(std::move(entry));
  return out;
}

}  // namespace kovra::openvpn
