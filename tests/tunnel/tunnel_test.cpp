// A real OpenVPN tunnel between two network namespaces joined by a veth
// pair: the server runs in one, the client is started through Runner in the
// other, and this test's main thread joins the client namespace for the
// readiness checks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>

#include "openvpn/internal.h"
#include "openvpn/process.h"
#include "openvpn/readiness.h"
#include "openvpn/runner.h"
#include "support/netns_tunnel.h"
#include "support/pki.h"
#include "support/testing.h"

namespace kovra::openvpn {
namespace {

using namespace std::chrono_literals;
using kovra::testing::ReadFile;
using kovra::testing::TempDir;
using kovra::testing::WriteFile;

using kovra::testing::EnterNamespace;
using kovra::testing::kClientNs;
using kovra::testing::kServerLink;
using kovra::testing::kServerTunnel;
using kovra::testing::Namespaces;
using kovra::testing::Server;

// Each test gets its own namespaces, PKI, openvpn copy and profile directory; a fatal ASSERT in
// SetUp keeps the test body from running.
class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(namespaces_.ok) << "could not create the namespaces";
    // MakePki writes into pki_dir_, and an empty CA string is how its failure shows.
    pki_ = kovra::testing::MakePki(pki_dir_.path());
    ASSERT_FALSE(pki_.ca.empty()) << "openssl failed";
    // A root-owned copy carrying cap_net_admin, so that Start launches it
    // directly (no wrapper is offered).
    openvpn_ = bin_ / "openvpn";
    std::filesystem::copy_file("/usr/sbin/openvpn", openvpn_);
    chmod(openvpn_.c_str(), 0755);
    // A Result error means setcap could not run, and a non-zero exit_status means it ran and
    // failed; the assertion rejects both.
    Result<RunResult> setcap =
        RunToCompletion("setcap", {"cap_net_admin+ep", openvpn_}, Capture::kNothing);
    ASSERT_TRUE(setcap && setcap->exit_status == 0);
    runner_.ProfileDir = profiles_.path();
    runner_.ConfigPath = profiles_ / "kovra.ovpn";
    // The empty wrapper list and the 5 s route_wait are in place before any test calls Start.
    runner_.host.wrapper_candidates = {};
    runner_.host.timings.route_wait = 5s;
  }
  // Stop runs after failed tests too, and the wait keeps the fixture from being destroyed under a
  // client that is still running.
  void TearDown() override {
    runner_.Stop();
    kovra::testing::Eventually([&] { return !runner_.IsRunning(); });
  }

  Namespaces namespaces_;
  TempDir pki_dir_, bin_, profiles_, server_dir_;
  kovra::testing::Pki pki_;
  std::string openvpn_;
  // Declared after bin_, so members are built in order and bin_ already exists when its path
  // becomes the value of KOVRA_OPENVPN.
  kovra::testing::ScopedEnv override_{"KOVRA_OPENVPN", bin_ / "openvpn"};
  Runner runner_;
};

TEST_F(TunnelTest, ClientThroughRunnerComesUpAndStops) {
  // No extra server directives here; the refused-login test passes some.
  Server server(server_dir_.path(), pki_, "");
  ASSERT_TRUE(kovra::testing::Eventually([&] { return server.Listening(); }))
      << ReadFile(server.log);
  WriteFile(runner_.ConfigPath, kovra::testing::ClientProfile(pki_, kServerLink, 1194));

  // The main thread joins the client namespace only after the server listens and the profile is
  // written, and it stays there for the rest of the test.
  EnterNamespace client(kClientNs);
  ASSERT_TRUE(client.ok);
  ASSERT_TRUE(runner_.Start());
  // The management connection below dials this same port.
  EXPECT_EQ(runner_.ManagementPort, 7505);
  Status connected = runner_.WaitUntilConnected(60s);
  ASSERT_TRUE(connected) << connected.error().message() << "\n" << ReadFile(runner_.LogPath());
  EXPECT_TRUE(kovra::testing::Eventually([&] { return runner_.RoutesLookActive(); }));
  EXPECT_TRUE(runner_.TunInterfaceUp());
  EXPECT_TRUE(runner_.TunnelReady());

  // OpenVPN's reply to "state" carries no ">STATE:" prefix and still counts.
  Result<ManagementConnection> management = ManagementConnection::Connect(7505, 2s);
  ASSERT_TRUE(management);
  ASSERT_EQ(
      answerPasswordPrompt(*management, ReadFile(runner_.ManagementPasswordPath()).substr(0, 48),
                           Clock::now() + 10s, Timings{}),
      Login::kAccepted);
  sendManagementCommand(*management, "state");
  Result<std::string> state = readManagementState(*management, Clock::now() + 5s);
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->starts_with(">STATE:")) << *state;
  // Once wrapped by asStateLine, the bare reply must still pass the same connected check.
  EXPECT_TRUE(isConnectedStateLine(asStateLine(*state))) << *state;

  // One ping with a 5 s timeout to the server's tunnel address checks that traffic crosses the
  // tunnel; output is captured for the failure message.
  Result<RunResult> ping =
      RunToCompletion("ping", {"-c", "1", "-W", "5", kServerTunnel}, Capture::kStdoutAndStderr);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->exit_status, 0) << ping->output;

  // After Stop, both the process and the tun interface must disappear.
  ASSERT_TRUE(runner_.Stop());
  EXPECT_TRUE(kovra::testing::Eventually([&] { return !runner_.IsRunning(); }));
  EXPECT_TRUE(kovra::testing::Eventually([&] { return !runner_.TunInterfaceUp(); }));
}

TEST_F(TunnelTest, RefusedLoginEndsTheWaitWithTheState) {
  // With /bin/false as the verify script, the server rejects every user name and password.
  Server server(server_dir_.path(), pki_,
                "script-security 2\nauth-user-pass-verify /bin/false via-file\n");
  ASSERT_TRUE(kovra::testing::Eventually([&] { return server.Listening(); }))
      << ReadFile(server.log);
  WriteFile(runner_.ConfigPath,
            kovra::testing::ClientProfile(pki_, kServerLink, 1194) + "auth-user-pass\n");
  // AuthPath is set before Start, and the credentials file is written with mode 0600.
  runner_.AuthPath = profiles_ / "auth.txt";
  WriteFile(runner_.AuthPath, "someone\nwrong-password\n", 0600);

  EnterNamespace client(kClientNs);
  ASSERT_TRUE(client.ok);
  ASSERT_TRUE(runner_.Start());
  // The wait must end with an error that names the state rather than running out its 60 s.
  Status waited = runner_.WaitUntilConnected(60s);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().message().starts_with("openvpn entered state: "))
      << waited.error().message();
  // Found in the reply to "state", whose lines begin with a Unix time.
  EXPECT_NE(waited.error().message().find(",RECONNECTING,auth-failure,"), std::string::npos)
      << waited.error().message();
}

}  // namespace
}  // namespace kovra::openvpn
