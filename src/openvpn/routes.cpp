/*
 * Decides whether traffic leaves through a tun device, by reading `ip` route output and the host's
 * interface list. RoutesLookActive first scans the main routing table for an all-traffic route on
 * a tun device, then asks which route two public addresses would take. tunnelLooksUp also accepts
 * a tun interface that is up and holds an IPv4 address. The two parsers take raw text and run no
 * command, so they can be checked on their own.
 */
#include <sys/socket.h>

#include <algorithm>
#include <cctype>

#include "openvpn/internal.h"
#include "openvpn/readiness.h"
#include "openvpn/text.h"

namespace kovra::openvpn {
namespace {

// Matched as a substring, so any device whose name begins with tun counts, e.g. " dev tun0".
constexpr std::string_view kViaTun = " dev tun";

// Stdout and stderr come back merged in one output; every caller treats a spawn failure or a
// non-zero exit as "not via tun".
Result<RunResult> RunIp(const std::vector<std::string>& args) {
  return RunToCompletion("ip", args, Capture::kStdoutAndStderr);
}

// The two /1 routes together cover the whole IPv4 space and, being more specific, win over a
// default route.
bool CarriesAllTraffic(std::string_view line) {
  return line.starts_with("0.0.0.0/1 ") || line.starts_with("128.0.0.0/1 ") ||
         line.starts_with("default ");
}

bool HasIPv4(const NetInterface& interface) {
  static constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0,    0,
                                                                 0, 0, 0, 0, 0xff, 0xff};
  return std::any_of(
      interface.addresses.begin(), interface.addresses.end(), [](const NetAddress& address) {
        // An IPv6 address counts too when its first 12 bytes equal kMappedPrefix.
        if (address.family == AF_INET) return true;
        return address.family == AF_INET6 &&
               std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), address.bytes.begin());
      });
}

}  // namespace

bool routeTableSendsAllViaTun(std::string_view output) {
  size_t start = 0;
  while (start <= output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = TrimSpace(output.substr(start, end - start));
    if (line.find(kViaTun) != std::string_view::npos && CarriesAllTraffic(line)) return true;
    start = end + 1;
  }
  return false;
}

bool routeGetGoesViaTun(std::string_view output) {
  // A lookup that names a tun device but is marked unreachable does not count.
  return output.find(kViaTun) != std::string_view::npos &&
         output.find(" unreachable") == std::string_view::npos;
}

bool routesViaTunInTable() {
  Result<RunResult> run = RunIp({"route", "show", "table", "main"});
  return run && run->exit_status == 0 && routeTableSendsAllViaTun(run->output);
}

bool RoutesLookActive() {
  if (routesViaTunInTable()) return true;
  // Reached only when no table line qualifies; either probe routed via tun is enough.
  for (const char* probe : {"1.0.0.1", "8.8.8.8"}) {
    Result<RunResult> run = RunIp({"route", "get", probe});
    if (run && run->exit_status == 0 && routeGetGoesViaTun(run->output)) return true;
  }
  return false;
}

bool TunInterfaceUp(const Host& host) {
  Result<std::vector<NetInterface>> interfaces = host.list_interfaces();
  // A failure to list interfaces reads as "no tun up", not as an error.
  if (!interfaces) return false;
  return std::any_of(interfaces->begin(), interfaces->end(), [](const NetInterface& interface) {
    return interface.name.starts_with("tun") && interface.up && HasIPv4(interface);
  });
}

bool tunnelLooksUp(const Host& host) { return RoutesLookActive() || TunInterfaceUp(host); }

}  // namespace kovra::openvpn
