// What arrives on OpenVPN's management port, which any local user can
// listen on when our OpenVPN is not there: the password exchange, then the
// reply to "state" and the state-line tests that decide connected or failed.
#include <chrono>
#include <cstdint>

#include "openvpn/internal.h"
#include "support/fuzz_input.h"

namespace {

using kovra::testing::PropertyBroken;
namespace openvpn = kovra::openvpn;

void CheckLine(std::string_view line) {
  std::string state = openvpn::asStateLine(line);
  if (openvpn::isConnectedStateLine(state) && openvpn::isFailureStateLine(state)) {
    PropertyBroken("a state line both connected and failed");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto stream = kovra::testing::StreamWith(input);
  auto connection = openvpn::ManagementConnection::Adopt(std::move(stream));
  // The whole input is there and then the end: no read ever waits.
  auto deadline = openvpn::Clock::now() + std::chrono::seconds(5);
  openvpn::Timings timings;
  timings.reply_deadline = std::chrono::seconds(5);
  (void)openvpn::answerPasswordPrompt(connection, "secret", deadline, timings);
  if (auto state = openvpn::readManagementState(connection, deadline)) CheckLine(*state);
  size_t start = 0;
  while (start < input.size()) {
    size_t end = std::min(input.find('\n', start), input.size());
    CheckLine(input.substr(start, end - start));
    start = end + 1;
  }
  return 0;
}
