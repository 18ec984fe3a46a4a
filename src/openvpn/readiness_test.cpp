/*
 * Tests the readiness checks against controlled inputs. A script named ip, put first on PATH,
 * answers route queries from files. A Host with a replaced list_interfaces supplies the
 * interfaces, and log files are written directly. A fake-openvpn process serves a management
 * interface on a free loopback port and is configured through environment variables. The pure
 * checks come first: state lines, route phrases, route tables and interface rules. Next,
 * ReadinessProbe is compared with the free functions while ip runs and interface listings are
 * counted. Then the full wait is driven through each management path, failure state, refused
 * password and missing listener, and finally through Runner.
 */
#include "openvpn/readiness.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <map>

#include "openvpn/internal.h"
#include "openvpn/runner.h"
#include "support/testing.h"

namespace kovra::openvpn {
namespace {

using namespace std::chrono_literals;
using kovra::testing::ReadFile;
using kovra::testing::ScopedEnv;
using kovra::testing::TempDir;
using kovra::testing::WriteFile;
using kovra::testing::WriteScript;

// Only lines in the ">STATE:<field>,<state>" form count. A bare state word, a line without the
// prefix and a prefix without a leading field all give neither verdict. WAIT is neither connected
// nor failed.
TEST(StateLines, ConnectedAndFailure) {
  struct Case {
    std::string line;
    bool connected, failure;
  };
  const Case cases[] = {
      {">STATE:1,CONNECTED,SUCCESS,10.8.0.2", true, false},
      {">STATE:1,RECONNECTING,tls-error", false, true},
      {">STATE:1,AUTH_FAILED", false, true},
      {">STATE:1,EXITING,x", false, true},
      {">STATE:1,CONNECTFAILED", false, true},
      {">STATE:1,WAIT,", false, false},
      {">STATE:CONNECTED", false, false},
      {"CONNECTED", false, false},
      {"1797404437,CONNECTED,SUCCESS", false, false},  // only in its >STATE: form
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isConnectedStateLine(c.line), c.connected) << c.line;
    EXPECT_EQ(isFailureStateLine(c.line), c.failure) << c.line;
  }
  // asStateLine adds the prefix to the numeric reply form, and leaves "END" and already prefixed
  // lines unchanged.
  EXPECT_EQ(asStateLine("1797404437,CONNECTED,SUCCESS,10.8.0.2,,,,"),
            ">STATE:1797404437,CONNECTED,SUCCESS,10.8.0.2,,,,");
  EXPECT_EQ(asStateLine("END"), "END");
  EXPECT_EQ(asStateLine(">STATE:1,WAIT"), ">STATE:1,WAIT");
}

TEST(LogChecks, RouteFailurePhrases) {
  EXPECT_TRUE(logTextShowsRouteFailure("x\nERROR: Linux route add command failed\n"));
  // Matching ignores case, and empty text never shows a failure.
  EXPECT_TRUE(logTextShowsRouteFailure("ROUTE ADDITION FAILED"));
  EXPECT_TRUE(logTextShowsRouteFailure("... operation not permitted"));
  EXPECT_FALSE(logTextShowsRouteFailure("Initialization Sequence Completed"));
  EXPECT_FALSE(logTextShowsRouteFailure(""));
}

// A stand-in `ip` answering from files in a folder and logging each call.
class IpStandIn {
 public:
  IpStandIn() {
    // The script appends its arguments to calls. It picks file show for "route show" and
    // get_<address> for "route get <address>", prints that file, and exits with the number in the
    // matching .status file, or 0 when that file is missing.
    WriteScript(dir_ / "ip", "echo \"$*\" >> " + dir_ / "calls" +
                                 "\ncase \"$1 $2\" in\n"
                                 "'route show') f=show;;\n"
                                 "'route get') f=get_$3;;\n"
                                 "esac\n"
                                 "cat " +
                                 dir_.path() +
                                 "/$f 2>/dev/null\n"
                                 "exit $(cat " +
                                 dir_.path() + "/$f.status 2>/dev/null || echo 0)");
    // This starts with an empty table and status 0, so route show succeeds with no routes.
    Table("");
  }
  void Table(const std::string& text, int status = 0) { Answer("show", text, status); }
  void Get(const std::string& address, const std::string& text, int status = 0) {
    Answer("get_" + address, text, status);
  }
  int Calls() {
    // Each run of the script appends exactly one line, so the line count is the number of ip runs.
    std::string calls = ReadFile(dir_ / "calls");
    return static_cast<int>(std::count(calls.begin(), calls.end(), '\n'));
  }
  void ResetCalls() { WriteFile(dir_ / "calls", ""); }

