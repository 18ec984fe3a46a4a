// The data of the session exchange and of the device-authorisation calls.
#include <cstdint>

#include "api/device_auth.h"
#include "api/session.h"
#include "store/store.h"
#include "support/fuzz_input.h"

namespace {

namespace api = kovra::api;

void CheckSession(std::string_view data) {
  api::SessionData session;
  if (!api::decodeData(data, session)) return;
  if (auto refused = api::sessionUnavailableFromData(&session)) (void)refused->Text();
  // What the daemon does with a granted session: its expiry is computed,
  // stored and compared against the clock.
  kovra::Timestamp now = kovra::Timestamp::Now();
  kovra::store::Credentials creds;
  creds.ConfigToken = session.ConfigToken.empty() ? "t" : session.ConfigToken;
  creds.ConfigTokenExpiresAt = session.ConfigExpiry(now);
  (void)creds.ConfigTokenValid(now);
  (void)kovra::store::DecodeCredentials(kovra::store::EncodeCredentials(creds));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckSession(input);
  api::DeviceStartResponse start;
  (void)api::decodeData(input, start);
  api::LoginData login;
  (void)api::decodeData(input, login);
  return 0;
}
