/*
 * Tests the VPN session exchange against a scripted sandbox: the exact request, how each refusal
 * reads to the user, and the messages for bad status or bodies. It also covers malformed answers,
 * the username choice, transport failures and the expiry arithmetic. Exchange builds a fresh
 * client for each call, and Answer scripts a single reply for the session endpoint.
 */
#include "api/session.h"

#include <gtest/gtest.h>

#include <limits>

#include "api/client.h"
#include "support/sandbox_env.h"

namespace kovra::api {
namespace {

using sandbox::Reply;
using std::chrono::seconds;

class SessionTest : public testing::SandboxFixture {
 protected:
  Result<SessionData> Exchange(const std::string& token = "login-token") {
    return New().ExchangeVPNSession(token, "linux", "0.1.0");
  }
  void Answer(int status, std::string body) {
    sandbox().Script("POST", "/vpn/session", {Reply{status, std::move(body)}});
  }
};

TEST_F(SessionTest, RefusalsBecomeUserMessages) {
  // The billing-recovery message is expected to end with the sandbox origin.
  const std::string web = sandbox().Origin();
  struct Case {
    std::string data;
    std::string want;
  } cases[] = {
      {R"({"failure_reason":"ACCOUNT_EXPIRED"})",
       "Account cannot connect (ACCOUNT_EXPIRED) — contact support"},
      {R"({"failure_reason":"ACCOUNT_SUSPENDED"})",
       "Account cannot connect (ACCOUNT_SUSPENDED) — contact support"},
      {R"({"failure_reason":"PAYMENT_REQUIRED","billing_recovery_available":true})",
       "Billing issue (PAYMENT_REQUIRED) — update payment in the app or website"},
      {R"({"failure_reason":"SUBSCRIPTION_PAUSED"})",
       "Billing issue (SUBSCRIPTION_PAUSED) — update payment in the app or website"},
      {R"({"failure_reason":"GRACE_PERIOD_EXPIRED","entitled":false})",
       "Billing issue (GRACE_PERIOD_EXPIRED) — update payment in the app or website"},
      {R"({"failure_reason":"PROFILE_NOT_READY"})",
       "VPN profile is still provisioning (PROFILE_NOT_READY) — try again in a few minutes"},
      {R"({"failure_reason":"PROVISION_PENDING"})",
       "VPN profile is still provisioning (PROVISION_PENDING) — try again in a few minutes"},
      {R"({"failure_reason":"NO_PRIMARY_PROFILE"})",
       "VPN profile is still provisioning (NO_PRIMARY_PROFILE) — try again in a few minutes"},
      {R"({"failure_reason":"VPN_PROFILE_PENDING"})",
       "VPN profile is still provisioning (VPN_PROFILE_PENDING) — try again in a few minutes"},
      {R"({"failure_reason":"NO_ACTIVE_SUBSCRIPTION","billing_recovery_available":true,"entitled":false})",
       "VPN connect unavailable — restore or renew your subscription at " + web},
      {R"({"entitled":false,"vpn_connect_available":false})",
       "Account is not entitled to VPN — check your subscription"},
      {R"({"entitled":null,"vpn_connect_available":false})",
       "VPN connect is not available for this account right now"},
      {R"({"vpn_connect_available":false})",
       "VPN connect is not available for this account right now"},
      {R"({"entitled":true,"vpn_connect_available":true})",
       "VPN session did not return a config token — run kovra login or try again later"},
      {R"({"failure_reason":"  NO_ACTIVE_SUBSCRIPTION \n"})",
       "VPN session unavailable (NO_ACTIVE_SUBSCRIPTION)"},
      {R"({"failure_reason":"account_expired"})", "VPN session unavailable (account_expired)"},
      {R"({"config_token":"","failure_reason":"   "})",
       "VPN session did not return a config token — run kovra login or try again later"},
      {"null", "VPN session did not return a config token — run kovra login or try again later"},
  };
  for (const auto& c : cases) {
    // Each refusal is sent with success true and false; with no config token the flag does not
    // change the message.
    for (const char* success : {"true", "false"}) {
      Answer(200, std::string(R"({"success":)") + success + R"(,"data":)" + c.data + "}");
      auto result = Exchange();
      ASSERT_FALSE(result) << c.data;
      EXPECT_EQ(result.error().message(), c.want) << c.data << " success " << success;
    }
  }
}

TEST_F(SessionTest, AnswerWithoutDataHasNoToken) {
  // An answer with no data member at all is treated as data with no token.
  Answer(200, R"({"success":true})");
  EXPECT_EQ(Exchange().error().message(),
            "VPN session did not return a config token — run kovra login or try again later");
}

TEST_F(SessionTest, UnavailableErrorKeepsTrimmedReason) {
  SessionData data;
  data.FailureReason = "\t NO_ACTIVE_SUBSCRIPTION  ";
  auto error = sessionUnavailableFromData(&data);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->FailureReason, "NO_ACTIVE_SUBSCRIPTION");
  EXPECT_EQ(error->Text(), "VPN session unavailable (NO_ACTIVE_SUBSCRIPTION)");
  // A null pointer and a granted token both give no error; Text falls back to the reason, then to
  // the bare sentence.
  EXPECT_FALSE(sessionUnavailableFromData(nullptr));
  data.ConfigToken = "t";
  EXPECT_FALSE(sessionUnavailableFromData(&data));
  EXPECT_EQ((SessionUnavailableError{"", ""}.Text()), "VPN session unavailable");
  EXPECT_EQ((SessionUnavailableError{"X", ""}.Text()), "VPN session unavailable: X");
}

TEST_F(SessionTest, FailedAnswersNameStatusAndMessage) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {403,
       R"({"success":false,"message":"Subscription lapsed","data":{"failure_reason":"ACCOUNT_EXPIRED"}})",
       "vpn session HTTP 403: Subscription lapsed"},
      {401, R"({"message":""})", "vpn session: HTTP 401"},
      {500, "", "vpn session: HTTP 500"},
      {502, "<html>Bad gateway</html>", "vpn session: HTTP 502"},
      {200, R"({"success":false,"message":"Device limit","data":{"config_token":"tok"}})",
       "vpn session failed: Device limit"},
      {200, R"({"success":false,"data":{"config_token":"tok"}})", "vpn session failed"},
  };
  // Non-200 answers name the status and add any non-empty message; a 200 with a token but success
  // false still fails.
  for (const auto& c : cases) {
    Answer(c.status, c.body);
    auto result = Exchange();
    ASSERT_FALSE(result) << c.body;
    EXPECT_EQ(result.error().message(), c.want);
  }
}