 private:
  void Answer(const std::string& name, const std::string& text, int status) {
    WriteFile(dir_ / name, text);
    WriteFile(dir_ / (name + ".status"), std::to_string(status));
  }
  TempDir dir_;
  // Declared after dir_, so the folder exists before it is prepended to PATH.
  kovra::testing::PathPrepend path_{dir_.path()};
};

TEST(Routes, TableLines) {
  IpStandIn ip;
  struct Case {
    std::string table;
    bool active;
  };
  // Only a default or half-default route (/1) through a tun device counts. The tun subnet route
  // and a /1 route through eth0 do not.
  const Case cases[] = {
      {"0.0.0.0/1 via 10.8.0.1 dev tun0 \n", true},
      {"128.0.0.0/1 via 10.8.0.1 dev tun0 \n", true},
      {"default via 192.168.1.1 dev eth0\n", false},
      {"  default dev tun0 scope link\n", true},
      {"10.8.0.0/24 dev tun0 proto kernel scope link src 10.8.0.2\n", false},
      {"0.0.0.0/1 via 10.0.0.1 dev eth0\n", false},
  };
  for (const Case& c : cases) {
    // An eth0 default route and a blank line come before each case, so the match has to look at
    // every line, not just the first.
    ip.Table("default via 192.168.1.1 dev eth0\n\n" + c.table);
    EXPECT_EQ(routesViaTunInTable(), c.active) << c.table;
  }
  ip.Table("0.0.0.0/1 via 10.8.0.1 dev tun0\n", 1);  // ip failed
  // A nonzero exit from ip makes even a matching table count as inactive.
  EXPECT_FALSE(routesViaTunInTable());
}

TEST(Routes, ProbeLookups) {
  IpStandIn ip;
  // With no tun default route in the table, the lookup falls back to "route get" probes of fixed
  // addresses. A probe address with no answer file prints nothing and exits 0.
  ip.Table("10.8.0.0/24 dev tun0 proto kernel\n");
  EXPECT_FALSE(RoutesLookActive());
  ip.Get("8.8.8.8", "8.8.8.8 via 10.8.0.1 dev tun0 src 10.8.0.2 uid 0\n");
  EXPECT_TRUE(RoutesLookActive());
  ip.Get("8.8.8.8", "unreachable 8.8.8.8 dev tun0\n");  // " unreachable" needs its blank
  EXPECT_TRUE(RoutesLookActive());
  ip.Get("8.8.8.8", "x dev tun0 unreachable\n");
  EXPECT_FALSE(RoutesLookActive());
  // A failing first probe is skipped, and the second probe's answer ends with " unreachable", so
  // neither counts.
  ip.Get("1.0.0.1", "1.0.0.1 via 10.8.0.1 dev tun0 src 10.8.0.2 uid 0\n", 2);
  EXPECT_FALSE(RoutesLookActive());
  ip.Get("1.0.0.1", "1.0.0.1 via 10.8.0.1 dev tun0 src 10.8.0.2 uid 0\n");
  ip.ResetCalls();
  EXPECT_TRUE(RoutesLookActive());
  // Once the first probe answers through tun0, the lookup stops after two ip runs.
  EXPECT_EQ(ip.Calls(), 2);  // table, then the first probe
}

NetAddress Address(const char* text) {
  NetAddress out;
  // The family is chosen by the presence of a colon, and inet_pton fills bytes in that family's
  // layout.
  out.family = std::string(text).find(':') == std::string::npos ? AF_INET : AF_INET6;
  inet_pton(out.family, text, out.bytes.data());
  return out;
}

Host WithInterfaces(std::vector<NetInterface> interfaces) {
  Host host;
  // The lambda captures its own copy of the vector and returns it on every call.
  host.list_interfaces = [interfaces] { return Result<std::vector<NetInterface>>(interfaces); };
  return host;
}

TEST(TunInterfaceUp, NameFlagAndIPv4) {
  struct Case {
    NetInterface interface;
    bool up;
  };
  // The name must start with "tun", which also admits tunl0. The interface must be flagged up and
  // have an IPv4 address, and an IPv4-mapped IPv6 address counts. Pure IPv6 or no address at all
  // fails.
  const Case cases[] = {
      {{"tun0", true, {Address("10.8.0.2")}}, true},
      {{"tunl0", true, {Address("10.9.0.2")}}, true},
      {{"tun0", true, {Address("fd00::2")}}, false},
      {{"tun0", true, {Address("::ffff:10.8.0.2")}}, true},
      {{"tun0", false, {Address("10.8.0.2")}}, false},
      {{"eth0", true, {Address("10.8.0.2")}}, false},
      {{"tun1", true, {}}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TunInterfaceUp(WithInterfaces({c.interface})), c.up) << c.interface.name;
  }
  Host failing;
  failing.list_interfaces = [] { return Result<std::vector<NetInterface>>(Fail("no")); };
  // A failed interface listing counts as not up.
  EXPECT_FALSE(TunInterfaceUp(failing));
}

class LogCheckTest : public ::testing::Test {
 protected:
  void Log(const std::string& text) { WriteFile(log_, text); }
  IpStandIn ip_;
  TempDir dir_;
  std::string log_ = dir_ / "openvpn.log";
  // With no interfaces, only the ip table and the log decide each verdict.
  Host host_ = WithInterfaces({});
};

TEST_F(LogCheckTest, VerdictsFromTheLog) {
  // Completion plus a route-failure phrase gives init complete but not connected, shows a route
  // failure, and TunnelReady still succeeds because completion is checked first.
  Log("Initialization Sequence Completed\nOperation not permitted\n");
  EXPECT_TRUE(LogShowsInitComplete(log_, host_));
  EXPECT_FALSE(LogShowsConnected(log_, host_));
  EXPECT_TRUE(LogShowsRouteFailure(log_, host_));
  EXPECT_TRUE(TunnelReady(log_, host_));

  Log("ROUTE ADDITION FAILED\n");
  EXPECT_EQ(TunnelReady(log_, host_).error().message(),
            "VPN tunnel started but routing failed (see " + log_ + ")");
  // Both fatal phrases are present, and the TUN device message wins.
  Log("Cannot ioctl TUNSETIFF tun: Operation not permitted\nExiting due to fatal error\n");
  EXPECT_EQ(LogShowsFatalError(log_, host_),
            "OpenVPN cannot create TUN device — reinstall with ./install.sh (configures sudo "
            "wrapper at /usr/local/lib/kovravpn/kovravpn-openvpn)");
  Log("Exiting due to fatal error\n");
  EXPECT_EQ(logFatalFromLog(log_, host_).error().message(),
            "OpenVPN exited with a fatal error (see openvpn.log)");
  // A missing log gives no phrases and no fatal error, so the result is the "not completed"
  // message.
  EXPECT_EQ(TunnelReady(dir_ / "missing", host_).error().message(),
            "openvpn has not completed initialization");
}

TEST_F(LogCheckTest, TunnelUpOverrulesTheLog) {
  Log("Operation not permitted\n");
  // A tun default route makes TunnelLooksUp true, which overrides the route-failure phrase in all
  // three verdicts.
  ip_.Table("0.0.0.0/1 via 10.8.0.1 dev tun0 \n");
  EXPECT_TRUE(LogShowsConnected(log_, host_));
  EXPECT_TRUE(LogShowsInitComplete(log_, host_));
  EXPECT_FALSE(LogShowsRouteFailure(log_, host_));
}

TEST_F(LogCheckTest, ProbeAnswersLikeTheFreeFunctionsWithOneIpRunPerVerdict) {
  const std::string logs[] = {"", "Initialization Sequence Completed\n",
                              "Initialization Sequence Completed\nroute addition failed\n",
                              "Cannot ioctl TUNSETIFF\n"};
  // An empty table forces the two route-get probes, which find no answer files. The second table
  // is up from the table alone.
  const std::string tables[] = {"", "default dev tun0 scope link\n"};
  for (const std::string& table : tables) {
    for (const std::string& log : logs) {
      ip_.Table(table);
      Log(log);
      int interface_calls = 0;
      Host host = host_;
      host.list_interfaces = [&] {
        ++interface_calls;
        return Result<std::vector<NetInterface>>(std::vector<NetInterface>{});
      };
      ip_.ResetCalls();
      ReadinessProbe probe(log_, host);
      EXPECT_EQ(probe.LogShowsInitComplete(), LogShowsInitComplete(log_, host_));
      EXPECT_EQ(probe.LogShowsConnected(), LogShowsConnected(log_, host_));
      EXPECT_EQ(probe.LogShowsRouteFailure(), LogShowsRouteFailure(log_, host_));
      EXPECT_EQ(probe.LogShowsFatalError(), LogShowsFatalError(log_, host_));
      EXPECT_EQ(probe.RoutesLookActive(), RoutesLookActive());
      EXPECT_EQ(probe.TunInterfaceUp(), TunInterfaceUp(host_));
      EXPECT_EQ(probe.TunnelReady().has_value(), TunnelReady(log_, host_).has_value());
      int free_calls = ip_.Calls();
      ip_.ResetCalls();
      interface_calls = 0;
      ReadinessProbe counted(log_, host);
      counted.LogShowsInitComplete();
      counted.LogShowsConnected();
      counted.LogShowsRouteFailure();
      counted.TunnelReady();
      counted.RoutesLookActive();
      // One route verdict: the table, plus the two probes when it says no.
      EXPECT_EQ(ip_.Calls(), table.empty() ? 3 : 1) << "free functions ran ip " << free_calls;
      EXPECT_LE(interface_calls, 1);
    }
  }
}

// fake-openvpn serving a management interface on a free port.
class FakeOpenVPN {
 public:
  FakeOpenVPN(const TempDir& dir, std::map<std::string, std::string> env) : dir_(dir) {
    // The variables are set only while the constructor runs. They reach the spawned process and
    // are restored when scoped is destroyed.
    std::vector<std::unique_ptr<ScopedEnv>> scoped;
    for (const auto& [name, value] : env)
      scoped.push_back(std::make_unique<ScopedEnv>(name, value));
    // The fake reads this password, and the wait reads it from the same path to log in.
    WriteFile(password_path(), "secret-password\n", 0600);
    ArgumentPaths paths{dir / "c.ovpn", log_path(), dir / "openvpn-status.log", password_path(),
                        ""};
    Result<pid_t> pid = Spawn(
        {kovra::testing::BinDir() + "/fake-openvpn", openvpnArguments(paths, port_), dir.path()});
    if (!pid) ADD_FAILURE() << "fake-openvpn: " << pid.error().message();
    // A failed spawn is recorded as a test failure, and pid 0 makes the destructor skip the kill.
    pid_ = pid ? *pid : 0;
  }
  ~FakeOpenVPN() {
    if (pid_ <= 0) return;
    // Sending SIGTERM and then reaping the child keeps processes from outliving the test.
    kill(pid_, SIGTERM);
    WaitForChild(pid_);
  }
  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  std::string log_path() const { return dir_ / "openvpn.log"; }
  std::string password_path() const { return dir_ / "openvpn-management.pass"; }

