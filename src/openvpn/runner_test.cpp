/*
 * Tests Runner's start, stop and liveness against shell scripts found on PATH or named by
 * KOVRA_OPENVPN. The scripts record their arguments, library path and working directory, then
 * sleep. The sudo script's answer to its probe chooses between a direct launch and one through the
 * wrapper, and getcap's output decides whether a direct launch is allowed. Each test reads back
 * the recorded files to see what Start actually executed.
 */
#include "openvpn/runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/testing.h"

namespace kovra::openvpn {
namespace {

using kovra::testing::Eventually;
using kovra::testing::ReadFile;
using kovra::testing::ScopedEnv;
using kovra::testing::TempDir;
using kovra::testing::WriteFile;
using kovra::testing::WriteScript;

// Splits on '\n' without a trailing empty entry: "a\nb\n" gives {"a", "b"}, while "a\n\nb" keeps
// the empty middle line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Stand-ins for getcap, sudo and OpenVPN that record how they were started.
class RunnerStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* sub : {"bin", "ovpn", "profiles", "rec"}) {
      std::filesystem::create_directory(dir_ / sub);
    }
    std::string rec = dir_ / "rec";
    // printf writes one argument per line, which Lines splits back into the argument list; exec
    // sleep keeps the process alive until Stop.
    WriteScript(openvpn_, "printf '%s\\n' \"$@\" > " + rec +
                              "/direct.args\necho \"$LD_LIBRARY_PATH\" > " + rec +
                              "/direct.ld\npwd > " + rec + "/direct.cwd\nexec sleep 60");
    // A call whose third argument is --version exits with the status stored in rec/sudo_status;
    // any other call records itself like the openvpn script.
    WriteScript(dir_ / "bin/sudo", "if [ \"$3\" = --version ]; then exit $(cat " + rec +
                                       "/sudo_status); fi\nprintf '%s\\n' \"$@\" > " + rec +
                                       "/sudo.args\necho \"$LD_LIBRARY_PATH\" > " + rec +
                                       "/sudo.ld\nexec sleep 60");
    // An empty executable file is enough, since only its path is handed to sudo and it is never
    // run.
    WriteFile(dir_ / "wrapper", "", 0755);
    runner_.ProfileDir = dir_ / "profiles";
    runner_.ConfigPath = dir_ / "profiles/kovra.ovpn";
    runner_.host.wrapper_candidates = {dir_ / "wrapper"};
  }
  void TearDown() override {
    runner_.Stop();
    // Waiting for the child to end keeps sleeping scripts from outliving the test.
    Eventually([&] { return !runner_.IsRunning(); });
  }

  void SudoAnswers(bool yes) { WriteFile(dir_ / "rec/sudo_status", yes ? "0" : "1"); }
  void GetcapReports(bool capability) {
    WriteScript(dir_ / "bin/getcap", capability ? "echo \"$1 cap_net_admin=ep\"" : "exit 0");
  }
  std::string Recorded(const std::string& name) {
    std::string path = dir_ / ("rec/" + name);
    // The script writes after Start has returned, so the read polls until the file has content.
    Eventually([&] { return !ReadFile(path).empty(); });
    return ReadFile(path);
  }

  // Declared first because the members below are initialised from it, in declaration order.
  TempDir dir_;
  std::string openvpn_ = dir_ / "ovpn/openvpn";
  kovra::testing::PathPrepend path_{dir_ / "bin"};
  ScopedEnv override_{"KOVRA_OPENVPN", openvpn_};
  ScopedEnv library_path_{"LD_LIBRARY_PATH", "/opt/x"};
  Runner runner_;
};

