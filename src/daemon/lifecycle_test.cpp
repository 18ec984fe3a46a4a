/*
 * Tests for the client side of the daemon lifecycle, run inside a temporary home whose
 * XDG_RUNTIME_DIR points into it, so the pid file, socket and lock land there. They cover pid-file
 * parsing, where the daemon executable is found, which processes count as daemons, and that
 * stopDaemon escalates from SIGTERM to SIGKILL yet never signals a process that is not a daemon.
 * Child processes come from testing::Child and are polled with testing::WaitFor rather than waited
 * for with fixed sleeps.
 */
#include "daemon/lifecycle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "paths/paths.h"
#include "support/process.h"
#include "support/temp_home.h"

namespace kovra::daemon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Creates parent directories and sets exact permissions, so a test can make a file executable or
// not.
void writeFile(const std::string& path, const std::string& text, fs::perms mode) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
  fs::permissions(path, mode);
}

// owner_all passes the X_OK check used in the PATH search; kPlain fails it.
constexpr auto kExec = fs::perms::owner_all;
constexpr auto kPlain = fs::perms::owner_read | fs::perms::owner_write;

class LifecycleTest : public ::testing::Test {
 protected:
  LifecycleTest() {
    // The runtime directory must be set before EnsureDirs, so that the directories are created
    // under the temporary home.
    home_.env().Set("XDG_RUNTIME_DIR", home_.path() + "/run");
    EXPECT_TRUE(paths::EnsureDirs());
  }
  void writePid(const std::string& text) { writeFile(paths::DaemonPIDPath(), text, kPlain); }
  std::string dir(const std::string& name) const { return home_.path() + "/" + name; }

  testing::TempHome home_;
};

// "--1" fails because only one sign is stripped, and "99999999999" fails because it exceeds
// INT_MAX. "0" and "-3" still parse even though neither is a usable pid.
TEST_F(LifecycleTest, ReadsPidFileLikeAnInteger) {
  struct Case {
    std::string text;
    std::optional<pid_t> want;
  } cases[] = {
      {"4242\n", 4242}, {"  +17\t\n", 17}, {"-3", -3},          {"0", 0},    {"", {}},
      {"12x", {}},      {"4 2", {}},       {"99999999999", {}}, {"abc", {}}, {"--1", {}},
  };
  for (const auto& c : cases) {
    writePid(c.text);
    auto pid = readDaemonPID();
    EXPECT_EQ(pid.has_value(), c.want.has_value()) << "'" << c.text << "'";
    if (pid && c.want) {
      EXPECT_EQ(*pid, *c.want) << c.text;
    }
  }
  fs::remove(paths::DaemonPIDPath());
  auto missing = readDaemonPID();
  ASSERT_FALSE(missing);
  // A missing file keeps the errno from the read, so callers can tell "no pid file" apart from
  // "garbage in it".
  EXPECT_EQ(missing.error().sys_errno(), ENOENT);
}

// Trace: bin4/kovrad is a directory and bin1/kovrad is not executable, so both are skipped. The
// name loop searches all of PATH for kovrad before trying zariruvo, so bin3/kovrad wins over the
// earlier bin2/zariruvo.
TEST_F(LifecycleTest, ResolvesNextToClientBeforePathAndKovradBeforeLegacy) {
  std::string client = dir("app/kovra");
  writeFile(client, "", kExec);
  writeFile(dir("bin1/kovrad"), "", kPlain);  // not executable: skipped
  writeFile(dir("bin2/zariruvo"), "", kExec);
  writeFile(dir("bin3/kovrad"), "", kExec);
  fs::create_directories(dir("bin4/kovrad"));  // a directory: skipped
  std::string path_env = dir("bin4") + ":" + dir("bin1") + ":" + dir("bin2") + ":" + dir("bin3");

  // kovrad on PATH wins over zariruvo earlier on PATH.
  EXPECT_EQ(resolveDaemonPathFrom(client, path_env), dir("bin3/kovrad"));
  EXPECT_EQ(resolveDaemonPathFrom("", dir("bin2")), dir("bin2/zariruvo"));
  EXPECT_EQ(resolveDaemonPathFrom("", dir("bin1")), "");
  // Beside the client, anything counts, and both names before PATH.
  writeFile(dir("app/zariruvo"), "", kPlain);
  EXPECT_EQ(resolveDaemonPathFrom(client, path_env), dir("app/zariruvo"));
  writeFile(dir("app/kovrad"), "", kPlain);
  EXPECT_EQ(resolveDaemonPathFrom(client, path_env), dir("app/kovrad"));
}