 private:
  // This is only a reference, so the TempDir passed in must outlive the fake.
  const TempDir& dir_;
  int port_ = kovra::testing::FreeLoopbackPort();
  pid_t pid_ = 0;
};

class WaitTest : public ::testing::Test {
 protected:
  WaitTest() {
    host_.list_interfaces = [] {
      return Result<std::vector<NetInterface>>(std::vector<NetInterface>{});
    };
    // A short route wait with 50ms pauses keeps timeout cases to a fraction of a second after the
    // management deadline.
    host_.timings.route_wait = 300ms;
    host_.timings.route_pause = 50ms;
  }
  Status Wait(const FakeOpenVPN& fake, Duration timeout = 20s) {
    return WaitUntilConnected(fake.port(), fake.pid(), fake.log_path(), fake.password_path(),
                              timeout, host_);
  }
  IpStandIn ip_;
  TempDir dir_;
  Host host_;
};

// There are four management paths: a numeric reply to "state", a prefixed reply, a streamed
// notification with no reply, and a hold that must be released first.
TEST_F(WaitTest, ConnectedThroughEachManagementPath) {
  const std::map<std::string, std::string> ways[] = {
      {{"KOVRA_FAKE_OPENVPN_REPLY", "numeric"}},
      {{"KOVRA_FAKE_OPENVPN_REPLY", "prefixed"}},
      {{"KOVRA_FAKE_OPENVPN_REPLY", "none"}, {"KOVRA_FAKE_OPENVPN_NOTIFY", "stream"}},
      {{"KOVRA_FAKE_OPENVPN_HOLD", "1"}},
  };
  for (auto env : ways) {
    env["KOVRA_FAKE_OPENVPN_LOG_READY"] = "0";  // only the management interface tells
    // The delay means the connected state arrives only after the wait has started talking.
    env["KOVRA_FAKE_OPENVPN_DELAY_MS"] = "300";
    TempDir dir;
    FakeOpenVPN fake(dir, env);
    ASSERT_GT(fake.pid(), 0);
    EXPECT_TRUE(Wait(fake)) << env.begin()->second;
    if (env.count("KOVRA_FAKE_OPENVPN_HOLD")) {
      // The fake's log line shows that "hold release" was sent in answer to the >HOLD line.
      EXPECT_NE(ReadFile(fake.log_path()).find("fake: hold released"), std::string::npos);
    }
  }
}

TEST_F(WaitTest, ConnectedFromTheLogAlone) {
  // No state replies reach the waiter, so the log's completion phrase ends the wait through the
  // shared checks.
  FakeOpenVPN fake(dir_, {{"KOVRA_FAKE_OPENVPN_REPLY", "none"}});
  EXPECT_TRUE(Wait(fake));
}

TEST_F(WaitTest, FailureStates) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string state;
    bool numeric;
  };
  const Case cases[] = {
      {{{"KOVRA_FAKE_OPENVPN_SCRIPT", "auth_failed"}}, ",AUTH_FAILED,", true},
      {{{"KOVRA_FAKE_OPENVPN_SCRIPT", "exiting"}}, ",EXITING,", true},
      {{{"KOVRA_FAKE_OPENVPN_SCRIPT", "reconnecting"},
        {"KOVRA_FAKE_OPENVPN_REPLY", "none"},
        {"KOVRA_FAKE_OPENVPN_NOTIFY", "stream"}},
       ",RECONNECTING,",
       false},
  };
  for (const Case& c : cases) {
    FakeOpenVPN fake(dir_, c.env);
    Status waited = Wait(fake);
    ASSERT_FALSE(waited) << c.state;
    const std::string& message = waited.error().message();
    // The numeric reply is quoted raw, so it starts with its first field. The streamed line keeps
    // its ">STATE:" prefix.
    EXPECT_TRUE(message.starts_with(c.numeric ? "openvpn entered state: 1"
                                              : "openvpn entered state: >STATE:1"))
        << message;
    EXPECT_NE(message.find(c.state), std::string::npos) << message;
  }
}