TEST_F(RunnerStartTest, DirectLaunchWhenSudoAsksForPassword) {
  SudoAnswers(false);
  GetcapReports(true);
  // Left over from a previous tunnel; Start must delete it so that no check mistakes it for this
  // run.
  WriteFile(runner_.LogPath(), "Initialization Sequence Completed\n");  // a previous tunnel's
  ASSERT_TRUE(runner_.Start());
  EXPECT_EQ(runner_.ManagementPort, 7505);
  EXPECT_EQ(runner_.OpenVPNPath, openvpn_);
  EXPECT_GT(runner_.PID(), 0);
  EXPECT_TRUE(runner_.IsRunning());
  EXPECT_FALSE(std::filesystem::exists(runner_.LogPath()));

  std::vector<std::string> args = Lines(Recorded("direct.args"));
  // The whole argument list when AuthPath is empty; positions 30 and 31 hold the management port
  // and the password file.
  ASSERT_EQ(args.size(), 35u);
  EXPECT_EQ(args[0], "--config");
  EXPECT_EQ(args[1], runner_.ConfigPath);
  EXPECT_EQ(args[30], "7505");
  EXPECT_EQ(args[31], runner_.ManagementPasswordPath());
  // A direct launch puts the binary's directory ahead of the inherited library path.
  EXPECT_EQ(Recorded("direct.ld"), dir_ / "ovpn:/opt/x\n");
  EXPECT_EQ(Recorded("direct.cwd"), runner_.ProfileDir + "\n");

  struct stat st;
  ASSERT_EQ(stat(runner_.ManagementPasswordPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // At least 32 password characters plus the newline.
  EXPECT_GE(ReadFile(runner_.ManagementPasswordPath()).size(), 33u);
}

TEST_F(RunnerStartTest, WrapperLaunchThroughSudo) {
  SudoAnswers(true);
  GetcapReports(false);  // not consulted when the wrapper answers
  runner_.AuthPath = dir_ / "profiles/auth.txt";
  ASSERT_TRUE(runner_.Start());
  std::vector<std::string> args = Lines(Recorded("sudo.args"));
  // sudo's flag and the wrapper path come first, then the OpenVPN arguments for a profile with an
  // AuthPath.
  ASSERT_EQ(args.size(), 41u);
  EXPECT_EQ(args[0], "-n");
  EXPECT_EQ(args[1], dir_ / "wrapper");
  EXPECT_EQ(args[2], "--config");
  EXPECT_EQ(args.back(), "interact");
  EXPECT_EQ(Recorded("sudo.ld"), "/opt/x\n");  // environment unchanged
}

TEST_F(RunnerStartTest, StopEndsAndCollectsTheChild) {
  SudoAnswers(false);
  GetcapReports(true);
  ASSERT_TRUE(runner_.Start());
  pid_t pid = runner_.PID();
  ASSERT_TRUE(runner_.Stop());
  EXPECT_TRUE(Eventually([&] { return !runner_.IsRunning(); }));
  // Collected, not left as a zombie.
  EXPECT_TRUE(Eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }));
  // The second Stop sees exited and sends no signal.
  EXPECT_TRUE(runner_.Stop());
}

TEST_F(RunnerStartTest, RefusesWithoutCapabilityOrWrapper) {
  SudoAnswers(false);
  GetcapReports(false);
  Status started = runner_.Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "OpenVPN missing cap_net_admin on " + openvpn_ +
                                           " — run once: sudo setcap cap_net_admin+ep " + openvpn_);
  // The default port is written back even though Start failed.
  EXPECT_EQ(runner_.ManagementPort, 7505);
  EXPECT_EQ(runner_.PID(), 0);
  EXPECT_TRUE(runner_.Stop());

  // With no wrapper candidate, sudo's yes is never used and the missing capability still blocks
  // the launch.
  runner_.host.wrapper_candidates = {};  // sudo would answer, but there is no wrapper
  SudoAnswers(true);
  EXPECT_FALSE(runner_.Start());
}

TEST_F(RunnerStartTest, ProcessCreationErrorLeavesNoChild) {
  SudoAnswers(false);
  GetcapReports(true);
  // Mode 0644 makes the spawn itself fail with EACCES after every privilege check has passed.
  WriteFile(openvpn_, "not a program", 0644);
  Status started = runner_.Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().sys_errno(), EACCES);
  EXPECT_EQ(runner_.PID(), 0);
  EXPECT_FALSE(runner_.IsRunning());
}

TEST(Runner, StopBeforeStartSendsNothing) {
  Runner runner;
  EXPECT_TRUE(runner.Stop());
  EXPECT_EQ(runner.PID(), 0);
  EXPECT_FALSE(runner.IsRunning());
  runner.ProfileDir = "/p";
  EXPECT_EQ(runner.LogPath(), "/p/openvpn.log");
}

}  // namespace
}  // namespace kovra::openvpn
