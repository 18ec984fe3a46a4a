/*
 * Tests the wrapper's argument and file checks. Argument tests start from the exact vector
 * openvpn::openvpnArguments builds and alter one position at a time. File tests use a temporary
 * directory chowned to uid 4242 with mode 0700, so they need the privilege to chown files to other
 * users.
 */
#include "wrapper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/testing.h"

namespace kovra::wrapper {
namespace {

using kovra::testing::TempDir;
using kovra::testing::WriteFile;

// Uses port 7505 and the paths the acceptance test expects. A non-empty auth produces the
// 39-element form.
std::vector<std::string> KovradArguments(const std::string& auth = "") {
  return openvpn::openvpnArguments(
      {"/home/u/p/kovra.ovpn", "/home/u/p/openvpn.log", "/home/u/p/openvpn-status.log",
       "/home/u/p/openvpn-management.pass", auth},
      7505);
}

TEST(ParseArguments, AcceptsExactlyWhatKovradBuilds) {
  Result<Request> plain = ParseArguments(KovradArguments());
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->mode, Mode::kRun);
  EXPECT_EQ(plain->paths.log, "/home/u/p/openvpn.log");
  EXPECT_EQ(plain->management_port, 7505);
  Result<Request> with_auth = ParseArguments(KovradArguments("/home/u/p/auth.txt"));
  ASSERT_TRUE(with_auth);
  EXPECT_EQ(with_auth->paths.auth, "/home/u/p/auth.txt");
  EXPECT_EQ(ParseArguments({"--version"})->mode, Mode::kVersion);
  EXPECT_EQ(ParseArguments({"--cat-log", "/home/u/p/openvpn.log"})->cat_log,
            "/home/u/p/openvpn.log");
}

TEST(ParseArguments, RefusesEverythingElse) {
  // Copies the valid vector and replaces one element, so each case differs from an accepted list
  // in exactly one place.
  auto changed = [](size_t index, const std::string& value) {
    std::vector<std::string> args = KovradArguments();
    args[index] = value;
    return args;
  };
  std::vector<std::string> extra = KovradArguments();
  extra.insert(extra.end(), {"--up", "/tmp/x"});
  std::vector<std::string> missing = KovradArguments();
  missing.pop_back();
  // The cases cover wrong arity, relative and ".." paths, an appended up-script option, a dropped
  // last element, ports "0" and "7505x", and a changed management address at index 29.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--version", "x"},
      {"--cat-log", "openvpn.log"},
      {"--cat-log", "/home/u/../../etc/openvpn.log"},
      extra,
      missing,
      changed(3, "3"),  // --script-security 3
      changed(2, "--plugin"),
      changed(1, "kovra.ovpn"),  // relative profile
      changed(27, "/home/u/p/../openvpn.log"),
      changed(30, "0"),
      changed(30, "7505x"),
      changed(29, "0.0.0.0"),
  };
  for (const auto& args : cases) {
    std::string shown;
    for (const auto& arg : args) shown += arg + " ";
    EXPECT_FALSE(ParseArguments(args)) << shown;
  }
}

class CallerFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Chowning to another uid needs root, so SetUp fails when the tests run unprivileged.
    ASSERT_EQ(chown(dir_.path().c_str(), kUser, kUser), 0);
    // 0700 leaves no group or world write bit, which OpenCallerDir requires.
    chmod(dir_.path().c_str(), 0700);
    Own(dir_ / "profile", "client\n");
  }
  // Writes a 0600 file and gives it to uid, which defaults to kUser; passing 0 makes a root-owned
  // file.
  void Own(const std::string& path, const std::string& content, uid_t uid = kUser) {
    WriteFile(path, content, 0600);
    ASSERT_EQ(chown(path.c_str(), uid, uid), 0);
  }
  static constexpr uid_t kUser = 4242;
  TempDir dir_;
};

