#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "openvpn/host.h"

/// Finding OpenVPN and the privileged wrapper, and deciding how to start it.
namespace kovra::openvpn {

inline constexpr int kDefaultManagementPort = 7505;

/// The OpenVPN executable: KOVRA_OPENVPN, KOVRAVPN_OPENVPN, then the fixed
/// candidates; the not-found error tells the user how to install one.
Result<std::string> ResolveBinary();

/// Whether `getcap` reports cap_net_admin on the file.
bool HasNetAdminCapability(const std::string& path);

/// An error when file capabilities on the file cannot be relied upon (it is
/// owned and writable by the user that runs us).
Status FileCapsUsable(const std::string& path);

/// Whether `sudo -n <wrapper> --version` succeeds now (asked anew each call).
bool SudoWrapperAvailable(const Host& host = Host::System());

struct LaunchCommand {
  std::string program;
  std::vector<std::string> args;
  bool through_wrapper = false;
};

/// `sudo -n <wrapper> <args>` when the wrapper may be used, else the
/// executable itself with `args`.
LaunchCommand ResolveLaunchCommand(const std::string& openvpn_path,
                                   const std::vector<std::string>& openvpn_args, bool use_wrapper,
                                   const Host& host = Host::System());

}  // namespace kovra::openvpn
