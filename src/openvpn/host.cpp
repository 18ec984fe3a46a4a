/*
 * Collects the machine's network interfaces from getifaddrs, which yields one entry per interface
 * address. The entries are merged into one NetInterface per name, keeping IPv4 and IPv6 addresses,
 * and the interface is marked up if any of its entries is. Host::System returns one shared default
 * Host.
 */
#include "openvpn/host.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

namespace kovra::openvpn {
namespace {

void AddAddress(NetInterface& interface, const sockaddr* address) {
  if (!address) return;
  NetAddress out;
  out.family = address->sa_family;
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    std::memcpy(out.bytes.data(), &in->sin_addr, 4);
  } else if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    std::memcpy(out.bytes.data(), &in6->sin6_addr, 16);
  } else {
    return;
  }
  interface.addresses.push_back(out);
}

}  // namespace

Result<std::vector<NetInterface>> ListSystemInterfaces() {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return Fail(SysError("getifaddrs", "", errno));
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> list(raw, freeifaddrs);
  std::map<std::string, NetInterface> by_name;
  for (const ifaddrs* entry = raw; entry; entry = entry->ifa_next) {
    // operator[] creates the record the first time a name appears, and later entries with that
    // name add to it. The map also orders the output by name, so eth0 comes before lo.
    NetInterface& interface = by_name[entry->ifa_name];
    interface.name = entry->ifa_name;
    interface.up = interface.up || (entry->ifa_flags & IFF_UP) != 0;
    AddAddress(interface, entry->ifa_addr);
  }
  std::vector<NetInterface> out;
  for (auto& [name, interface] : by_name) out.push_back(std::move(interface));
  return out;
}

const Host& Host::System() {
  static const Host host;
  return host;
}

}  // namespace kovra::openvpn