TEST_F(CallerFilesTest, ReadsOnlyTheCallersOwnFiles) {
  EXPECT_EQ(ReadCallerFile(dir_ / "profile", kUser), "client\n");
  // O_NOFOLLOW in OpenEntry yields ELOOP here, producing the symbolic-link message without
  // touching the target.
  symlink("/etc/shadow", (dir_ / "link").c_str());
  EXPECT_EQ(ReadCallerFile(dir_ / "link", kUser).error().message(),
            "refusing " + dir_ / "link" + ": symbolic link");
  Own(dir_ / "foreign", "x", kUser + 1);
  EXPECT_FALSE(ReadCallerFile(dir_ / "foreign", kUser));
  // /etc belongs to root, not kUser, so OpenCallerDir refuses before any file is opened.
  EXPECT_FALSE(ReadCallerFile("/etc/passwd", kUser));  // not the caller's directory
  // Once the directory is 0777, even the file read successfully above fails at the directory
  // check.
  chmod(dir_.path().c_str(), 0777);
  EXPECT_EQ(ReadCallerFile(dir_ / "profile", kUser).error().message(),
            "refusing " + dir_.path() + ": writable by others");
}

TEST_F(CallerFilesTest, OutputFilesAreFreshAndHandedToTheCaller) {
  // A dangling link at the output name must be refused rather than followed to create its target.
  symlink("/etc/kovra-must-not-exist", (dir_ / "openvpn.log").c_str());
  EXPECT_FALSE(CreateOutputFile(dir_ / "openvpn.log", kUser));
  unlink((dir_ / "openvpn.log").c_str());
  // An existing root-owned log is replaced by a new file that belongs to kUser, is empty and has
  // mode 0600.
  Own(dir_ / "openvpn.log", "old tunnel\n", 0);
  Result<UniqueFd> fd = CreateOutputFile(dir_ / "openvpn.log", kUser);
  ASSERT_TRUE(fd);
  struct stat st;
  ASSERT_EQ(stat((dir_ / "openvpn.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUser);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CallerFilesTest, CatLogPrintsOnlyTheCallersTunnelLog) {
  // Root owns this log; ReadTunnelLog accepts that, though ReadCallerFile would not.
  Own(dir_ / "openvpn.log", "Initialization Sequence Completed\n", 0);
  EXPECT_EQ(ReadTunnelLog(dir_ / "openvpn.log", kUser), "Initialization Sequence Completed\n");
  EXPECT_FALSE(ReadTunnelLog("/etc/shadow", kUser));
  // profile lies in the caller's directory but lacks the openvpn.log name.
  EXPECT_FALSE(ReadTunnelLog(dir_ / "profile", kUser));
  unlink((dir_ / "openvpn.log").c_str());
  symlink("/etc/shadow", (dir_ / "openvpn.log").c_str());
  EXPECT_FALSE(ReadTunnelLog(dir_ / "openvpn.log", kUser));
}

TEST(CheckProfile, RefusesProgramsPluginsAndChosenFiles) {
  EXPECT_TRUE(CheckProfile("client\nremote a 1194\n<ca>\nx\n</ca>\n"));
  for (const char* profile : {"up /tmp/x.sh", "plugin /x.so", "log /etc/passwd", "ca /etc/shadow",
                              "management 0.0.0.0 7505"}) {
    EXPECT_FALSE(CheckProfile(std::string("client\n") + profile)) << profile;
  }
}

TEST(SealedCopy, CannotBeChanged) {
  Result<UniqueFd> fd = SealedCopy("t", "remote a\n");
  ASSERT_TRUE(fd);
  // Reads the content back through /proc/self/fd, which opens afresh, because this descriptor's
  // offset sits at the end after writing.
  EXPECT_EQ(kovra::testing::ReadFile("/proc/self/fd/" + std::to_string(fd->get())), "remote a\n");
  // The write seal makes any further write fail.
  EXPECT_LT(write(fd->get(), "x", 1), 0);
}

TEST(TrustedOpenVPN, RootOwnedAndNotWritableByOthers) {
  TempDir dir;
  // "writable" has group and world write bits and "missing" fails stat, so both are skipped.
  // "good" must also be root-owned, so this expects to run as root.
  WriteFile(dir / "writable", "", 0777);
  WriteFile(dir / "good", "", 0755);
  EXPECT_EQ(TrustedOpenVPN({dir / "missing", dir / "writable", dir / "good"}), dir / "good");
  // After being given to uid 4242, the same file no longer qualifies.
  ASSERT_EQ(chown((dir / "good").c_str(), 4242, 4242), 0);
  EXPECT_FALSE(TrustedOpenVPN({dir / "good"}));
}

}  // namespace
}  // namespace kovra::wrapper
