// The privileged wrapper run the way kovrad runs it: as an ordinary user,
// through the real `sudo -n`, with a sudoers rule for that user only.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "openvpn/internal.h"
#include "openvpn/process.h"
#include "support/pki.h"
#include "support/testing.h"

namespace kovra {
namespace {

using namespace std::chrono_literals;
using kovra::testing::ReadFile;
using kovra::testing::TempDir;
using kovra::testing::WriteFile;

// The account the setup creates and deletes; the sudoers rule names only this user.
constexpr const char* kUser = "kovratest";
// A fixed path in the system sudoers folder. The rule is checked with visudo before it is copied
// here, and the destructor unlinks it.
constexpr const char* kSudoers = "/etc/sudoers.d/kovravpn-test";

// Runs a command to completion and ignores its output and result. It is used for steps whose
// failure does not matter, such as deleting a user that does not exist yet.
void Run(const std::vector<std::string>& args) {
  openvpn::RunToCompletion(args[0], {args.begin() + 1, args.end()}, openvpn::Capture::kNothing);
}

// A temporary user, a root-owned copy of the wrapper and a sudoers rule that
// lets that user run it; all removed again, also after failures.
class SudoSetup {
 public:
  SudoSetup() {
    // Removes a user left over from an earlier run, so useradd starts from a clean name.
    Run({"userdel", kUser});
    Run({"useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", kUser});
    struct passwd* entry = getpwnam(kUser);
    // If the user could not be created, ready stays false and every test fails in SetUp with the
    // reason.
    if (!entry) return;
    uid = entry->pw_uid;
    gid = entry->pw_gid;
    // mkdtemp creates the folder with mode 0700. Opening it to 0755 lets the unprivileged user
    // reach the wrapper copy inside it.
    chmod(wrapper_dir.path().c_str(), 0755);
    wrapper = wrapper_dir / "kovravpn-openvpn";
    std::filesystem::copy_file(kovra::testing::BinDir() + "/kovravpn-openvpn", wrapper);
    chmod(wrapper.c_str(), 0755);
    std::string rule = wrapper_dir / "rule";
    WriteFile(rule, std::string(kUser) + " ALL=(root) NOPASSWD: " + wrapper + "\n", 0440);
    // visudo -c checks the rule's syntax in its own file before anything is installed under
    // sudoers.d.
    Result<openvpn::RunResult> checked =
        openvpn::RunToCompletion("visudo", {"-cqf", rule}, openvpn::Capture::kNothing);
    // A rule that fails the check is never installed, and ready stays false.
    if (!checked || checked->exit_status != 0) return;
    std::filesystem::copy_file(rule, kSudoers);
    chmod(kSudoers, 0440);
    ready = true;
  }
  // Runs even if the constructor returned early, when unlink and userdel find nothing to remove.
  // TempDir removes the wrapper copy and the rule file.
  ~SudoSetup() {
    unlink(kSudoers);
    Run({"userdel", kUser});
  }

