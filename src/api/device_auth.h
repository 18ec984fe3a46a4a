#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kovra::api {

/// The `data` of the device-authorisation start call.
struct DeviceStartResponse {
  std::string DeviceCode;  // secret: polled with, never shown
  std::string UserCode;
  std::string VerificationURI;
  std::string VerificationURIComplete;
  int64_t ExpiresIn = 0;
  int64_t Interval = 0;
};

struct LoginUser {
  std::string Email;
  std::string Name;
  std::string ID;  // raw JSON text of any type
};

/// The `data` of a successful poll.
struct LoginData {
  std::string Token;  // secret: the account's login token
  LoginUser User;
};

/// One poll: either a login or a state word to act on.
struct PollOutcome {
  std::optional<LoginData> Login;
  std::string State;
};

/// The clock and the sleep of device polling, so tests can replace them.
class PollClock {
 public:
  virtual ~PollClock() = default;
  virtual std::chrono::steady_clock::time_point Now() = 0;
  virtual void Sleep(std::chrono::nanoseconds duration) = 0;
};

/// The monotonic clock and real sleeping.
std::shared_ptr<PollClock> SystemPollClock();

Status decodeData(std::string_view data, DeviceStartResponse& out);
Status decodeData(std::string_view data, LoginData& out);

}  // namespace kovra::api