TEST_F(SessionTest, MalformedSuccessAnswersAreJsonErrors) {
  // A body that is not JSON, a string where the data object belongs, and a string account_id all
  // fail with the JSON layer's message.
  for (const char* body : {"not json", R"({"success":true,"data":"text"})",
                           R"({"success":true,"data":{"account_id":"12"}})"}) {
    Answer(200, body);
    auto result = Exchange();
    ASSERT_FALSE(result) << body;
    std::string message = result.error().message();
    EXPECT_TRUE(message.starts_with("json: ") || message.starts_with("invalid JSON: ")) << message;
  }
}

TEST_F(SessionTest, GrantedSessionAndUserNameChoice) {
  Answer(
      200,
      R"({"success":true,"data":{"config_token":"cfg","config_token_expires_at":"2031-01-01T00:00:00Z",)"
      R"("config_token_expires_in":600,"account_id":7,"profile_id":8,"username":"top",)"
      R"("user":{"username":"inner","email":"a@b.c"}}})");
  auto granted = Exchange();
  ASSERT_TRUE(granted) << granted.error().message();
  EXPECT_EQ(granted->ConfigToken, "cfg");
  EXPECT_EQ(granted->AccountID, 7);
  EXPECT_EQ(granted->ProfileID, 8);
  // The nested user.username "inner" replaces the top-level "top"; in the next answer an empty
  // nested name leaves "top".
  EXPECT_EQ(granted->Username, "inner");

  Answer(
      200,
      R"({"success":true,"data":{"config_token":"cfg","username":"top","user":{"username":""}}})");
  EXPECT_EQ(Exchange().value().Username, "top");
}

