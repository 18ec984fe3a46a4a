/*
 * Tests the launch helpers against temporary files and scripts. The cases cover binary and wrapper
 * resolution order, the OpenVPN argument list, the library path in the environment, the sudo
 * command shape, the file-capability ownership rule, the getcap check, log tailing, process
 * liveness and RunToCompletion's capture modes. Host values carry their own wrapper candidates, so
 * these tests do not depend on the installed paths.
 */
#include "openvpn/launch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "openvpn/internal.h"
#include "openvpn/process.h"
#include "support/testing.h"

namespace kovra::openvpn {
namespace {

using kovra::testing::TempDir;
using kovra::testing::WriteFile;

TEST(ResolveBinary, OverridesThenCandidatesInOrder) {
  TempDir dir;
  mkdir((dir / "adir").c_str(), 0755);
  WriteFile(dir / "first", "", 0644);  // no execute bit: accepted all the same
  WriteFile(dir / "second", "", 0755);
  WriteFile(dir / "candidate", "", 0755);
  std::string missing = dir / "missing";

  // The first override wins even without the execute bit; a directory override is skipped in
  // favour of the next one.
  EXPECT_EQ(resolveBinaryFrom({dir / "first", dir / "second"}, {dir / "candidate"}), dir / "first");
  EXPECT_EQ(resolveBinaryFrom({dir / "adir", dir / "second"}, {dir / "candidate"}), dir / "second");
  // An empty override and missing paths fall through to the candidates, where the directory is
  // also skipped.
  EXPECT_EQ(resolveBinaryFrom({"", missing}, {missing, dir / "adir", dir / "candidate"}),
            dir / "candidate");
  Result<std::string> none = resolveBinaryFrom({""}, {missing});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message().starts_with("openvpn not found — either:\n  • Re-run"));
}

TEST(ResolveBinary, EnvironmentOverrideWins) {
  TempDir dir;
  WriteFile(dir / "ovpn", "", 0644);
  // KOVRA_OPENVPN is tried first but names a directory, so the file named by KOVRAVPN_OPENVPN is
  // returned.
  kovra::testing::ScopedEnv a("KOVRA_OPENVPN", dir.path());  // a directory: passed over
  kovra::testing::ScopedEnv b("KOVRAVPN_OPENVPN", dir / "ovpn");
  EXPECT_EQ(ResolveBinary(), dir / "ovpn");
}

TEST(ResolveBinary, CandidateOrder) {
  std::vector<std::string> want = {"/usr/local/lib/kovravpn/openvpn",
                                   "/usr/local/lib/vandrel/openvpn",
                                   "/h/.local/kovra/openvpn",
                                   "/h/.local/kovravpn/openvpn",
                                   "/h/.local/vandrel/openvpn",
                                   "/usr/bin/openvpn",
                                   "/usr/sbin/openvpn"};
  EXPECT_EQ(openvpnCandidates("/h"), want);
  // With an empty home the home candidates become relative paths, with no leading slash.
  EXPECT_EQ(openvpnCandidates("")[2], ".local/kovra/openvpn");
}

TEST(OpenVPNArguments, ListWithAndWithoutAuthFile) {
  ArgumentPaths paths{"/p/c.ovpn", "/p/openvpn.log", "/p/openvpn-status.log", "/p/pw", ""};
  std::vector<std::string> args = openvpnArguments(paths, 7505);
  ASSERT_EQ(args.size(), 35u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 2),
            (std::vector<std::string>{"--config", "/p/c.ovpn"}));
  // Index 15 is the third pull-filter pattern, after three triples starting at index 7; the space
  // inside it stays within one argument.
  EXPECT_EQ(args[15], "redirect-gateway ipv6");
  EXPECT_EQ(std::vector<std::string>(args.end() - 9, args.end()),
            (std::vector<std::string>{"--log", "/p/openvpn.log", "--management", "127.0.0.1",
                                      "7505", "/p/pw", "--status", "/p/openvpn-status.log", "1"}));

