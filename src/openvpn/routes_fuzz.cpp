// The output of `ip route`, which decides whether a tunnel counts as up.
#include <cstdint>

#include "openvpn/internal.h"
#include "support/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view output(reinterpret_cast<const char*>(data), size);
  bool table = kovra::openvpn::routeTableSendsAllViaTun(output);
  bool get = kovra::openvpn::routeGetGoesViaTun(output);
  // Neither verdict may come from output that names no tun device.
  if ((table || get) && output.find(" dev tun") == std::string_view::npos) {
    kovra::testing::PropertyBroken("a route verdict without a tun device");
  }
  return 0;
}
