/*
 * Runs the device authorization flow against the API. StartDeviceAuth obtains the device and user
 * codes. PollDeviceToken turns one poll's HTTP status into either a login or a state string.
 * WaitForDeviceToken repeats polls until a login, a refusal or the deadline. Time goes through the
 * client's PollClock, so waiting can run on a substitute clock; SystemPollClock supplies the
 * steady clock and real sleeps.
 */
#include "api/device_auth.h"

#include <algorithm>
#include <thread>

#include "api/client.h"
#include "api/envelope.h"

namespace kovra::api {
namespace {

// Used when the service gives an interval below 1 second, or when the caller passes one of 0 or
// less.
constexpr int64_t kDefaultInterval = 5;
// On slow_down, a wait below 5 s rises to 5 s; otherwise it grows by 2 s, up to kLongestInterval.
constexpr int64_t kSlowDownFloor = 5;
constexpr int64_t kSlowDownStep = 2;
// The service's figures are bounded before they become clock arithmetic,
// where a huge one would overflow; a device code lives minutes, not a day.
constexpr int64_t kLongestWindow = 24 * 60 * 60;
constexpr int64_t kLongestInterval = 60 * 60;

class SystemClock : public PollClock {
 public:
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
  void Sleep(std::chrono::nanoseconds duration) override { std::this_thread::sleep_for(duration); }
};

// A missing user object succeeds and leaves out unchanged. The id is stored as its serialized JSON
// text, whatever its type.
Status readLoginUser(const json::Value& object, LoginUser& out) {
  auto user = nestedObject(object, "user");
  if (!user) return Fail(user.error());
  if (!*user) return {};
  if (auto it = (*user)->find("id"); it != (*user)->end()) out.ID = it->dump();
  return FirstError({json::Read(**user, "email", out.Email), json::Read(**user, "name", out.Name)});
}

// A poll outcome with no login and the given state.
PollOutcome State(std::string state) { return PollOutcome{std::nullopt, std::move(state)}; }

}  // namespace

std::shared_ptr<PollClock> SystemPollClock() { return std::make_shared<SystemClock>(); }

Status decodeData(std::string_view data, DeviceStartResponse& out) {
  auto object = dataObject(data);
  if (!object) return Fail(object.error());
  // An absent data object succeeds and leaves out as it was.
  if (!*object) return {};
  const json::Value& v = **object;
  return FirstError({
      json::Read(v, "device_code", out.DeviceCode),
      json::Read(v, "user_code", out.UserCode),
      json::Read(v, "verification_uri", out.VerificationURI),
      json::Read(v, "verification_uri_complete", out.VerificationURIComplete),
      json::Read(v, "expires_in", out.ExpiresIn),
      json::Read(v, "interval", out.Interval),
  });
}

Status decodeData(std::string_view data, LoginData& out) {
  auto object = dataObject(data);
  if (!object) return Fail(object.error());
  if (!*object) return {};
  return FirstError({json::Read(**object, "token", out.Token), readLoginUser(**object, out.User)});
}

Result<DeviceStartResponse> Client::StartDeviceAuth(std::string_view device_name) const {
  json::Value body = {{"client_id", "kovra-cli"}, {"device_name", device_name}};
  auto response = postJSON("/auth/device", "", body);
  if (!response) return Fail(response.error());
  // Both 200 and 201 count as a started flow.
  if (response->status != 200 && response->status != 201) {
    return Fail("device auth start failed: HTTP " + std::to_string(response->status));
  }
  Envelope envelope;
  if (auto parsed = parseEnvelope(response->body, envelope); !parsed) return Fail(parsed.error());
  DeviceStartResponse start;
  if (auto decoded = decodeData(envelope.Data, start); !decoded) return Fail(decoded.error());
  if (start.Interval < 1) start.Interval = kDefaultInterval;
  return start;
}

Result<PollOutcome> Client::PollDeviceToken(std::string_view device_code) const {
  json::Value body = {{"device_code", device_code}};
  auto response = postJSON("/auth/device/token", "", body);
  if (!response) return Fail(response.error());
  Envelope envelope;
  // An unparsable body is treated as an empty envelope, so the status alone decides the outcome.
  if (!parseEnvelope(response->body, envelope)) envelope = Envelope{};

  switch (response->status) {
    // A 200 with success false is a hard failure; a 200 with success true must carry a token.
    case 200: {
      if (!envelope.Success) {
        if (envelope.Message.empty()) return Fail("device auth failed");
        return Fail("device auth: " + envelope.Message);
      }
      LoginData login;
      if (auto decoded = decodeData(envelope.Data, login); !decoded) return Fail(decoded.error());
      if (login.Token.empty()) return Fail("device auth: missing data.token");
      return PollOutcome{std::move(login), ""};
    }
    case 400: {
      // The state is whatever dataErrorField names; when it names none, the flow counts as still
      // pending.
      std::string state = dataErrorField(envelope.Data);
      return State(state.empty() ? "authorization_pending" : state);
    }
    case 403:
      return State("access_denied");
    case 410:
      return State("expired_token");
    case 429:
      return State("slow_down");
    // Other statuses fail when the envelope carries a message. Otherwise they become a state: a
    // 502 with nothing gives "http_502", which WaitForDeviceToken then reports as a failure.
    default: {
      std::string status = std::to_string(response->status);
      if (!envelope.Message.empty()) {
        return Fail("device auth HTTP " + status + ": " + envelope.Message);
      }
      std::string reason = dataErrorField(envelope.Data);
      return State(reason.empty() ? "http_" + status : reason);
    }
  }
}

Result<LoginData> Client::WaitForDeviceToken(std::string_view device_code, int64_t interval,
                                             int64_t expires_in) const {
  // Caps apply before durations are built. expires_in 600 gives a 10-minute deadline, and anything
  // above 86400 is cut to a day. An interval of 0 or less waits 5 s.
  auto deadline = Clock->Now() + std::chrono::seconds(std::min(expires_in, kLongestWindow));
  std::chrono::seconds wait(interval > 0 ? std::min(interval, kLongestInterval) : kDefaultInterval);
  while (Clock->Now() < deadline) {
    auto outcome = PollDeviceToken(device_code);
    if (!outcome) return Fail(outcome.error());
    if (outcome->Login) return std::move(*outcome->Login);
    const std::string& state = outcome->State;
    // Starting from 5 s, successive slow_downs give 7 s, then 9 s; starting from 3 s, the wait
    // jumps to 5 s.
    if (state == "slow_down") {
      wait = wait.count() < kSlowDownFloor ? std::chrono::seconds(kSlowDownFloor)
                                           : std::min(wait + std::chrono::seconds(kSlowDownStep),
                                                      std::chrono::seconds(kLongestInterval));
    } else if (state == "access_denied") {
      return Fail("access denied in browser");
    } else if (state == "expired_token") {
      return Fail("device code expired — run kovra login again");
    } else if (state != "authorization_pending") {
      return Fail("device auth: " + state);
    }
    // The deadline is checked only before each poll, so the last wait may run past it before the
    // timeout error.
    Clock->Sleep(wait);
  }
  return Fail("device authorization timed out");
}

}  // namespace kovra::api
