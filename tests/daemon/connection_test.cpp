// The daemon's connection methods through its socket, with the sandbox
// service and the fake OpenVPN.
#include <gtest/gtest.h>

#include <filesystem>

#include "daemon_world.h"

namespace kovra::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Builds an object from brace pairs, so a call reads as Params({{"country_code", "DE"}}).
// Params({}) gives an empty object.
json::Value Params(std::initializer_list<std::pair<const std::string, json::Value>> members) {
  return json::Value(json::Value::object_t(members));
}

class ConnectionTest : public DaemonWorld {};

// The exact compact text pins both the key set and the key order of a fresh status: no "since" and
// no "error".
TEST_F(ConnectionTest, FreshStatusIsExact) {
  StartDaemon();
  EXPECT_EQ(json::Compact(Status()),
            R"({"country":"","country_code":"","openvpn_pid":0,"state":"disconnected"})");
}

TEST_F(ConnectionTest, ConnectFollowsTheTunnelToConnected) {
  LogIn();
  // The 1.5 s delay keeps the fake in the CONNECTING state long enough to observe it.
  env_.Set("KOVRA_FAKE_OPENVPN_DELAY_MS", "1500");
  StartDaemon();
  // Lower-case "de" is accepted, and the reply carries the upper-case code and the country name.
  auto result = Call("connect", Params({{"country_code", "de"}}));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(json::Compact(*result),
            R"({"country":"Germany","country_code":"DE","state":"connecting"})");

  json::Value connecting = Status();
  EXPECT_EQ(connecting["state"], "connecting");
  EXPECT_FALSE(connecting.contains("since"));
  EXPECT_GT(connecting["openvpn_pid"].get<int>(), 0);
  // The country is not marked while the tunnel is still coming up.
  auto rows = Call("countries.list");
  ASSERT_TRUE(rows);
  // While the tunnel is connecting, no row of the list may be marked connected.
  for (const auto& row : *rows) EXPECT_NE(row["status"], "connected") << row.dump();

  ASSERT_TRUE(WaitForState("connected"));
  json::Value connected = Status();
  EXPECT_EQ(connected["country"], "Germany");
  EXPECT_EQ(connected["country_code"], "DE");
  ASSERT_TRUE(connected.contains("since"));
  // At least 20 characters, with no fraction, fits a timestamp in whole seconds such as
  // 2024-01-01T00:00:00Z.
  EXPECT_EQ(connected["since"].get<std::string>().size() >= 20, true);
  EXPECT_EQ(connected["since"].get<std::string>().find('.'), std::string::npos) << "whole seconds";
  EXPECT_FALSE(connected.contains("error"));

  rows = Call("countries.list");
  ASSERT_TRUE(rows);
  int marked = 0;
  for (const auto& row : *rows) {
    if (row["status"] == "connected") {
      ++marked;
      EXPECT_EQ(row["country_code"], "DE");
    }
  }
  EXPECT_EQ(marked, 1);

  // The profile was written for the row's code, sanitised, privately.
  struct stat st;
  ASSERT_EQ(stat(paths::Join({paths::ProfilesDir(), "DE.ovpn"}).c_str(), &st), 0);
  // Only the owner may read or write the written profile.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ConnectionTest, ConnectWhileConnectedReplacesTheTunnel) {
  LogIn();
  StartDaemon();
  ASSERT_TRUE(Call("connect", Params({{"country_code", "DE"}})));
  ASSERT_TRUE(WaitForState("connected"));
  pid_t old_pid = OpenVPNPid();

  // Selects by row number instead of by code. 2.9 is accepted and treated as row 2.
  auto second = Call("connect", Params({{"number", 2.9}}));  // a fraction counts as row 2
  ASSERT_TRUE(second) << second.error().message();
  // A second connect stops the earlier OpenVPN process, and the test waits until that process is
  // gone.
  EXPECT_TRUE(WaitFor([&] { return !ProcessLives(old_pid); })) << "the old OpenVPN got SIGTERM";
  pid_t new_pid = OpenVPNPid();
  EXPECT_NE(new_pid, old_pid);
  ASSERT_TRUE(WaitForState("connected"));
  EXPECT_EQ(Status()["country_code"], (*second)["country_code"]);
}

TEST_F(ConnectionTest, DisconnectWhileConnectingWinsOverTheLateWait) {
  LogIn();
  // The silent script never opens a management port, so the attempt stays in connecting until the
  // disconnect ends it.
  env_.Set("KOVRA_FAKE_OPENVPN_SCRIPT", "silent");
  StartDaemon();
  ASSERT_TRUE(Call("connect", Params({{"country_code", "DE"}})));
  pid_t pid = OpenVPNPid();
  ASSERT_GT(pid, 0);
  auto disconnected = Call("disconnect");
  ASSERT_TRUE(disconnected);
  EXPECT_EQ(json::Compact(*disconnected), R"({"state":"disconnected"})");
  EXPECT_TRUE(WaitFor([&] { return !ProcessLives(pid); }));
  // The stale wait notices the ended process and must change nothing.
  std::this_thread::sleep_for(1s);
  // The one-second sleep gives the late wait on the stopped process time to run. The status must
  // still be the fresh one, with no error added.
  EXPECT_EQ(json::Compact(Status()),
            R"({"country":"","country_code":"","openvpn_pid":0,"state":"disconnected"})");
}