  paths.auth = "/p/auth.txt";
  args = openvpnArguments(paths, 7600);
  ASSERT_EQ(args.size(), 39u);
  EXPECT_EQ(args[30], "7600");
  EXPECT_EQ(
      std::vector<std::string>(args.end() - 4, args.end()),
      (std::vector<std::string>{"--auth-user-pass", "/p/auth.txt", "--auth-retry", "interact"}));
}

TEST(LaunchEnvironment, LibraryPathLedByExecutableDirectory) {
  auto lib = [](const std::vector<std::string>& env) {
    std::vector<std::string> found;
    for (const auto& entry : env) {
      if (entry.starts_with("LD_LIBRARY_PATH=")) found.push_back(entry);
    }
    return found;
  };
  // With nothing inherited, the entry still ends with a colon.
  EXPECT_EQ(lib(launchEnvironment("/usr/local/lib/kovravpn/openvpn", {"A=1"})),
            std::vector<std::string>{"LD_LIBRARY_PATH=/usr/local/lib/kovravpn:"});
  std::vector<std::string> env =
      launchEnvironment("/usr/local/lib/kovravpn/openvpn", {"LD_LIBRARY_PATH=/opt/x", "B=2"});
  EXPECT_EQ(lib(env), std::vector<std::string>{"LD_LIBRARY_PATH=/usr/local/lib/kovravpn:/opt/x"});
  // Other variables pass through unchanged.
  EXPECT_NE(std::find(env.begin(), env.end(), "B=2"), env.end());
}

TEST(ResolveLaunchCommand, WrapperThroughSudoOrDirect) {
  TempDir dir;
  WriteFile(dir / "wrapper", "", 0755);
  Host host;
  // The missing first candidate is skipped, so the second one becomes the wrapper.
  host.wrapper_candidates = {dir / "missing", dir / "wrapper"};
  LaunchCommand through = ResolveLaunchCommand("/x/openvpn", {"--config", "c"}, true, host);
  EXPECT_EQ(through.program, "sudo");
  EXPECT_EQ(through.args, (std::vector<std::string>{"-n", dir / "wrapper", "--config", "c"}));
  LaunchCommand direct = ResolveLaunchCommand("/x/openvpn", {"--config", "c"}, false, host);
  EXPECT_EQ(direct.program, "/x/openvpn");
  EXPECT_EQ(direct.args, (std::vector<std::string>{"--config", "c"}));
}

TEST(ResolveOpenVPNWrapper, NeedsAnExecutableNonDirectory) {
  TempDir dir;
  mkdir((dir / "dir").c_str(), 0755);
  WriteFile(dir / "plain", "", 0644);
  // Mode 0610 has only the group execute bit, which is enough for a wrapper.
  WriteFile(dir / "group_exec", "", 0610);
  Host host;
  host.wrapper_candidates = {dir / "dir", dir / "plain", dir / "group_exec"};
  EXPECT_EQ(resolveOpenVPNWrapper(host), dir / "group_exec");
  host.wrapper_candidates = {dir / "dir", dir / "plain"};
  EXPECT_EQ(resolveOpenVPNWrapper(host), "");
}

TEST(FileCapsUsable, ByOwnerAndMode) {
  TempDir dir;
  std::string file = dir / "openvpn";
  WriteFile(file, "", 0755);
  // Changing the owner to another uid needs root privilege, so this test expects to run with it.
  const uid_t user = 4242;
  ASSERT_EQ(chown(file.c_str(), user, user), 0);
  Status refused = fileCapsUsable(file, user);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "OpenVPN at " + file +
                " is user-writable — Linux ignores file capabilities on it; reinstall "
                "(./install.sh) or use /usr/local/lib/kovravpn/openvpn");
  // The same file is accepted when judged as another user, because the refusal needs the owner to
  // equal the given uid.
  EXPECT_TRUE(fileCapsUsable(file, user + 1));  // another user's file
  chmod(file.c_str(), 0555);
  EXPECT_TRUE(fileCapsUsable(file, user));  // not writable
  ASSERT_EQ(chown(file.c_str(), 0, 0), 0);
  chmod(file.c_str(), 0777);
  // A root-owned file passes even at 0777, because an owner uid of 0 ends the check.
  EXPECT_TRUE(fileCapsUsable(file, 0));  // root-owned passes whatever its mode
  Status missing = fileCapsUsable(dir / "missing", user);
  ASSERT_FALSE(missing);
  // A stat failure keeps its errno through SysError.
  EXPECT_EQ(missing.error().sys_errno(), ENOENT);
}

