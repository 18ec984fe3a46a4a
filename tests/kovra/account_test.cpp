// kovra login, whoami and logout: the real binary and its account module
// against the sandbox service, with a daemon stand-in where one is needed.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/client_env.h"
#include "support/fake_daemon.h"
#include "support/process.h"
#include "support/sandbox_env.h"

namespace kovra {
namespace {

using testing::FakeDaemon;
namespace fs = std::filesystem;

class AccountTest : public testing::SandboxFixture {
 protected:
  // Every run gets the client environment rooted at the test's temporary directory.
  testing::EnvOverrides Env() const { return testing::ClientEnv(tmp_.path()); }
  testing::RunResult Kovra(std::vector<std::string> args, const std::string& program = "") {
    // The program defaults to the built kovra. Another path, such as a copied binary, may be given
    // instead.
    args.insert(args.begin(), program.empty() ? testing::BinDir() + "/kovra" : program);
    return testing::Run(args, Env());
  }
  std::unique_ptr<FakeDaemon> Fake() {
    fs::create_directories(tmp_ / "run/kovravpn");
    return std::make_unique<FakeDaemon>(tmp_ / "run/kovravpn/kovrad.sock");
  }

  testing::TempDir tmp_;
};

TEST_F(AccountTest, WhoamiWithoutCredentials) {
  auto text = Kovra({"whoami"});
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out, "Not logged in. Run: kovra login\n");
  auto json = Kovra({"whoami", "--json"});
  EXPECT_EQ(json.out, "{\n  \"email\": \"\",\n  \"logged_in\": false\n}\n");
  // Checks that no pid file was created, which would show a daemon had been started.
  EXPECT_FALSE(fs::exists(tmp_ / "run/kovravpn/kovrad.pid")) << "whoami must not start the daemon";
}

TEST_F(AccountTest, LoginWhoamiLogout) {
  auto login = Kovra({"login", "--device-name", "test box", "--json"});
  ASSERT_EQ(login.code, 0) << login.err;
  // The prompts stay text in JSON mode; the document comes last.
  EXPECT_EQ(
      login.out.rfind("Open this URL on any device to authorize:\n  " + sandbox().Origin(), 0), 0u)
      << login.out;
  // The JSON document is the last thing on stdout, after the text prompts.
  EXPECT_TRUE(login.out.ends_with(
      "Waiting for authorization…\n"
      "{\n  \"email\": \"demo@kovravpn.test\",\n  \"status\": \"logged_in\"\n}\n"))
      << login.out;
  // The first request the sandbox received carries the device name given on the command line.
  EXPECT_NE(sandbox().Requests().front().body.find("\"device_name\":\"test box\""),
            std::string::npos);

  EXPECT_EQ(Kovra({"whoami"}).out, "Logged in as demo@kovravpn.test\n");
  EXPECT_EQ(Kovra({"--json", "whoami"}).out,
            "{\n  \"email\": \"demo@kovravpn.test\",\n  \"logged_in\": true\n}\n");

  // A daemon that handles logout is trusted to clear the credentials.
  {
    auto fake = Fake();
    fake->Result("logout", R"({"status":"logged_out"})");
    EXPECT_EQ(Kovra({"logout", "--json"}).out, "{\n  \"status\": \"logged_out\"\n}\n");
    EXPECT_EQ(fake->Methods(), std::vector<std::string>{"logout"});
    EXPECT_EQ(Kovra({"whoami"}).out, "Logged in as demo@kovravpn.test\n");
  }
  // One whose logout fails: the client clears them itself.
  auto fake = Fake();
  auto logout = Kovra({"logout"});
  EXPECT_EQ(logout.code, 0) << logout.err;
  EXPECT_EQ(logout.out, "Logged out.\n");
  EXPECT_EQ(Kovra({"whoami"}).out, "Not logged in. Run: kovra login\n");
}

TEST_F(AccountTest, LogoutWithoutAnyDaemonKeepsTheCredentials) {
  ASSERT_EQ(Kovra({"login"}).code, 0);
  // A copy of kovra alone in its directory, run with a PATH limited to /usr/bin:/bin, has no
  // kovrad beside it or on PATH.
  std::string lone = tmp_ / "app/kovra";
  fs::create_directories(tmp_ / "app");
  fs::copy_file(testing::BinDir() + "/kovra", lone);
  auto r = testing::Run({lone, "logout"}, [&] {
    auto env = Env();
    env["PATH"] = "/usr/bin:/bin";
    return env;
  }());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "error: could not find kovrad — reinstall the CLI or ensure kovrad is on PATH\n");
  // The failed logout leaves the credentials in place.
  EXPECT_EQ(Kovra({"whoami"}).out, "Logged in as demo@kovravpn.test\n");
}

TEST_F(AccountTest, LoginFailureGoesToStderr) {
  sandbox::Options options;
  // The sandbox denies the device authorization, so login must fail with exit status 1 and store
  // nothing.
  options.device_outcome = sandbox::DeviceOutcome::kDeny;
  StartSandbox(options);
  auto r = Kovra({"login"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
  EXPECT_EQ(Kovra({"whoami"}).out, "Not logged in. Run: kovra login\n");
}

}  // namespace
}  // namespace kovra