TEST_F(ConnectionTest, OpenVPNEndingBeforeConnectingIsReported) {
  LogIn();
  env_.Set("KOVRA_FAKE_OPENVPN_SCRIPT", "exit_early");
  StartDaemon();
  ASSERT_TRUE(Call("connect", Params({{"country_code", "DE"}})));
  ASSERT_TRUE(WaitFor([&] {
    json::Value s = Status();
    // The error must include the log path in parentheses, so the status is polled until both the
    // disconnected state and that suffix appear.
    return s["state"] == "disconnected" &&
           s.value("error", "").find("(see " + LogPath() + ")") != std::string::npos;
  })) << Status().dump();
  std::string error = Status()["error"];
  EXPECT_EQ(error.rfind("openvpn process exited before connecting", 0), 0u) << error;
  // A second status read returns the same error, so reading the status does not clear it.
  EXPECT_EQ(Status()["error"], error) << "repeated until cleared";
}

TEST_F(ConnectionTest, OpenVPNEndingAfterConnectingIsReportedUntilCleared) {
  LogIn();
  StartDaemon();
  ASSERT_TRUE(Call("connect", Params({{"country_code", "DE"}})));
  ASSERT_TRUE(WaitForState("connected"));
  pid_t pid = OpenVPNPid();
  // SIGKILL stands for an unexpected death of a tunnel that was connected.
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_TRUE(WaitForState("disconnected"));
  // The error, country, pid and "since" survive two status reads. Only the disconnect that follows
  // clears the error.
  for (int i = 0; i < 2; ++i) {
    json::Value s = Status();
    EXPECT_EQ(s["error"], "openvpn stopped unexpectedly");
    EXPECT_EQ(s["country_code"], "DE");
    EXPECT_EQ(s["openvpn_pid"], pid);
    EXPECT_TRUE(s.contains("since"));
  }
  ASSERT_TRUE(Call("disconnect"));
  EXPECT_FALSE(Status().contains("error"));
}

TEST_F(ConnectionTest, FailureStateEndsTheAttemptWithTheLogPath) {
  LogIn();
  env_.Set("KOVRA_FAKE_OPENVPN_SCRIPT", "auth_failed");
  StartDaemon();
  ASSERT_TRUE(Call("connect", Params({{"country_code", "DE"}})));
  ASSERT_TRUE(WaitFor([&] { return Status().contains("error"); }, 20s)) << Status().dump();
  json::Value s = Status();
  EXPECT_EQ(s["state"], "disconnected");
  std::string error = s["error"];
  EXPECT_EQ(error.rfind("openvpn entered state: ", 0), 0u) << error;
  EXPECT_NE(error.find("AUTH_FAILED"), std::string::npos) << error;
  EXPECT_NE(error.find(" — log: "), std::string::npos) << error;
  // The suffix is " (see " (6 characters), the path and ")" (1 character), hence the extra 7.
  EXPECT_EQ(error.substr(error.size() - LogPath().size() - 7), " (see " + LogPath() + ")");
  EXPECT_EQ(s["country"], "");
  EXPECT_EQ(s["openvpn_pid"], 0);
}

TEST_F(ConnectionTest, FailingConnectLeavesTheEarlierTunnelUp) {
  LogIn();
  StartDaemon();
  ASSERT_TRUE(Call("connect", Params({{"country_code", "DE"}})));
  ASSERT_TRUE(WaitForState("connected"));
  pid_t pid = OpenVPNPid();
  // An unknown code, a country the service lists as unavailable, and missing parameters are each
  // refused with a "connect: " message.
  for (auto params :
       {Params({{"country_code", "XX"}}), Params({{"country_code", "NL"}}), Params({})}) {
    auto r = Call("connect", params);
    ASSERT_FALSE(r) << params.dump();
    EXPECT_EQ(r.error().message().rfind("connect: ", 0), 0u) << r.error().message();
  }
  // NL is refused with its exact reason, and the connected tunnel keeps its pid.
  EXPECT_EQ(Call("connect", Params({{"country_code", "NL"}})).error().message(),
            "connect: country unavailable");
  json::Value s = Status();
  EXPECT_EQ(s["state"], "connected");
  EXPECT_EQ(s["openvpn_pid"], pid);
  EXPECT_TRUE(ProcessLives(pid));
}

