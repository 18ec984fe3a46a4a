// The real kovrad binary in a temporary environment.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "daemonrpc/rpc.h"
#include "support/process.h"
#include "support/temp_env.h"

namespace kovra {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::TempDir;
using testing::WaitFor;
namespace fs = std::filesystem;

// Each test gets its own tmp_, and the daemon's home, runtime directory, socket and pid file all
// lie under it, so tests cannot reach each other's daemons.
class KovradTest : public ::testing::Test {
 protected:
  // The four config-home variables carry std::nullopt rather than a path, so HOME and
  // XDG_RUNTIME_DIR under tmp_ are the only locations set here.
  testing::EnvOverrides Env() const {
    return {{"HOME", tmp_ / "home"},
            {"XDG_RUNTIME_DIR", tmp_ / "run"},
            {"XDG_CONFIG_HOME", std::nullopt},
            {"XDG_DATA_HOME", std::nullopt},
            {"KOVRA_CONFIG_HOME", std::nullopt},
            {"KOVRAVPN_CONFIG_HOME", std::nullopt}};
  }
  std::string Socket() const { return tmp_ / "run/kovravpn/kovrad.sock"; }
  std::string PidFile() const { return tmp_ / "run/kovravpn/kovrad.pid"; }
  // Passes a word after "run" and still expects a serving daemon, while KovradUsage expects exit 1
  // for no argument, "RUN" or "start".
  std::unique_ptr<Child> StartDaemon(bool close_stdio = false) {
    auto child = std::make_unique<Child>(
        std::vector<std::string>{testing::BinDir() + "/kovrad", "run", "extra"}, Env(),
        close_stdio);
    // Ready means the pid file names this child and a ping is answered; checking the pid keeps a
    // second start from mistaking an earlier daemon's pid file and socket for its own.
    EXPECT_TRUE(WaitFor([&] { return PidFileNames(child->pid()) && Answers(); }));
    return child;
  }
  // Exact match of the decimal pid and one newline, e.g. pid 4321 needs "4321\n"; a missing file
  // reads as empty and gives false.
  bool PidFileNames(pid_t pid) const {
    std::ifstream in(PidFile());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    return text == std::to_string(pid) + "\n";
  }
  bool Answers() const { return daemonrpc::Call(Socket(), "ping").has_value(); }
  // Sends raw bytes and returns everything the daemon writes before closing.
  std::string Exchange(const std::string& bytes) const {
    auto fd = daemonrpc::ConnectUnix(Socket(), 1s);
    EXPECT_TRUE(fd);
    // A failed connect returns "" after the EXPECT has already recorded the failure.
    if (!fd) return "";
    EXPECT_TRUE(daemonrpc::WriteAll(fd->get(), bytes));
    shutdown(fd->get(), SHUT_WR);  // lets an incomplete request end
    // Reads until the daemon closes, so a request closed without an answer yields "".
    return testing::ReadAllFd(fd->get());
  }

  TempDir tmp_;
};

TEST(KovradUsage, NeedsExactlyRun) {
  // args is a copy, so the insert leaves the literal lists untouched.
  for (auto args : {std::vector<std::string>{}, {"RUN"}, {"start"}}) {
    args.insert(args.begin(), testing::BinDir() + "/kovrad");
    auto r = testing::Run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "Usage: kovrad run\n");
  }
}

TEST_F(KovradTest, AnswersWithExactCompactBytes) {
  auto daemon = StartDaemon();
  EXPECT_EQ(Exchange("{\"id\":\"1\",\"method\":\"ping\",\"params\":null}\n"),
            "{\"id\":\"1\",\"ok\":true,\"result\":{\"pong\":\"1\"}}\n");
  // An unknown method is answered with ok:false, and the method name is the error message.
  EXPECT_EQ(Exchange("{\"id\":\"1\",\"method\":\"Status\",\"params\":null}\n"),
            "{\"id\":\"1\",\"ok\":false,\"error\":{\"code\":\"unknown_method\",\"message\":"
            "\"Status\"}}\n");
  // Trailing bytes after the first value are ignored; no newline needed.
  EXPECT_EQ(Exchange("{\"id\":\"x\",\"method\":\"ping\"}{\"id\":\"2\",\"method\":\"nope\"} junk"),
            "{\"id\":\"x\",\"ok\":true,\"result\":{\"pong\":\"1\"}}\n");
  // Malformed requests are closed without an answer.
  for (const char* bad : {"{\"id\":\"1\",\"method\":\"ping\",\"params\":[]}", "{\"method\":7}",
                          "[1]", "\"ping\"", "{\"id\":\"1\",\"method\":\"ping\"", "not json"}) {
    // Cases in order: params as an array, a non-string method, a top-level array, a top-level
    // string, an unterminated object (ended by SHUT_WR), and text that is not JSON.
    EXPECT_EQ(Exchange(bad), "") << bad;
  }
  // Call reports a daemon error as "code: message".
  auto r = daemonrpc::Call(Socket(), "Status");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unknown_method: Status");
}

