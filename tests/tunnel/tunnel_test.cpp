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
#include "support/pki.h"
#include "support/testing.h"

namespace kovra::openvpn {
namespace {

using namespace std::chrono_literals;
using kovra::testing::ReadFile;
using kovra::testing::TempDir;
using kovra::testing::WriteFile;

constexpr const char* kServerNs = "kovra-test-srv";
constexpr const char* kClientNs = "kovra-test-cli";
constexpr const char* kServerVeth = "kovra-tv0";
constexpr const char* kClientVeth = "kovra-tv1";
constexpr const char* kServerLink = "10.203.54.1";
constexpr const char* kServerTunnel = "10.203.55.1";

bool Ip(const std::vector<std::string>& args) {
  Result<RunResult> run = RunToCompletion("ip", args, Capture::kNothing);
  return run && run->exit_status == 0;
}

// The two namespaces and the veth pair; removed when dropped.
class Namespaces {
 public:
  Namespaces() {
    Remove();
    ok = Ip({"netns", "add", kServerNs}) && Ip({"netns", "add", kClientNs}) &&
         Ip({"link", "add", kServerVeth, "type", "veth", "peer", "name", kClientVeth}) &&
         Ip({"link", "set", kServerVeth, "netns", kServerNs}) &&
         Ip({"link", "set", kClientVeth, "netns", kClientNs}) &&
         Ip({"-n", kServerNs, "addr", "add", std::string(kServerLink) + "/30", "dev",
             kServerVeth}) &&
         Ip({"-n", kClientNs, "addr", "add", "10.203.54.2/30", "dev", kClientVeth}) &&
         Ip({"-n", kServerNs, "link", "set", kServerVeth, "up"}) &&
         Ip({"-n", kClientNs, "link", "set", kClientVeth, "up"}) &&
         Ip({"-n", kServerNs, "link", "set", "lo", "up"}) &&
         Ip({"-n", kClientNs, "link", "set", "lo", "up"}) &&
         Ip({"-n", kClientNs, "route", "add", "default", "via", kServerLink});
  }
  ~Namespaces() { Remove(); }
  bool ok = false;

 private:
  static void Remove() {
    Ip({"netns", "del", kClientNs});
    Ip({"netns", "del", kServerNs});
    Ip({"link", "del", kServerVeth});
  }
};

// Moves the calling thread into a namespace until dropped.
class EnterNamespace {
 public:
  explicit EnterNamespace(const std::string& name)
      : original_(open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC)) {
    UniqueFd target(open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC));
    ok = target.valid() && setns(target.get(), CLONE_NEWNET) == 0;
  }
  ~EnterNamespace() { setns(original_.get(), CLONE_NEWNET); }
  bool ok = false;

 private:
  UniqueFd original_;
};

class Server {
 public:
  Server(const TempDir& dir, const kovra::testing::Pki& pki, const std::string& extra) {
    log = dir / "server.log";
    WriteFile(dir / "server.conf",
              "dev tun\nproto udp\nlocal " + std::string(kServerLink) +
                  "\nport 1194\ntopology subnet\nserver 10.203.55.0 255.255.255.0\ndh none\n"
                  "keepalive 2 10\nverb 3\nlog " +
                  log + "\n" + extra + "<ca>\n" + pki.ca + "</ca>\n<cert>\n" + pki.server_cert +
                  "</cert>\n<key>\n" + pki.server_key + "</key>\n");
    Result<pid_t> started =
        Spawn({"ip",
               {"netns", "exec", kServerNs, "/usr/sbin/openvpn", "--config", dir / "server.conf"},
               dir.path()});
    pid = started ? *started : 0;
  }
  ~Server() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    WaitForChild(pid);
  }
  bool Listening() const {
    return ReadFile(log).find("Initialization Sequence Completed") != std::string::npos;
  }
  pid_t pid = 0;
  std::string log;
};

class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(namespaces_.ok) << "could not create the namespaces";
    pki_ = kovra::testing::MakePki(pki_dir_.path());
    ASSERT_FALSE(pki_.ca.empty()) << "openssl failed";
    // A root-owned copy carrying cap_net_admin, so that Start launches it
    // directly (no wrapper is offered).
    openvpn_ = bin_ / "openvpn";
    std::filesystem::copy_file("/usr/sbin/openvpn", openvpn_);
    chmod(openvpn_.c_str(), 0755);
    Result<RunResult> setcap =
        RunToCompletion("setcap", {"cap_net_admin+ep", openvpn_}, Capture::kNothing);
    ASSERT_TRUE(setcap && setcap->exit_status == 0);
    runner_.ProfileDir = profiles_.path();
    runner_.ConfigPath = profiles_ / "kovra.ovpn";
    runner_.host.wrapper_candidates = {};
    runner_.host.timings.route_wait = 5s;
  }
  void TearDown() override {
    runner_.Stop();
    kovra::testing::Eventually([&] { return !runner_.IsRunning(); });
  }

  Namespaces namespaces_;
  TempDir pki_dir_, bin_, profiles_, server_dir_;
  kovra::testing::Pki pki_;
  std::string openvpn_;
  kovra::testing::ScopedEnv override_{"KOVRA_OPENVPN", bin_ / "openvpn"};
  Runner runner_;
};

TEST_F(TunnelTest, ClientThroughRunnerComesUpAndStops) {
  Server server(server_dir_, pki_, "");
  ASSERT_TRUE(kovra::testing::Eventually([&] { return server.Listening(); }))
      << ReadFile(server.log);
  WriteFile(runner_.ConfigPath, kovra::testing::ClientProfile(pki_, kServerLink, 1194));

  EnterNamespace client(kClientNs);
  ASSERT_TRUE(client.ok);
  ASSERT_TRUE(runner_.Start());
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
  EXPECT_TRUE(isConnectedStateLine(asStateLine(*state))) << *state;

  Result<RunResult> ping =
      RunToCompletion("ping", {"-c", "1", "-W", "5", kServerTunnel}, Capture::kStdoutAndStderr);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->exit_status, 0) << ping->output;

  ASSERT_TRUE(runner_.Stop());
  EXPECT_TRUE(kovra::testing::Eventually([&] { return !runner_.IsRunning(); }));
  EXPECT_TRUE(kovra::testing::Eventually([&] { return !runner_.TunInterfaceUp(); }));
}

TEST_F(TunnelTest, RefusedLoginEndsTheWaitWithTheState) {
  Server server(server_dir_, pki_,
                "script-security 2\nauth-user-pass-verify /bin/false via-file\n");
  ASSERT_TRUE(kovra::testing::Eventually([&] { return server.Listening(); }))
      << ReadFile(server.log);
  WriteFile(runner_.ConfigPath,
            kovra::testing::ClientProfile(pki_, kServerLink, 1194) + "auth-user-pass\n");
  runner_.AuthPath = profiles_ / "auth.txt";
  WriteFile(runner_.AuthPath, "someone\nwrong-password\n", 0600);

  EnterNamespace client(kClientNs);
  ASSERT_TRUE(client.ok);
  ASSERT_TRUE(runner_.Start());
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