TEST_F(WaitTest, BareConnectedLineChangesNothing) {
  FakeOpenVPN fake(dir_, {{"KOVRA_FAKE_OPENVPN_REPLY", "none"},
                          {"KOVRA_FAKE_OPENVPN_NOTIFY", "bare"},
                          {"KOVRA_FAKE_OPENVPN_LOG_READY", "0"}});
  // A bare CONNECTED line gives no verdict, so the 1500ms wait runs out and the route wait reports
  // a timeout.
  EXPECT_EQ(Wait(fake, 1500ms).error().message(), "timed out waiting for VPN routes");
}

TEST_F(WaitTest, RefusedPasswordEndsLikeAClosedConnection) {
  FakeOpenVPN fake(
      dir_, {{"KOVRA_FAKE_OPENVPN_PASSWORD", "another"}, {"KOVRA_FAKE_OPENVPN_LOG_READY", "0"}});
  // The refused login leaves only the shared checks, and the log never shows completion, so the
  // wait times out.
  EXPECT_EQ(Wait(fake, 1500ms).error().message(), "timed out waiting for VPN routes");
}

TEST_F(WaitTest, FatalLogAndEarlyExit) {
  {
    FakeOpenVPN fake(dir_, {{"KOVRA_FAKE_OPENVPN_SCRIPT", "tun_fatal"}});
    EXPECT_TRUE(Wait(fake).error().message().starts_with("OpenVPN cannot create TUN device — "));
  }
  TempDir other;
  FakeOpenVPN fake(other, {{"KOVRA_FAKE_OPENVPN_SCRIPT", "exit_early"}});
  // The alive check fails on the next pass, before any log check.
  EXPECT_EQ(Wait(fake).error().message(), "openvpn process exited before connecting");
}

