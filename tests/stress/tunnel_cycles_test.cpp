// Many real connect/disconnect cycles through kovrad on the namespace
// tunnel: the daemon must end each cycle holding what it held before (no
// descriptor, thread or child left behind, no zombie).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <iostream>

#include "daemon/daemon_world.h"
#include "openvpn/process.h"
#include "stress/stress.h"
#include "support/netns_tunnel.h"
#include "support/pki.h"

namespace kovra::testing {
namespace {

using namespace std::chrono_literals;

class TunnelCyclesTest : public DaemonWorld {
 protected:
  void SetUp() override {
    DaemonWorld::SetUp();
    ASSERT_TRUE(namespaces_.ok) << "could not create the namespaces";
    std::filesystem::create_directories(home_ / "pki");
    pki_ = MakePki(home_ / "pki");
    ASSERT_FALSE(pki_.ca.empty()) << "openssl failed";
    // A copy with cap_net_admin, so that kovrad launches it directly.
    std::string openvpn = home_ / "stubs/openvpn";
    std::filesystem::copy_file("/usr/sbin/openvpn", openvpn);
    chmod(openvpn.c_str(), 0755);
    auto setcap = openvpn::RunToCompletion("setcap", {"cap_net_admin+ep", openvpn},
                                           openvpn::Capture::kNothing);
    ASSERT_TRUE(setcap && setcap->exit_status == 0);
    env_.Set("KOVRA_OPENVPN", openvpn);
    // The real routing table and `ip` this time.
    std::filesystem::remove(home_ / "stubs/ip");
    std::filesystem::create_symlink("/usr/sbin/ip", home_ / "stubs/ip");

    std::filesystem::create_directories(home_ / "server");
    server_.emplace(home_ / "server", pki_, "");
    ASSERT_TRUE(WaitFor([&] { return server_->Listening(); }, 20s));
    // From here on this thread, the sandbox it starts and the daemon it
    // spawns all live in the client's namespace.
    client_.emplace(kClientNs);
    ASSERT_TRUE(client_->ok);
    std::ofstream(home_ / "client.ovpn") << ClientProfile(pki_, kServerLink, 1194);
    sandbox::Options options;
    options.profile_file = home_ / "client.ovpn";
    StartSandbox(options);
  }
  void StartDaemon() {
    DaemonWorld::StartDaemon();
    if (::testing::Test::HasFatalFailure()) {
      std::optional<int> code = daemon_->Wait(std::chrono::seconds(1));
      FAIL() << "kovrad " << (code ? "exited " + std::to_string(*code) : "runs") << ": "
             << daemon_->Stderr();
    }
  }
  void TearDown() override {
    DaemonWorld::TearDown();
    client_.reset();
    server_.reset();
  }

  void Cycle(int round) {
    auto connected = Call("connect", json::Value{{"country_code", "DE"}});
    ASSERT_TRUE(connected) << "round " << round << ": " << connected.error().message() << "\n"
                           << daemon_->Stderr();
    ASSERT_TRUE(WaitForState("connected", 60s))
        << "round " << round << ": " << json::Compact(Status());
    auto disconnected = Call("disconnect");
    ASSERT_TRUE(disconnected) << "round " << round << ": " << disconnected.error().message();
    ASSERT_EQ(Status().value("state", ""), "disconnected") << "round " << round;
  }

  Namespaces namespaces_;
  Pki pki_;
  std::optional<Server> server_;
  std::optional<EnterNamespace> client_;
};

TEST_F(TunnelCyclesTest, ConnectDisconnectCyclesLeaveNothingBehind) {
  const int cycles = StressCount(200, 1000);
  LogIn();
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  const pid_t daemon = daemon_->pid();
  // The first cycle loads what the daemon keeps for good (TLS state, the
  // readiness worker); the count starts after it.
  ASSERT_NO_FATAL_FAILURE(Cycle(0));
  Resources before;
  ASSERT_TRUE(WaitFor(
      [&] {
        before = CountResources(daemon);
        return before.children == 0;
      },
      20s))
      << before.Text();

  auto started = std::chrono::steady_clock::now();
  for (int round = 1; round <= cycles; ++round) ASSERT_NO_FATAL_FAILURE(Cycle(round));
  auto took = std::chrono::steady_clock::now() - started;

  // OpenVPN's exit and the readiness task's end may trail the answer.
  Resources after;
  EXPECT_TRUE(WaitFor(
      [&] {
        after = CountResources(daemon);
        // A readiness task may still have been ending when `before` was taken.
        return after.descriptors <= before.descriptors && after.threads <= before.threads &&
               after.children == 0;
      },
      20s))
      << "before: " << before.Text() << "; after: " << after.Text();
  EXPECT_EQ(after.zombies, 0u);
  std::cout << cycles << " cycles in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms; before: " << before.Text() << "; after: " << after.Text() << "\n";
}

}  // namespace
}  // namespace kovra::testing