TEST(Capabilities, GetcapStandIn) {
  TempDir dir;
  kovra::testing::PathPrepend path(dir.path());
  // A getcap script first on PATH prints a line naming cap_net_admin and exits 0.
  kovra::testing::WriteScript(dir / "getcap", "echo \"$1 cap_net_admin=ep\"");
  EXPECT_TRUE(HasNetAdminCapability("/x/openvpn"));
  // The root directory is owned by root, so once the capability check passes the ownership check
  // passes too.
  EXPECT_TRUE(requireNetAdminCapability("/"));  // root-owned
  kovra::testing::WriteScript(dir / "getcap", "exit 0");
  EXPECT_FALSE(HasNetAdminCapability("/x/openvpn"));
  Status refused = requireNetAdminCapability("/x/openvpn");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "OpenVPN missing cap_net_admin on /x/openvpn — run once: sudo setcap "
            "cap_net_admin+ep /x/openvpn");
  // Output that names the capability is rejected when the exit status is nonzero.
  kovra::testing::WriteScript(dir / "getcap", "echo cap_net_admin; exit 1");
  EXPECT_FALSE(HasNetAdminCapability("/x/openvpn"));
}

TEST(TailLog, LastLinesJoined) {
  TempDir dir;
  std::string log = dir / "openvpn.log";
  std::string text;
  for (int i = 1; i <= 15; ++i) text += "line " + std::to_string(i) + "\n";
  WriteFile(log, "\n" + text + "\n\n");
  EXPECT_EQ(tailLog(log, 0),
            "line 6 | line 7 | line 8 | line 9 | line 10 | line 11 | line 12 | line 13 | line "
            "14 | line 15");
  EXPECT_EQ(tailLog(log, 2), "line 14 | line 15");
  WriteFile(log, "a\nb\nc\n");
  EXPECT_EQ(tailLog(log, 12), "a | b | c");
  EXPECT_EQ(tailLog(dir / "missing", 12), "");
  WriteFile(log, " \n");
  // Whitespace-only content trims to nothing, so the result is empty rather than one blank line.
  EXPECT_EQ(tailLog(log, 12), "");
}

TEST(ProcessAlive, IdsLiveEndedAndUncollected) {
  EXPECT_FALSE(processAlive(0));
  EXPECT_FALSE(processAlive(-1));
  EXPECT_TRUE(processAlive(getpid()));
  Result<pid_t> child = Spawn({"sleep", {"30"}});
  ASSERT_TRUE(child);
  EXPECT_TRUE(processAlive(*child));
  kill(*child, SIGTERM);
  // Ended but not collected: a zombie is not alive.
  EXPECT_TRUE(kovra::testing::Eventually([&] { return !processAlive(*child); }));
  EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(*child)));
  WaitForChild(*child);
  EXPECT_FALSE(processAlive(*child));
}

TEST(RunToCompletion, CapturesAndReportsStatus) {
  // With kStdoutAndStderr both streams go into one output; kStdout alone leaves stderr out.
  Result<RunResult> both =
      RunToCompletion("sh", {"-c", "echo out; echo err >&2; exit 3"}, Capture::kStdoutAndStderr);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->exit_status, 3);
  EXPECT_EQ(both->output, "out\nerr\n");
  Result<RunResult> out = RunToCompletion("sh", {"-c", "echo out; echo err >&2"}, Capture::kStdout);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->output, "out\n");
  // A program that cannot be started gives an error rather than a result with an exit status.
  EXPECT_FALSE(RunToCompletion("kovra-no-such-program", {}, Capture::kNothing));
}

}  // namespace
}  // namespace kovra::openvpn