TEST_F(ConnectionTest, NotLoggedInRefusesConnectButListsCountries) {
  StartDaemon();
  auto r = Call("connect", Params({{"country_code", "DE"}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "connect: not logged in — run: kovra login");
  auto rows = Call("countries.list");
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_TRUE(rows->is_array());
  EXPECT_FALSE(rows->empty());
  // Each country row has exactly five members.
  EXPECT_EQ((*rows)[0].size(), 5u) << "no server id leaves the daemon";
}

TEST_F(ConnectionTest, LoginStatusAndLogout) {
  StartDaemon();
  auto status = Call("login.status");
  ASSERT_TRUE(status);
  EXPECT_EQ(json::Compact(*status), R"({"email":"","logged_in":false})");

  LogIn();
  status = Call("login.status");
  ASSERT_TRUE(status);
  EXPECT_EQ(json::Compact(*status), R"({"email":"demo@kovravpn.test","logged_in":true})");

  ASSERT_TRUE(Call("connect", Params({{"country_code", "DE"}})));
  ASSERT_TRUE(WaitForState("connected"));
  pid_t pid = OpenVPNPid();
  auto out = Call("logout");
  ASSERT_TRUE(out);
  EXPECT_EQ(json::Compact(*out), R"({"status":"logged_out"})");
  EXPECT_TRUE(WaitFor([&] { return !ProcessLives(pid); }));
  // Logout removes the credentials file but keeps the store key, and it stops the running tunnel.
  EXPECT_FALSE(fs::exists(paths::CredentialsPath()));
  EXPECT_TRUE(fs::exists(paths::StoreKeyPath()));
  EXPECT_EQ(json::Compact(Status()),
            R"({"country":"","country_code":"","openvpn_pid":0,"state":"disconnected"})");
  // And once more without any credential file.
  ASSERT_TRUE(Call("logout"));
}

TEST_F(ConnectionTest, CorruptCredentialFileIsAStoreError) {
  StartDaemon();
  // Writes a file that is not a valid store record into the credentials path.
  std::ofstream(paths::CredentialsPath()) << "12345";
  auto status = Call("login.status");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "store: credentials file corrupt");
}

TEST_F(ConnectionTest, SigtermWhileConnectedStopsOpenVPN) {
  LogIn();
  StartDaemon();
  ASSERT_TRUE(Call("connect", Params({{"country_code", "DE"}})));
  ASSERT_TRUE(WaitForState("connected"));
  pid_t pid = OpenVPNPid();
  daemon_->Signal(SIGTERM);
  // The daemon exits with status 0 on SIGTERM, stops OpenVPN and removes its socket.
  EXPECT_EQ(daemon_->Wait(10s), 0);
  EXPECT_TRUE(WaitFor([&] { return !ProcessLives(pid); }));
  EXPECT_FALSE(fs::exists(paths::DaemonSocketPath()));
  daemon_.reset();
}

TEST_F(ConnectionTest, DaemonKilledWithATunnelUpIsRecoveredOnStart) {
  LogIn();
  StartDaemon();
  ASSERT_TRUE(Call("connect", Params({{"country_code", "DE"}})));
  ASSERT_TRUE(WaitForState("connected"));
  pid_t pid = OpenVPNPid();
  daemon_->Signal(SIGKILL);
  daemon_->Wait();
  // SIGKILL gives the daemon no chance to clean up, so OpenVPN is still running when the daemon is
  // started again.
  ASSERT_TRUE(ProcessLives(pid)) << "OpenVPN outlives a killed daemon";
  StartDaemon();
  // The new daemon finds the leftover process and stops it.
  EXPECT_TRUE(WaitFor([&] { return !ProcessLives(pid); }));
  EXPECT_EQ(json::Compact(Status()),
            R"({"country":"","country_code":"","openvpn_pid":0,"state":"disconnected"})");
  // And the management port is free for a new tunnel.
  ASSERT_TRUE(Call("connect", Params({{"country_code", "DE"}})));
  EXPECT_TRUE(WaitForState("connected"));
}

TEST_F(ConnectionTest, AuthFileGoesToOpenVPNOnlyWhenPresent) {
  LogIn();
  // The fake writes its arguments to this file, one per line.
  env_.Set("KOVRA_FAKE_OPENVPN_RECORD", home_ / "args.txt");
  sandbox::Options options;
  options.userpass_profiles = true;
  StartSandbox(options);
  // Logs in again after the sandbox is restarted with user/password profiles, so the stored tokens
  // come from that sandbox.
  LogIn();
  StartDaemon();
  ASSERT_TRUE(Call("connect", Params({{"country_code", "DE"}})));
  ASSERT_TRUE(WaitForState("connected"));
  std::ifstream in(home_ / "args.txt");
  std::string args((std::istreambuf_iterator<char>(in)), {});
  std::string auth = paths::Join({paths::ProfilesDir(), "DE-auth.txt"});
  // The auth file path, and the "--auth-retry interact" pair, must follow --auth-user-pass as
  // consecutive arguments.
  EXPECT_NE(args.find("--auth-user-pass\n" + auth + "\n--auth-retry\ninteract\n"),
            std::string::npos)
      << args;
}

}  // namespace
}  // namespace kovra::testing
