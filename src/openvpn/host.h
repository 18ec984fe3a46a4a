#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"

/// What the OpenVPN supervision needs from the machine beyond PATH and the
/// environment, gathered so that tests can shorten or replace it.
namespace kovra::openvpn {

using Duration = std::chrono::milliseconds;

/// The readiness timings; the defaults are the product's values.
struct Timings {
  Duration overall_wait{90'000};  // WaitUntilConnected with a time-out <= 0
  Duration route_wait{60'000};    // WaitForRoutes with a time-out <= 0
  Duration connect_timeout{400};  // one TCP connect to the management port
  Duration connect_pause{200};    // after a failed connect
  Duration query_spacing{400};    // least time between two "state" queries
  Duration reply_deadline{800};   // reading the reply to one "state" query
  Duration line_deadline{500};    // reading one streamed management line
  Duration route_pause{500};      // between two checks of the route wait
  int log_tail_lines = 12;        // log lines attached to a failed wait
};

/// One address of a network interface (IPv4, or IPv6 in 16 bytes).
struct NetAddress {
  int family = 0;  // AF_INET or AF_INET6
  std::array<std::uint8_t, 16> bytes{};
};

struct NetInterface {
  std::string name;
  bool up = false;
  std::vector<NetAddress> addresses;
};

using InterfaceLister = std::function<Result<std::vector<NetInterface>>()>;

/// The machine's interfaces through getifaddrs.
Result<std::vector<NetInterface>> ListSystemInterfaces();

inline constexpr const char* kInstalledWrapper = "/usr/local/lib/kovravpn/kovravpn-openvpn";
inline constexpr const char* kInstalledOpenVPN = "/usr/local/lib/kovravpn/openvpn";

struct Host {
  /// Where the privileged wrapper may be, in order.
  std::vector<std::string> wrapper_candidates{kInstalledWrapper,
                                              "/usr/local/lib/vandrel/vandrel-openvpn"};
  InterfaceLister list_interfaces = ListSystemInterfaces;
  Timings timings;

  /// The real machine with the product's timings.
  static const Host& System();
};

}  // namespace kovra::openvpn