TEST_F(WaitTest, NothingListeningLeavesItToTheRouteWait) {
  FakeOpenVPN fake(dir_, {{"KOVRA_FAKE_OPENVPN_SCRIPT", "silent"}});
  // With nothing listening, connect attempts repeat until the 500ms deadline, and then the route
  // wait decides.
  EXPECT_EQ(Wait(fake, 500ms).error().message(), "timed out waiting for VPN routes");
  // The same fake is reused. Only the log and the ip table change between the three waits.
  WriteFile(fake.log_path(), "route addition failed\n");
  EXPECT_EQ(Wait(fake, 500ms).error().message(),
            "VPN routes failed to install (see " + fake.log_path() + ")");
  ip_.Table("0.0.0.0/1 via 10.8.0.1 dev tun0 \n");
  EXPECT_TRUE(Wait(fake, 500ms));
}

// Runner with fake-openvpn started directly (stand-in getcap grants it).
class RunnerWaitTest : public WaitTest {
 protected:
  // The getcap script reports cap_net_admin for any path, and sudo always fails, so the runner
  // launches the fake directly.
  RunnerWaitTest() {
    WriteScript(bin_ / "getcap", "echo \"$1 cap_net_admin=ep\"");
    WriteScript(bin_ / "sudo", "exit 1");
    runner_.ProfileDir = dir_.path();
    runner_.ConfigPath = dir_ / "c.ovpn";
    runner_.ManagementPort = kovra::testing::FreeLoopbackPort();
    // WaitTest's constructor has already set host_, so the runner gets the empty interfaces and
    // the short route wait.
    runner_.host = host_;
  }
  ~RunnerWaitTest() override {
    runner_.Stop();
    // The test waits until the process is gone, so it does not outlive the TempDirs.
    kovra::testing::Eventually([&] { return !runner_.IsRunning(); });
  }
  TempDir bin_;
  kovra::testing::PathPrepend path_{bin_.path()};
  ScopedEnv openvpn_{"KOVRA_OPENVPN", kovra::testing::BinDir() + "/fake-openvpn"};
  Runner runner_;
};