TEST_F(SessionTest, RequestIsExactlyAsAgreed) {
  Answer(200, R"({"success":true,"data":{"config_token":"cfg"}})");
  ASSERT_TRUE(Exchange("login-abc"));
  auto requests = sandbox().Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/v1/vpn/session");
  // The client info is the whole body, 54 bytes as Content-Length says, and the login token
  // travels only in the bearer header.
  EXPECT_EQ(requests[0].body, R"({"client_info":{"platform":"linux","version":"0.1.0"}})");
  EXPECT_EQ(testing::HeaderLines(requests[0]),
            (std::vector<std::string>{"Accept: application/json", "Authorization: Bearer login-abc",
                                      "Content-Length: 54", "Content-Type: application/json",
                                      "User-Agent: KovraCLI/0.1.0"}));
}

TEST_F(SessionTest, SandboxGrantsOnlyItsOwnLoginTokens) {
  // The sandbox refuses tokens it did not issue with a 401 and its own message.
  auto refused = Exchange("made-up");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "vpn session HTTP 401: Unauthenticated.");
  auto granted = Exchange(sandbox().IssueLoginToken());
  ASSERT_TRUE(granted) << granted.error().message();
  EXPECT_FALSE(granted->ConfigToken.empty());
  EXPECT_EQ(granted->Username, "kovra-demo");
  // A refusal set on the sandbox reaches the user as the grouped billing message.
  sandbox().SetRefusal("PAYMENT_REQUIRED");
  EXPECT_EQ(Exchange(sandbox().IssueLoginToken()).error().message(),
            "Billing issue (PAYMENT_REQUIRED) — update payment in the app or website");
}

TEST_F(SessionTest, TransportFailuresNeverShowTheToken) {
  // Not trusted: the system store does not know the throwaway certificate.
  env_.Set("SSL_CERT_FILE", "/dev/null");
  auto untrusted = Exchange("secret-login-token");
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().message().find("/vpn/session"), std::string::npos);
  EXPECT_EQ(untrusted.error().message().find("secret-login-token"), std::string::npos);
  EXPECT_TRUE(sandbox().Requests().empty());

  // Plain HTTP is refused before anything is sent.
  Client plain = New();
  plain.BaseURL = "http://127.0.0.1:9/api/v1";
  EXPECT_FALSE(plain.ExchangeVPNSession("secret-login-token", "linux", "0.1.0"));
}

TEST(ConfigExpiry, StatedInstantThenLifetimeThenDefault) {
  // Noon at +02:00. Every expected time keeps that offset, except a stated instant, which keeps
  // its own fraction and offset.
  Timestamp now = ParseRFC3339("2030-06-01T12:00:00+02:00").value();
  struct Case {
    std::string at;
    int64_t in;
    std::string want;
  } cases[] = {
      {"2031-01-01T00:00:00.5-03:00", 600, "2031-01-01T00:00:00.5-03:00"},
      {"tomorrow", 600, "2030-06-01T12:10:00+02:00"},
      {"", 600, "2030-06-01T12:10:00+02:00"},
      {"", 0, "2030-06-01T12:15:00+02:00"},
      {"", -5, "2030-06-01T12:15:00+02:00"},
      // A lifetime too long for the clock is a century.
      {"", std::numeric_limits<int64_t>::max(), "2130-05-08T12:00:00+02:00"},
  };
  // 600 seconds gives 12:10, while zero or a negative lifetime gives the 15-minute default, 12:15.
  for (const auto& c : cases) {
    SessionData data;
    data.ConfigTokenExpiresAt = c.at;
    data.ConfigTokenExpiresIn = c.in;
    EXPECT_EQ(FormatRFC3339(data.ConfigExpiry(now)), c.want) << c.at << " " << c.in;
  }
}

}  // namespace
}  // namespace kovra::api