// An empty entry means ".". The current directory holds an executable kovrad, so a relative hit
// ends the search with "". Listing the absolute directory first finds it before "." is reached.
TEST_F(LifecycleTest, RelativePathEntriesNeverYieldTheDaemon) {
  writeFile(dir("kovrad"), "", kExec);
  writeFile(dir("abs/kovrad"), "", kExec);
  auto old_cwd = fs::current_path();
  fs::current_path(home_.path());
  // The first hit is in the current directory: the search for that name ends.
  EXPECT_EQ(resolveDaemonPathFrom("", ":" + dir("abs")), "");
  EXPECT_EQ(resolveDaemonPathFrom("", ".:" + dir("abs")), "");
  EXPECT_EQ(resolveDaemonPathFrom("", dir("abs") + ":."), dir("abs/kovrad"));
  fs::current_path(old_cwd);
}

// Run through sh, the command line's argv[1] is the script, so its base name zariruvo must be
// followed by "run"; "start" does not count.
TEST_F(LifecycleTest, RecognisesDaemonProcessesOnly) {
  writeFile(dir("fake/zariruvo"), "#!/bin/sh\nwhile :; do sleep 1; done\n", kExec);
  testing::Child as_script({"sh", dir("fake/zariruvo"), "run"});
  testing::Child wrong_word({"sh", dir("fake/zariruvo"), "start"});
  testing::Child other({"sleep", "30"});
  ASSERT_TRUE(testing::WaitFor([&] { return runsDaemonExecutable(as_script.pid()); }));
  EXPECT_FALSE(runsDaemonExecutable(wrong_word.pid()));
  EXPECT_FALSE(runsDaemonExecutable(other.pid()));
  EXPECT_TRUE(processAlive(other.pid()));

  // After SIGKILL the unreaped child still accepts signal 0, but its 'Z' state makes processAlive
  // false.
  other.Signal(SIGKILL);  // a zombie until reaped: not alive
  ASSERT_TRUE(testing::WaitFor([&] { return !processAlive(other.pid()); }));
  EXPECT_EQ(kill(other.pid(), 0), 0);
}

// The pid file names an ordinary sleep. stopDaemon must leave it running yet still remove both the
// pid file and the socket file.
TEST_F(LifecycleTest, StopNeverSignalsAnUnrelatedProcess) {
  testing::Child other({"sleep", "30"});
  writePid(std::to_string(other.pid()) + "\n");
  writeFile(paths::DaemonSocketPath(), "", kPlain);
  stopDaemon();
  EXPECT_FALSE(other.Wait(300ms)) << "unrelated process was signalled";
  EXPECT_FALSE(fs::exists(paths::DaemonPIDPath()));
  EXPECT_FALSE(fs::exists(paths::DaemonSocketPath()));
}

// The script ignores TERM and writes the ready file only after installing that trap, so stopDaemon
// waits out kStopGrace and then sends SIGKILL.
TEST_F(LifecycleTest, StopKillsADaemonThatIgnoresTerm) {
  std::string script = dir("stubborn/kovrad");
  writeFile(script,
            "#!/bin/sh\ntrap '' TERM\necho ready > \"$0.ready\"\nwhile :; do sleep 0.05; done\n",
            kExec);
  testing::Child daemon({"sh", script, "run"});
  ASSERT_TRUE(testing::WaitFor([&] { return fs::exists(script + ".ready"); }));
  writePid(std::to_string(daemon.pid()));
  stopDaemon();
  auto code = daemon.Wait(5s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 128 + SIGKILL);
}

TEST_F(LifecycleTest, StopEndsADaemonWithTerm) {
  std::string script = dir("polite/kovrad");
  writeFile(script, "#!/bin/sh\nwhile :; do sleep 0.2; done\n", kExec);
  // Started through its shebang, the kernel runs sh with the script as argv[1], followed by "run".
  testing::Child daemon({script, "run"});
  ASSERT_TRUE(testing::WaitFor([&] { return runsDaemonExecutable(daemon.pid()); }));
  writePid(std::to_string(daemon.pid()));
  stopDaemon();
  auto code = daemon.Wait(5s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 128 + SIGTERM);
}

}  // namespace
}  // namespace kovra::daemon
