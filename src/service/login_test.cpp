/*
 * Exercises VPNService's device login, whoami and logout against the sandbox from SandboxFixture,
 * using a temporary home, a captured output stream and a fake poll clock. Each test compares three
 * things together: what LoginDevice printed, the requests the sandbox recorded, and the record the
 * store reads back. Tests that change the sandbox options call Reset afterwards, so a new service
 * is built and the fake clock is attached again.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <sstream>

#include "core/file.h"
#include "paths/paths.h"
#include "service/service.h"
#include "support/fake_poll_clock.h"
#include "support/sandbox_env.h"
#include "support/temp_home.h"

namespace kovra::service {
namespace {

class LoginTest : public testing::SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    Reset();
  }
  void Reset() {
    // The new service prints to out_. Replacing its API clock with the shared fake one records the
    // waits between polls in clock_->sleeps.
    service_ = NewVPNService(out_);
    service_->API.Clock = clock_;
  }
  // Rebuilds the exact prompt text LoginDevice prints, from the sandbox origin and the user code.
  // It must match byte for byte, including the ellipsis character.
  std::string Prompts(const std::string& user_code) {
    return "Open this URL on any device to authorize:\n  " + sandbox().Origin() +
           "/activate?code=" + user_code + "\nOr enter code: " + user_code +
           "\n\nWaiting for authorization…\n";
  }
  std::string UserCode() {
    // The code is in the start answer; read it back from what was printed.
    std::string text = out_.str();
    auto at = text.find("Or enter code: ");
    // 15 is the length of "Or enter code: ", so the substring runs from just after that label up
    // to the next newline.
    return text.substr(at + 15, text.find('\n', at) - at - 15);
  }

  testing::TempHome home_;
  std::ostringstream out_;
  std::shared_ptr<testing::FakePollClock> clock_ = std::make_shared<testing::FakePollClock>();
  std::unique_ptr<VPNService> service_;
};

TEST_F(LoginTest, PrintsPromptsWaitsAndStoresEverything) {
  Timestamp before = Timestamp::Now();
  auto shown = service_->LoginDevice("work laptop");
  ASSERT_TRUE(shown) << shown.error().message();
  EXPECT_EQ(*shown, "demo@kovravpn.test");
  EXPECT_EQ(out_.str(), Prompts(UserCode()));
  // There is exactly one wait, of 1, between the pending poll and the approved poll.
  EXPECT_EQ(clock_->sleeps, (std::vector<int64_t>{1}));

  auto creds = service_->Whoami();
  ASSERT_TRUE(creds) << creds.error().message();
  EXPECT_TRUE(creds->HasSanctum());
  EXPECT_EQ(creds->SanctumEmail, "demo@kovravpn.test");
  EXPECT_EQ(creds->DeviceName, "work laptop");
  EXPECT_EQ(creds->AccountID, 1001);
  EXPECT_EQ(creds->ProfileID, 2002);
  EXPECT_EQ(creds->VPNUsername, "kovra-demo");
  // Valid at 50 minutes and invalid at 61, with the two-minute margin, places the stored expiry
  // between about 52 and 63 minutes after the login began.
  EXPECT_TRUE(creds->ConfigTokenValid(before.Add(std::chrono::minutes(50))));
  EXPECT_FALSE(creds->ConfigTokenValid(before.Add(std::chrono::minutes(61))));

  // The login token went into the session exchange; the session token
  // opens profiles.
  auto requests = sandbox().Requests();
  ASSERT_EQ(requests.size(), 4u);  // start, pending poll, approved poll, session
  EXPECT_EQ(requests[0].body, R"({"client_id":"kovra-cli","device_name":"work laptop"})");
  // The fourth request is the session exchange, and it carried the same login token that was
  // stored.
  EXPECT_EQ(requests[3].Header("Authorization"), "Bearer " + creds->SanctumToken);
  EXPECT_TRUE(service_->API.FetchServerConfig("de-1", creds->ConfigToken));
  // No secret reached the user's screen.
  EXPECT_EQ(out_.str().find(creds->SanctumToken), std::string::npos);
  EXPECT_EQ(out_.str().find("dev-"), std::string::npos);
}

TEST_F(LoginTest, EmptyDeviceNameMeansHostName) {
  char host[HOST_NAME_MAX + 1] = {};
  // Passing sizeof minus one keeps the last zero byte, so the name is always terminated, as in
  // HostName.
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  ASSERT_TRUE(service_->LoginDevice(""));
  EXPECT_EQ(sandbox().Requests()[0].body,
            std::string(R"({"client_id":"kovra-cli","device_name":")") + host + "\"}");
  EXPECT_EQ(service_->Whoami().value().DeviceName, host);
}

TEST_F(LoginTest, AccountWithoutEmailIsShownAsAccount) {
  sandbox::Options options;
  options.email = "";
  StartSandbox(options);
  Reset();
  // persistLogin shows "account" when the login answer has an empty email.
  EXPECT_EQ(service_->LoginDevice("d").value(), "account");
}

TEST_F(LoginTest, RefusedSessionSavesNothing) {
  ASSERT_TRUE(service_->LoginDevice("first"));
  // The whole sealed file is compared. Every save draws a fresh nonce, so any save at all would
  // change these bytes.
  std::string before = ReadFile(paths::CredentialsPath()).value();
  sandbox().SetRefusal("ACCOUNT_SUSPENDED");
  auto shown = service_->LoginDevice("second");
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().message(),
            "Account cannot connect (ACCOUNT_SUSPENDED) — contact support");
  EXPECT_EQ(ReadFile(paths::CredentialsPath()).value(), before);
}

TEST_F(LoginTest, DenialAndStartFailureEndTheLogin) {
  sandbox().Script("POST", "/auth/device/token", {{403, ""}});
  EXPECT_EQ(service_->LoginDevice("d").error().message(), "access denied in browser");
  sandbox().Script("POST", "/auth/device", {{503, ""}});
  // The output is cleared so the check below sees only what the failed start printed.
  out_.str("");
  EXPECT_EQ(service_->LoginDevice("d").error().message(), "device auth start failed: HTTP 503");
  EXPECT_EQ(out_.str(), "");  // no prompts without a code
  // Neither failure reached Save, so the store still reads back an empty record.
  EXPECT_FALSE(service_->Whoami().value().HasSanctum());
}

TEST_F(LoginTest, LoginReplacesAnUnreadableRecord) {
  ASSERT_TRUE(paths::EnsureDirs());
  // "12345" is 5 bytes, shorter than the 12-byte nonce, so decrypt fails with "credentials file
  // corrupt" and Whoami fails.
  ASSERT_TRUE(WriteFileAtomic(paths::CredentialsPath(), "12345", 0600));
  ASSERT_FALSE(service_->Whoami());
  api::LoginData login{sandbox().IssueLoginToken(), {"x@y.z", "", ""}};
  // persistLogin turns the failed Load into an empty record, and Save replaces the file whole.
  EXPECT_EQ(service_->persistLogin(login, "dev").value(), "x@y.z");
  auto creds = service_->Whoami();
  ASSERT_TRUE(creds) << creds.error().message();
  EXPECT_EQ(creds->SanctumToken, login.Token);
  EXPECT_EQ(creds->DeviceName, "dev");
}

TEST_F(LoginTest, WhoamiAndLogout) {
  EXPECT_FALSE(service_->Whoami().value().HasSanctum());
  // With no credential file, Logout still reports success.
  EXPECT_TRUE(service_->Logout());  // nothing to forget yet
  ASSERT_TRUE(service_->LoginDevice("d"));
  EXPECT_TRUE(service_->Whoami().value().HasSanctum());
  EXPECT_TRUE(service_->Logout());
  EXPECT_FALSE(service_->Whoami().value().HasSanctum());
  struct stat st {};
  // Logout removes only the credential file; the store key stays on disk.
  EXPECT_EQ(::stat(paths::StoreKeyPath().c_str(), &st), 0);
}

}  // namespace
}  // namespace kovra::service