TEST_F(RunnerWaitTest, ConnectsThroughThePasswordProtectedInterface) {
  ScopedEnv ready("KOVRA_FAKE_OPENVPN_LOG_READY", "0");
  ASSERT_TRUE(runner_.Start());
  // With log readiness off, an empty ip table and no interfaces, only the management interface,
  // reached through the runner's port and password path, can end this wait.
  EXPECT_TRUE(runner_.WaitUntilConnected(20s));
}

TEST_F(RunnerWaitTest, FailureCarriesTheLogTail) {
  ScopedEnv script("KOVRA_FAKE_OPENVPN_SCRIPT", "exit_early");
  ASSERT_TRUE(runner_.Start());
  Status waited = runner_.WaitUntilConnected(20s);
  ASSERT_FALSE(waited);
  // The message is the wait's error followed by " — log: " and the log tail, whose lines are
  // joined with " | ".
  EXPECT_EQ(waited.error().message(),
            "openvpn process exited before connecting — log: OpenVPN 2.6 fake-openvpn [stand-in "
            "for tests] | fake: giving up before connecting");
  ASSERT_NE(waited.error().cause(), nullptr);
  // The cause keeps the original error without the tail.
  EXPECT_EQ(waited.error().cause()->message(), "openvpn process exited before connecting");
  EXPECT_FALSE(runner_.IsRunning());
}

}  // namespace
}  // namespace kovra::openvpn