  // Set only after every setup step succeeded; SetUp asserts on it.
  bool ready = false;
  uid_t uid = 0;
  gid_t gid = 0;
  TempDir wrapper_dir;
  std::string wrapper;
};

// status stays -1 when RunAsUser could not create its pipes.
struct Ran {
  int status = -1;
  std::string out, err;
};

// Starts `sudo -n <wrapper> args` as the user, its streams on pipes.
pid_t SpawnAsUser(const SudoSetup& setup, const std::vector<std::string>& args, int out, int err) {
  // With -n, sudo fails instead of prompting when no rule matches, so a missing rule shows up as a
  // nonzero exit rather than a wait for a password.
  std::vector<std::string> all{"/usr/bin/sudo", "-n", setup.wrapper};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // execv takes mutable char pointers. They point into `all`, which the child has in its own copy
  // of the address space after fork.
  for (std::string& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(out, 1);
    dup2(err, 2);
    // A new session leaves the child without the test's controlling terminal.
    setsid();
    // Groups are cleared before the gid, and the gid before the uid, because after setuid the
    // process can no longer change either. Exit 126 marks a failed switch, kept apart from 127 for
    // a failed exec.
    if (setgroups(0, nullptr) != 0 || setgid(setup.gid) != 0 || setuid(setup.uid) != 0) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Reads until end of file or a read error. End of file comes only once every write end of the pipe
// is closed.
std::string Drain(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}

Ran RunAsUser(const SudoSetup& setup, const std::vector<std::string>& args) {
  int out[2], err[2];
  // Both pipes are O_CLOEXEC, so the exec'd program holds only the copies dup2'd onto descriptors
  // 1 and 2.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
  pid_t pid = SpawnAsUser(setup, args, out[1], err[1]);
  // The parent closes its write ends; otherwise Drain would never see end of file.
  close(out[1]);
  close(err[1]);
  Ran ran;
  ran.out = Drain(out[0]);
  ran.err = Drain(err[0]);
  close(out[0]);
  close(err[0]);
  // Waits only after both pipes are drained, so the child never stays blocked on a full pipe while
  // being waited for.
  ran.status = openvpn::WaitForChild(pid);
  return ran;
}

class SudoWrapperTest : public ::testing::Test {
 protected:
  // One user, wrapper copy and sudoers rule serve every test in the suite.
  static void SetUpTestSuite() { setup_ = new SudoSetup(); }
  static void TearDownTestSuite() {
    delete setup_;
    setup_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(setup_->ready) << "test user, wrapper copy or sudoers rule could not be set up";
    // The test user owns the home folder and every file written through Own, and the folder is
    // private to that user.
    chown(home_.path().c_str(), setup_->uid, setup_->gid);
    chmod(home_.path().c_str(), 0700);
    Own("kovra.ovpn", "client\ndev tun\nremote 127.0.0.1 1194\n");
    Own("openvpn-management.pass", "pw-for-test\n");
  }
  // Writes the file with mode 0600 and hands it to the test user. Tests call it again to replace
  // the default profile.
  void Own(const std::string& name, const std::string& content) {
    WriteFile(home_ / name, content, 0600);
    chown((home_ / name).c_str(), setup_->uid, setup_->gid);
  }
  // Port 7505 is the management port the accepted run connects to.
  std::vector<std::string> Arguments(int port = 7505) {
    return openvpn::openvpnArguments(
        {home_ / "kovra.ovpn", home_ / "openvpn.log", home_ / "openvpn-status.log",
         home_ / "openvpn-management.pass", ""},
        port);
  }
  // A refusal is a nonzero exit and exactly one line on stderr. That line starts with the
  // wrapper's prefix and contains the reason.
  void ExpectRefused(const Ran& ran, const std::string& reason) {
    EXPECT_NE(ran.status, 0);
    EXPECT_TRUE(ran.err.starts_with("kovravpn-openvpn: refusing")) << ran.err;
    EXPECT_NE(ran.err.find(reason), std::string::npos) << ran.err;
    EXPECT_EQ(std::count(ran.err.begin(), ran.err.end(), '\n'), 1) << ran.err;
  }

  static SudoSetup* setup_;
  TempDir home_;
};

SudoSetup* SudoWrapperTest::setup_ = nullptr;

TEST_F(SudoWrapperTest, VersionAnswersWithoutPassword) {
  Ran ran = RunAsUser(*setup_, {"--version"});
  EXPECT_EQ(ran.status, 0) << ran.err;
}

TEST_F(SudoWrapperTest, RefusesASymlinkedLog) {
  std::string target = "/etc/kovra-test-must-not-exist";
  symlink(target.c_str(), (home_ / "openvpn.log").c_str());
  // lchown changes the owner of the link itself, so the link is the user's own and only its being
  // a symlink is left to refuse.
  lchown((home_ / "openvpn.log").c_str(), setup_->uid, setup_->gid);
  ExpectRefused(RunAsUser(*setup_, Arguments()), "symbolic link");
  // The link's target must not have been created as a side effect.
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(SudoWrapperTest, RefusesAProfileWithAnUpScript) {
  Own("kovra.ovpn", "client\nup /tmp/kovra-test-x.sh\nremote 127.0.0.1 1194\n");
  ExpectRefused(RunAsUser(*setup_, Arguments()), "up /tmp/kovra-test-x.sh");
  EXPECT_FALSE(std::filesystem::exists(home_ / "openvpn.log"));
}

TEST_F(SudoWrapperTest, RefusesAProfileOwnedByAnotherUser) {
  // Root now owns the profile, so the ownership check is what refuses it.
  chown((home_ / "kovra.ovpn").c_str(), 0, 0);
  ExpectRefused(RunAsUser(*setup_, Arguments()), "not owned by the calling user");
}

TEST_F(SudoWrapperTest, CatLogPrintsNoOtherFile) {
  Ran ran = RunAsUser(*setup_, {"--cat-log", "/etc/shadow"});
  ExpectRefused(ran, "/etc/shadow");
  // The refusal must print nothing of the named file on stdout.
  EXPECT_EQ(ran.out, "");
}

// One accepted run: the real OpenVPN starts as root on the user's files,
// serves its password-protected management interface, writes a log the user
// owns, and ends when sudo is sent SIGTERM.
TEST_F(SudoWrapperTest, RunsOpenVPNUntilSignalled) {
  TempDir pki_dir;
  kovra::testing::Pki pki = kovra::testing::MakePki(pki_dir.path());
  ASSERT_FALSE(pki.ca.empty());
  Own("kovra.ovpn", kovra::testing::ClientProfile(pki, "127.0.0.1", 1));
  // OpenVPN's streams go nowhere; the log file is checked instead.
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_t sudo = SpawnAsUser(*setup_, Arguments(), null, null);
  close(null);
  ASSERT_GT(sudo, 0);

  std::optional<openvpn::ManagementConnection> connection;
  // Keeps retrying until OpenVPN's management interface accepts a connection, each attempt waiting
  // up to 400 ms.
  kovra::testing::Eventually([&] {
    Result<openvpn::ManagementConnection> opened =
        openvpn::ManagementConnection::Connect(7505, 400ms);
    if (opened) connection.emplace(std::move(*opened));
    return connection.has_value();
  });
  // On failure, prints the OpenVPN log to show why it never listened.
  ASSERT_TRUE(connection) << ReadFile(home_ / "openvpn.log");
  EXPECT_EQ(openvpn::answerPasswordPrompt(*connection, "pw-for-test", openvpn::Clock::now() + 10s,
                                          openvpn::Timings{}),
            openvpn::Login::kAccepted);
  openvpn::sendManagementCommand(*connection, "state");
  Result<std::string> state = openvpn::readManagementState(*connection, openvpn::Clock::now() + 5s);
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->empty());

  struct stat st;
  ASSERT_EQ(stat((home_ / "openvpn.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, setup_->uid);
  EXPECT_NE(ReadFile(home_ / "openvpn.log").find("OpenVPN 2."), std::string::npos);

  // The signal goes to sudo, not to OpenVPN. The test then expects sudo to exit with status 0.
  ASSERT_EQ(kill(sudo, SIGTERM), 0);
  EXPECT_EQ(openvpn::WaitForChild(sudo), 0);
  // The management port stopping to accept connections shows OpenVPN itself ended, not only sudo.
  EXPECT_TRUE(kovra::testing::Eventually(
      [&] { return !openvpn::ManagementConnection::Connect(7505, 400ms).has_value(); }));
}

}  // namespace
}  // namespace kovra