TEST_F(KovradTest, SocketAndPidFileArePrivate) {
  auto daemon = StartDaemon();
  struct stat st;
  ASSERT_EQ(stat(Socket().c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits; 0600 leaves read and write for the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(PidFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(KovradTest, StaleSocketIsReplaced) {
  {
    auto first = StartDaemon();
    // SIGKILL gives the daemon no chance to remove its socket file, which the assertion below
    // relies on.
    first->Signal(SIGKILL);
    first->Wait();
  }
  ASSERT_TRUE(fs::exists(Socket())) << "a killed daemon leaves its socket behind";
  // The file exists, but nothing listens on it.
  EXPECT_FALSE(Answers());
  auto second = StartDaemon();
  EXPECT_TRUE(Answers());
}

TEST_F(KovradTest, SecondDaemonTakesOverThePath) {
  auto first = StartDaemon();
  auto second = StartDaemon();
  EXPECT_TRUE(PidFileNames(second->pid()));
  // No exit status within 100 ms means the first process is still alive.
  EXPECT_FALSE(first->Wait(100ms).has_value()) << "the first daemon keeps running";
  second->Signal(SIGTERM);
  EXPECT_EQ(second->Wait(), 0);
  // The second daemon removed the path on its clean exit, so the first one's listener, still open,
  // has no name left to be reached by.
  EXPECT_FALSE(Answers()) << "the first daemon is unreachable through the path";
}

TEST_F(KovradTest, SigtermWhileServingExitsCleanly) {
  auto daemon = StartDaemon();
  // An idle connection that never sends its request.
  auto idle = daemonrpc::ConnectUnix(Socket(), 1s);
  ASSERT_TRUE(idle);
  daemon->Signal(SIGTERM);
  daemon->Signal(SIGINT);  // a second signal changes nothing
  EXPECT_EQ(daemon->Wait(), 0);
  EXPECT_FALSE(fs::exists(Socket()));
  EXPECT_FALSE(fs::exists(PidFile()));
}

TEST_F(KovradTest, StartsWithStandardDescriptorsClosed) {
  auto daemon = StartDaemon(/*close_stdio=*/true);
  ASSERT_TRUE(Answers());
  // Descriptors 0-2 are the null device, not the socket.
  for (int fd = 0; fd <= 2; ++fd) {
    // Each /proc/<pid>/fd/N is a symlink to what the descriptor refers to, so a socket there would
    // read as socket:[inode], not /dev/null.
    auto target =
        fs::read_symlink("/proc/" + std::to_string(daemon->pid()) + "/fd/" + std::to_string(fd));
    EXPECT_EQ(target, "/dev/null") << fd;
  }
}

TEST_F(KovradTest, OversizedRequestIsClosedWithoutAnswer) {
  auto daemon = StartDaemon();
  // The id alone is kMaxMessage + 10 bytes, so the message is over the limit whatever the other
  // fields add.
  std::string big =
      "{\"id\":\"" + std::string(daemonrpc::kMaxMessage + 10, 'x') + "\",\"method\":\"ping\"}";
  auto fd = daemonrpc::ConnectUnix(Socket(), 1s);
  ASSERT_TRUE(fd);
  (void)daemonrpc::WriteAll(fd->get(), big);
  EXPECT_EQ(testing::ReadAllFd(fd->get()), "");
  EXPECT_TRUE(Answers());
}

// User plus system CPU time of a process, in clock ticks.
long CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // The command name in parentheses can contain spaces or ')', so parsing starts after the last
  // ')', and +2 skips ") ".
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  // Eleven reads skip fields 3 to 13; the next two are fields 14 and 15, utime and stime.
  for (int i = 3; i <= 13; ++i) fields >> field;  // state .. cmajflt
  fields >> utime >> stime;
  return utime + stime;
}

TEST_F(KovradTest, OutOfDescriptorsNeitherSpinsNorDies) {
  // Few descriptors, and more idle clients than they allow: the rest wait
  // in the listen queue while the listener stays readable.
  auto daemon =
      std::make_unique<Child>(std::vector<std::string>{"prlimit", "--nofile=24:24", "--",
                                                       testing::BinDir() + "/kovrad", "run"},
                              Env());
  ASSERT_TRUE(WaitFor([&] { return PidFileNames(daemon->pid()) && Answers(); }));
  std::vector<UniqueFd> idle;
  // 40 connections exceed the 24 descriptors, yet each connect succeeds because the kernel queues
  // it.
  for (int i = 0; i < 40; ++i) {
    auto fd = daemonrpc::ConnectUnix(Socket(), 1s);
    ASSERT_TRUE(fd) << i;
    idle.push_back(std::move(*fd));
  }
  long before = CpuTicks(daemon->pid());
  std::this_thread::sleep_for(1s);
  long used = CpuTicks(daemon->pid()) - before;
  // A loop on accept would burn the whole second (CLK_TCK ticks).
  EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 4) << "kovrad used " << used << " ticks while waiting";
  // Closing the clients frees the daemon's descriptors, so a ping must then get through.
  idle.clear();
  EXPECT_TRUE(WaitFor([&] { return Answers(); }));
  // Wait(0ms) with no value means the process is still running.
  EXPECT_FALSE(daemon->Wait(0ms).has_value()) << "kovrad ended: " << daemon->Stderr();
}

TEST_F(KovradTest, PeerOfAnotherUserGetsNoAnswer) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  auto daemon = StartDaemon();
  chmod(Socket().c_str(), 0666);  // open the file so only the peer check stands
  // The directories are opened too, so uid 65534 can reach the socket.
  chmod((tmp_ / "run/kovravpn").c_str(), 0755);
  chmod((tmp_ / "run").c_str(), 0755);
  chmod(tmp_.path().c_str(), 0755);
  pid_t pid = fork();
  if (pid == 0) {
    // The gid changes first because after setuid the process can no longer change it; exit codes
    // 2, 3 and 4 tell the failure points apart.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    auto fd = daemonrpc::ConnectUnix(Socket(), 1s);
    if (!fd) _exit(3);
    (void)daemonrpc::WriteAll(fd->get(), "{\"id\":\"1\",\"method\":\"ping\"}\n");
    _exit(testing::ReadAllFd(fd->get()).empty() ? 0 : 4);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Refusing the other user leaves the daemon serving its owner.
  EXPECT_TRUE(Answers());
}

TEST_F(KovradTest, SocketPathTooLongFailsAtStart) {
  // A 120-character path component alone is longer than sun_path in sockaddr_un, 108 bytes on
  // Linux.
  std::string deep = tmp_ / std::string(120, 'r');
  auto env = Env();
  env["XDG_RUNTIME_DIR"] = deep;
  auto r = testing::Run({testing::BinDir() + "/kovrad", "run"}, env, 5s);
  EXPECT_EQ(r.code, 1);
  // rfind with position 0 checks that stderr begins with "kovrad: ".
  EXPECT_EQ(r.err.rfind("kovrad: ", 0), 0u) << r.err;
  EXPECT_FALSE(fs::exists(deep + "/kovravpn/kovrad.pid"));
}

TEST_F(KovradTest, SlowHandlerNeverDelaysPing) {
  auto daemon = StartDaemon();
  // A connection that holds its request open occupies one task only.
  auto slow = daemonrpc::ConnectUnix(Socket(), 1s);
  ASSERT_TRUE(slow);
  (void)daemonrpc::WriteAll(slow->get(), "{\"id\":\"1\",");
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(Answers());
}

}  // namespace
}  // namespace kovra
