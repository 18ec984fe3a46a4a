/*
 * Tests VPNService::ConnectCountry against a sandbox API that records each request and can be
 * scripted to fail. The cases cover a valid session's request sequence and a near-expiry token
 * exchanged before fetching. They also cover one retry of an expired config fetch, choosing a
 * country by number, code or name, and profile and auth files written with mode 0600. The request
 * log and the bytes of the stored credentials file show what was sent and whether anything was
 * saved.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "core/file.h"
#include "openvpn/profile.h"
#include "paths/paths.h"
#include "service/service.h"
#include "support/sandbox_env.h"
#include "support/temp_home.h"

namespace kovra::service {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// The message once the config fetch has been refused as expired on both tries.
constexpr char kExpired[] = "config token expired — refresh session with kovra connect";

// Only the permission bits; a failed stat is reported as a test failure and yields 0 from the
// zeroed struct.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A file inside the profiles directory of the current environment.
std::string Profiles(const std::string& name) { return paths::Join({paths::ProfilesDir(), name}); }

class ConnectTest : public testing::SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    service_ = NewVPNService(out_);
  }

  /// Stores a login whose session token ends `lifetime` from now; the
  /// sandbox accepts it for as long.
  store::Credentials LogIn(std::chrono::seconds lifetime, std::string vpn_username = "vpn-user") {
    // The lifetime also bounds how long the sandbox accepts the token, so ConfigTokenExpiresAt
    // matches the server's view.
    store::Credentials creds;
    creds.SanctumToken = sandbox().IssueLoginToken();
    creds.SanctumEmail = "ana@example.com";
    creds.ConfigToken = sandbox().IssueConfigToken(lifetime);
    creds.ConfigTokenExpiresAt = Timestamp::Now().Add(lifetime);
    // Fixed ids let later tests check that a token exchange keeps them.
    creds.AccountID = 11;
    creds.ProfileID = 22;
    creds.VPNUsername = std::move(vpn_username);
    EXPECT_TRUE(service_->Store.Save(creds));
    return creds;
  }

  std::vector<std::string> Targets() {
    std::vector<std::string> targets;
    // Entries such as "GET /api/v1/vpn/servers", so tests compare whole request sequences.
    for (const auto& r : sandbox().Requests()) targets.push_back(r.method + " " + r.target);
    return targets;
  }

  testing::TempHome home_;
  std::ostringstream out_;
  std::unique_ptr<VPNService> service_;
};

TEST_F(ConnectTest, NotLoggedInFailsBeforeAnyRequest) {
  // With no stored login the check fails before any network call.
  auto connect = service_->ConnectCountry("", "DE", 0, "");
  ASSERT_FALSE(connect);
  EXPECT_EQ(connect.error().message(), "not logged in — run: kovra login");
  EXPECT_TRUE(sandbox().Requests().empty());
  // The catalogue is public.
  auto rows = service_->ListCountries("");
  ASSERT_TRUE(rows) << rows.error().message();
  // The sandbox catalogue has five rows.
  EXPECT_EQ(rows->size(), 5u);
}

TEST_F(ConnectTest, ValidSessionMakesExactlyTwoRequests) {
  store::Credentials creds = LogIn(minutes(30));
  std::string stored = ReadFile(paths::CredentialsPath()).value();
  // Lower-case "de" still matches the DE row.
  auto connect = service_->ConnectCountry("", "de", 0, "");
  ASSERT_TRUE(connect) << connect.error().message();
  EXPECT_EQ(connect->Result.Country, "Germany");
  EXPECT_EQ(connect->Result.CountryCode, "DE");
  EXPECT_EQ(connect->Result.State, "connecting");
  EXPECT_EQ(json::Compact(ToJSON(connect->Result)),
            R"({"country":"Germany","country_code":"DE","state":"connecting"})");
  EXPECT_EQ(connect->ProfilePath, Profiles("DE.ovpn"));
  // Exactly two: a valid token needs no exchange, so only the list and the config fetch are sent.
  EXPECT_EQ(Targets(), (std::vector<std::string>{"GET /api/v1/vpn/servers",
                                                 "POST /api/v1/vpn/servers/de-1/config"}));
  EXPECT_EQ(sandbox().Requests()[1].Header("Authorization"), "Bearer " + creds.ConfigToken);
  // Byte-identical credentials show that nothing was rewritten.
  EXPECT_EQ(ReadFile(paths::CredentialsPath()).value(), stored);  // nothing saved
  EXPECT_EQ(ModeOf(connect->ProfilePath), 0600u);
  EXPECT_FALSE(Exists(Profiles("DE-auth.txt")));  // a certificate profile
}

TEST_F(ConnectTest, NearExpirySessionIsExchangedAndSavedFirst) {
  // 100 s left falls inside the margin, so a session exchange precedes the list.
  store::Credentials old = LogIn(seconds(100));  // inside the two-minute margin
  // The list fails, so whatever is stored was saved before it was fetched.
  sandbox().Script("GET", "/vpn/servers", {{503, ""}});
  auto connect = service_->ConnectCountry("Germany", "", 0, "");
  ASSERT_FALSE(connect);
  EXPECT_EQ(connect.error().message(), "server list: HTTP 503");
  // The exchange succeeded before the list failed, so the renewed credentials read below were
  // saved despite the error.
  EXPECT_EQ(Targets(),
            (std::vector<std::string>{"POST /api/v1/vpn/session", "GET /api/v1/vpn/servers"}));
  auto renewed = service_->Whoami().value();
  EXPECT_NE(renewed.ConfigToken, old.ConfigToken);
  // The exchange brings a fresh lifetime reaching beyond 50 minutes.
  EXPECT_TRUE(renewed.ConfigTokenValid(Timestamp::Now().Add(minutes(50))));
  // Fields from the exchange take the server's values, while the login's ids and token are kept.
  EXPECT_EQ(renewed.VPNUsername, "kovra-demo");  // from the exchange
  EXPECT_EQ(renewed.AccountID, 11);              // kept from the login
  EXPECT_EQ(renewed.ProfileID, 22);
  EXPECT_EQ(renewed.SanctumToken, old.SanctumToken);

  // With the list back, the renewed token is the one that fetches.
  sandbox().ClearScripts();
  sandbox().ClearRequests();
  ASSERT_TRUE(service_->ConnectCountry("Germany", "", 0, ""));
  // The stored renewed token, not the old one, authorises the fetch.
  EXPECT_EQ(sandbox().Requests().back().Header("Authorization"), "Bearer " + renewed.ConfigToken);
}

TEST_F(ConnectTest, FailedExchangeLeavesCredentialsAlone) {
  // Ten seconds forces an exchange, which the refusal below makes fail.
  LogIn(seconds(10));
  std::string stored = ReadFile(paths::CredentialsPath()).value();
  sandbox().SetRefusal("SUBSCRIPTION_PAUSED");
  auto connect = service_->ConnectCountry("", "UK", 0, "");
  ASSERT_FALSE(connect);
  // The refusal code is carried inside a billing-specific message.
  EXPECT_EQ(connect.error().message(),
            "Billing issue (SUBSCRIPTION_PAUSED) — update payment in the app or website");
  // A failed exchange must not overwrite the saved login.
  EXPECT_EQ(ReadFile(paths::CredentialsPath()).value(), stored);
}

TEST_F(ConnectTest, ExpiredRefusalRetriesOnceWithTheSameValidToken) {
  store::Credentials creds = LogIn(minutes(30));
  // The config fetch is scripted to answer 401 with the body "expired".
  sandbox().Script("POST", "/vpn/servers/uk-1/config", {{401, "expired"}});
  auto connect = service_->ConnectCountry("", "UK", 0, "");
  ASSERT_FALSE(connect);
  EXPECT_EQ(connect.error().message(), kExpired);
  // The expired refusal is retried exactly once, with the same token, because that token is still
  // valid and no exchange happens in between.
  EXPECT_EQ(Targets(), (std::vector<std::string>{"GET /api/v1/vpn/servers",
                                                 "POST /api/v1/vpn/servers/uk-1/config",
                                                 "POST /api/v1/vpn/servers/uk-1/config"}));
  auto requests = sandbox().Requests();
  EXPECT_EQ(requests[1].Header("Authorization"), "Bearer " + creds.ConfigToken);
  EXPECT_EQ(requests[2].Header("Authorization"), "Bearer " + creds.ConfigToken);

  // A second fetch that succeeds completes the connect.
  sandbox().ClearRequests();
  // A 403 with an empty body also triggers the retry, and the 200 answer then completes the
  // connect.
  sandbox().Script("POST", "/vpn/servers/uk-1/config",
                   {{403, ""}, {200, "client\nremote uk 1194\n", "text/plain"}});
  ASSERT_TRUE(service_->ConnectCountry("", "UK", 0, ""));
  // The served profile has nothing to sanitise, so it is stored unchanged.
  EXPECT_EQ(ReadFile(Profiles("UK.ovpn")).value(), "client\nremote uk 1194\n");
}

TEST_F(ConnectTest, OtherFetchFailuresAreNotRetried) {
  LogIn(minutes(30));
  // A 500 is not an expired refusal.
  sandbox().Script("POST", "/vpn/servers/fr-1/config", {{500, "down"}});
  EXPECT_EQ(service_->ConnectCountry("", "FR", 0, "").error().message(),
            "config fetch HTTP 500: down");
  // The list plus a single fetch: no retry.
  EXPECT_EQ(Targets().size(), 2u);
}

TEST_F(ConnectTest, RowChoiceFailures) {
  LogIn(minutes(30));
  // GB is not a catalogue code; the hint points to UK.
  EXPECT_EQ(service_->ConnectCountry("", "GB", 0, "").error().message(),
            "country not found — use codes from 'kovra countries' (e.g. UK not GB)");
  EXPECT_EQ(service_->ConnectCountry("", "NL", 0, "").error().message(), "country unavailable");
  // The connected country stays choosable though it has no active server.
  EXPECT_EQ(service_->ConnectCountry("", "NL", 0, "NL").error().message(),
            "no active server in Netherlands");
  // Each failure occurs before any config fetch.
  for (const auto& target : Targets()) EXPECT_EQ(target, "GET /api/v1/vpn/servers");
}

TEST_F(ConnectTest, CodeWithSlashGivesUnderscoreInFileNames) {
  LogIn(minutes(30));
  // A one-server catalogue whose id and code both contain '/'.
  json::Value server = {
      {"id", "x/1"}, {"country", "Odd Land"}, {"country_code", "a/B"}, {"is_active", true}};
  sandbox().SetServers({server});
  // auth-user-pass in the served profile makes an auth file be written.
  sandbox().SetProfile("x/1", "client\nauth-user-pass\n");
  // The code comparison ignores case.
  auto connect = service_->ConnectCountry("", "A/b", 0, "");
  ASSERT_TRUE(connect) << connect.error().message();
  EXPECT_EQ(connect->Result.CountryCode, "a/B");
  // '/' becomes '_' in file names, while the result keeps the code as served.
  EXPECT_EQ(connect->ProfilePath, Profiles("a_B.ovpn"));
  EXPECT_TRUE(Exists(Profiles("a_B.ovpn")));
  EXPECT_TRUE(Exists(Profiles("a_B-auth.txt")));
  // The id is percent-encoded, so its '/' cannot split the URL path.
  EXPECT_EQ(sandbox().Requests().back().target, "/api/v1/vpn/servers/x%2F1/config");
}

TEST_F(ConnectTest, ProfileIsWrittenSanitisedWithAuthFile) {
  LogIn(minutes(30), "vpn-user");
  // Management and status lines, in any case and indentation, must be removed while the rest keeps
  // its order.
  const std::string served =
      "client\n"
      "management 127.0.0.1 9999\n"
      "remote de 1194\n"
      "  STATUS /tmp/elsewhere.log\n"
      "auth-user-pass\n";
  sandbox().SetProfile("de-1", served);
  // An older, longer profile is replaced whole.
  ASSERT_TRUE(paths::EnsureDirs());
  // A longer 0644 file already at the target shows the profile is replaced whole and given mode
  // 0600.
  ASSERT_TRUE(WriteFileAtomic(Profiles("DE.ovpn"), std::string(4096, '#'), 0644));
  auto connect = service_->ConnectCountry("", "DE", 0, "");
  ASSERT_TRUE(connect) << connect.error().message();
  std::string written = ReadFile(connect->ProfilePath).value();
  EXPECT_EQ(written, openvpn::SanitizeProfile(served));
  EXPECT_EQ(written, "client\nremote de 1194\nauth-user-pass\n");
  EXPECT_EQ(ModeOf(connect->ProfilePath), 0600u);
  // The user name on the first line, then an empty line for the password.
  EXPECT_EQ(ReadFile(Profiles("DE-auth.txt")).value(), "vpn-user\n\n");
  EXPECT_EQ(ModeOf(Profiles("DE-auth.txt")), 0600u);
}

TEST_F(ConnectTest, UserPasswordProfileWithoutUserNameIsRefused) {
  // An empty VPN user name, paired below with a profile that needs user and password auth.
  LogIn(minutes(30), "");
  sandbox().SetProfile("us-1", "client\nauth-user-pass\nremote us 1194\n");
  // Chosen by name rather than code; the profile lands as US.ovpn.
  auto connect = service_->ConnectCountry("states", "", 0, "");
  ASSERT_FALSE(connect);
  EXPECT_EQ(connect.error().message(),
            "VPN profile requires username/password auth "
            "(mode=auth_user_pass_requires_client_password); contact support");
  // The profile is written before the auth check fails, so only the auth file is missing.
  EXPECT_TRUE(Exists(Profiles("US.ovpn")));
  EXPECT_FALSE(Exists(Profiles("US-auth.txt")));
}

TEST_F(ConnectTest, NumberWinsOverCodeAndName) {
  LogIn(minutes(30));
  auto rows = service_->ListCountries("").value();
  // Number 2 selects rows[1], counting from 1, and overrides both the name and the code.
  auto connect = service_->ConnectCountry("Germany", "DE", 2, "");
  ASSERT_TRUE(connect) << connect.error().message();
  EXPECT_EQ(connect->Result.CountryCode, rows[1].CountryCode);
  EXPECT_NE(connect->Result.CountryCode, "DE");
}

}  // namespace
}  // namespace kovra::service
