/*
 * Decodes the VPN session exchange and turns a refused session into a message for the user.
 * ExchangeVPNSession posts the client info with the login token, reads the envelope and decodes
 * data into SessionData. It grants only when success is true and a config token came back;
 * otherwise sessionUnavailableFromData and humanSessionFailure pick the text. ConfigExpiry then
 * works out when a granted token lapses.
 */
#include "api/session.h"

#include <algorithm>
#include <array>

#include "api/client.h"
#include "api/envelope.h"
#include "core/text.h"

namespace kovra::api {
namespace {

// 15 minutes, used when the answer states no usable instant or positive lifetime.
constexpr auto kDefaultSessionLifetime = std::chrono::seconds(900);
// A stated lifetime is bounded before it is added to the clock, where a huge
// one would overflow; no session lasts a century.
constexpr int64_t kLongestSessionLifetime = int64_t{100} * 365 * 24 * 60 * 60;

struct ReasonGroup {
  // Groups with fewer than four codes leave the rest null, which humanSessionFailure skips.
  std::array<const char*, 4> codes;
  const char* before;  // the message is before + reason + after
  const char* after;
};

constexpr ReasonGroup kReasonGroups[] = {
    {{"ACCOUNT_EXPIRED", "ACCOUNT_SUSPENDED"}, "Account cannot connect (", ") — contact support"},
    {{"PAYMENT_REQUIRED", "SUBSCRIPTION_PAUSED", "GRACE_PERIOD_EXPIRED"},
     "Billing issue (",
     ") — update payment in the app or website"},
    {{"PROFILE_NOT_READY", "PROVISION_PENDING", "NO_PRIMARY_PROFILE", "VPN_PROFILE_PENDING"},
     "VPN profile is still provisioning (",
     ") — try again in a few minutes"},
};

Status readSessionUser(const json::Value& object, SessionUser& out) {
  auto user = nestedObject(object, "user");
  if (!user) return Fail(user.error());
  // An absent or null user leaves out untouched and is no error.
  if (!*user) return {};
  return FirstError(
      {json::Read(**user, "username", out.Username), json::Read(**user, "email", out.Email)});
}

}  // namespace

Status decodeData(std::string_view data, SessionData& out) {
  auto object = dataObject(data);
  if (!object) return Fail(object.error());
  if (!*object) return {};
  const json::Value& v = **object;
  // All reads run even after one fails, so later fields are still filled; the first failure in
  // this order is returned.
  return FirstError({
      json::Read(v, "config_token", out.ConfigToken),
      json::Read(v, "config_token_expires_at", out.ConfigTokenExpiresAt),
      json::Read(v, "config_token_expires_in", out.ConfigTokenExpiresIn),
      json::Read(v, "account_id", out.AccountID),
      json::Read(v, "profile_id", out.ProfileID),
      json::Read(v, "username", out.Username),
      readSessionUser(v, out.User),
      json::Read(v, "billing_recovery_available", out.BillingRecoveryAvailable),
      json::Read(v, "failure_reason", out.FailureReason),
      json::Read(v, "entitled", out.Entitled),
      json::Read(v, "vpn_connect_available", out.VpnConnectAvailable),
  });
}

Timestamp SessionData::ConfigExpiry(const Timestamp& now) const {
  if (!ConfigTokenExpiresAt.empty()) {
    // An instant that does not parse, such as "tomorrow", falls through to the lifetime: from
    // 12:00 with 600 seconds the result is 12:10.
    if (auto at = ParseRFC3339(ConfigTokenExpiresAt)) return *at;
  }
  if (ConfigTokenExpiresIn <= 0) return now.Add(kDefaultSessionLifetime);
  // With int64 max the cap gives 100*365 days after now, which lands 24 leap days short of the
  // same calendar day a century on.
  return now.Add(std::chrono::seconds(std::min(ConfigTokenExpiresIn, kLongestSessionLifetime)));
}

std::string SessionUnavailableError::Text() const {
  if (!Message.empty()) return Message;
  if (FailureReason.empty()) return "VPN session unavailable";
  return "VPN session unavailable: " + FailureReason;
}

std::optional<SessionUnavailableError> sessionUnavailableFromData(const SessionData* data) {
  // A granted token, or no data at all, means there is nothing to report.
  if (!data || !data->ConfigToken.empty()) return std::nullopt;
  // The reason is trimmed before matching, so "  NO_ACTIVE_SUBSCRIPTION \n" is reported as
  // NO_ACTIVE_SUBSCRIPTION; codes match case-sensitively.
  std::string reason(TrimSpace(data->FailureReason));
  std::string message = humanSessionFailure(reason, *data);
  return SessionUnavailableError{std::move(reason), std::move(message)};
}

std::string humanSessionFailure(const std::string& reason, const SessionData& data) {
  // A listed code wins over every flag below, so GRACE_PERIOD_EXPIRED with entitled false is still
  // a billing issue. After that come billing recovery, then an explicit false for Entitled, then
  // for VpnConnectAvailable; a null flag matches neither.
  for (const auto& group : kReasonGroups) {
    for (const char* code : group.codes) {
      if (code && reason == code) return group.before + reason + group.after;
    }
  }
  if (data.BillingRecoveryAvailable) {
    return "VPN connect unavailable — restore or renew your subscription at " + WebURL();
  }
  if (data.Entitled == false) return "Account is not entitled to VPN — check your subscription";
  if (data.VpnConnectAvailable == false) {
    return "VPN connect is not available for this account right now";
  }
  if (reason.empty()) {
    return "VPN session did not return a config token — run kovra login or try again later";
  }
  return "VPN session unavailable (" + reason + ")";
}

Result<SessionData> Client::ExchangeVPNSession(std::string_view login_token,
                                               std::string_view platform,
                                               std::string_view version) const {
  json::Value body = {{"client_info", {{"platform", platform}, {"version", version}}}};
  auto response = postJSON("/vpn/session", login_token, body);
  if (!response) return Fail(response.error());
  Envelope envelope;
  if (response->status != 200) {
    (void)parseEnvelope(response->body, envelope);
    std::string status = std::to_string(response->status);
    if (!envelope.Message.empty())
      return Fail("vpn session HTTP " + status + ": " + envelope.Message);
    return Fail("vpn session: HTTP " + status);
  }
  // On a 200, a malformed envelope is an error, unlike the branch above.
  if (auto parsed = parseEnvelope(response->body, envelope); !parsed) return Fail(parsed.error());
  SessionData data;
  // With no data member the defaults stay, so the answer counts as having no token.
  if (!envelope.Data.empty()) {
    if (auto decoded = decodeData(envelope.Data, data); !decoded) return Fail(decoded.error());
  }
  if (envelope.Success && !data.ConfigToken.empty()) {
    // The nested user's name replaces the top-level one when it is non-empty.
    if (!data.User.Username.empty()) data.Username = data.User.Username;
    return data;
  }
  // Here the pointer is non-null and the token empty, so the optional always holds a value; the
  // success flag makes no difference.
  if (data.ConfigToken.empty()) return Fail(sessionUnavailableFromData(&data)->ToError());
  if (envelope.Message.empty()) return Fail("vpn session failed");
  return Fail("vpn session failed: " + envelope.Message);
}

}  // namespace kovra::api
