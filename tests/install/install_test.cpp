#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "openvpn/process.h"
#include "support/testing.h"

namespace kovra {
namespace {

using kovra::testing::TempDir;

struct Installed {
  const char* path;
  mode_t mode;
};

// Each path is relative to DESTDIR, with the exact permission bits expected after installation.
const Installed kFiles[] = {
    {"/usr/local/bin/kovra", 0755},
    {"/usr/local/bin/kovrad", 0755},
    {"/usr/local/lib/kovravpn/kovravpn-openvpn", 0755},
    {"/usr/local/lib/kovravpn/openvpn", 0755},
    {"/usr/local/lib/kovravpn/kovra-account.so", 0644},
    {"/usr/local/lib/kovravpn/kovra-picker.so", 0644},
    {"/etc/sudoers.d/kovravpn", 0440},
    {"/usr/local/share/man/man1/kovra.1", 0644},
    {"/usr/local/share/man/man8/kovrad.8", 0644},
    {"/usr/local/share/bash-completion/completions/kovra", 0644},
    {"/usr/local/share/zsh/site-functions/_kovra", 0644},
    {"/usr/local/share/fish/vendor_completions.d/kovra.fish", 0644},
};

// KOVRA_SOURCE_DIR must be set in the test's environment, since the script path is built from it.
Result<openvpn::RunResult> RunInstall(const std::string& root, const std::string& bin,
                                      const std::vector<std::string>& args) {
  std::vector<std::string> env_args = {
      "DESTDIR=" + root, "KOVRA_BIN_DIR=" + bin,
      std::string(std::getenv("KOVRA_SOURCE_DIR")) + "/install.sh"};
  env_args.insert(env_args.end(), args.begin(), args.end());
  // Uses env to pass DESTDIR and KOVRA_BIN_DIR to the script, with the output of both streams
  // captured.
  return openvpn::RunToCompletion("env", env_args, openvpn::Capture::kStdoutAndStderr);
}

TEST(InstallScript, InstallsIntoAScratchRootAndUninstallsEverything) {
  TempDir root, bin;
  for (const char* program : {"kovra", "kovrad"}) {
    kovra::testing::WriteScript(bin / program, "echo \"$*\"");
  }
  for (const char* module : {"kovra-account.so", "kovra-picker.so"}) {
    std::ofstream(bin / module) << "module";
  }
  std::filesystem::copy_file(kovra::testing::BinDir() + "/kovravpn-openvpn",
                             bin / "kovravpn-openvpn");
  // The copied wrapper starts with owner-only permissions, so the 0755 checked later comes from
  // the script.
  chmod((bin / "kovravpn-openvpn").c_str(), 0700);

  Result<openvpn::RunResult> installed = RunInstall(root.path(), bin.path(), {});
  ASSERT_TRUE(installed);
  ASSERT_EQ(installed->exit_status, 0) << installed->output;
  for (const Installed& file : kFiles) {
    struct stat st;
    std::string path = root.path() + file.path;
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    // The files must be owned by uid 0 and gid 0 even inside the scratch root.
    EXPECT_EQ(st.st_uid, 0u) << path;
    EXPECT_EQ(st.st_gid, 0u) << path;
    // Masking with 07777 keeps the setuid, setgid and sticky bits, so any extra special bit fails
    // the check.
    EXPECT_EQ(st.st_mode & 07777, file.mode) << path;
  }
  Result<openvpn::RunResult> caps = openvpn::RunToCompletion(
      "getcap", {root.path() + "/usr/local/lib/kovravpn/openvpn"}, openvpn::Capture::kStdout);
  ASSERT_TRUE(caps);
  EXPECT_NE(caps->output.find("cap_net_admin"), std::string::npos) << caps->output;
  EXPECT_EQ(kovra::testing::ReadFile(root.path() + "/etc/sudoers.d/kovravpn"),
            "%kovravpn ALL=(root) NOPASSWD: /usr/local/lib/kovravpn/kovravpn-openvpn\n");
  // Completions come from the installed kovra; the manual pages are the sources'.
  EXPECT_EQ(kovra::testing::ReadFile(root.path() + "/usr/local/share/zsh/site-functions/_kovra"),
            "completion zsh\n");
  EXPECT_EQ(kovra::testing::ReadFile(root.path() + "/usr/local/share/man/man8/kovrad.8"),
            kovra::testing::ReadFile(std::string(std::getenv("KOVRA_SOURCE_DIR")) +
                                     "/docs/man/kovrad.8"));

  Result<openvpn::RunResult> removed = RunInstall(root.path(), bin.path(), {"--uninstall"});
  ASSERT_TRUE(removed);
  ASSERT_EQ(removed->exit_status, 0) << removed->output;
  for (const Installed& file : kFiles) {
    EXPECT_FALSE(std::filesystem::exists(root.path() + file.path)) << file.path;
  }
  // Uninstall removes the directory that held the bundled programs, not only its files.
  EXPECT_FALSE(std::filesystem::exists(root.path() + "/usr/local/lib/kovravpn"));
}

TEST(InstallScript, RefusesUnknownArguments) {
  TempDir root;
  Result<openvpn::RunResult> run = RunInstall(root.path(), root.path(), {"--bogus"});
  ASSERT_TRUE(run);
  EXPECT_NE(run->exit_status, 0);
  // An unknown argument is refused with a nonzero exit before anything is written under DESTDIR.
  EXPECT_TRUE(std::filesystem::is_empty(root.path()));
}

}  // namespace
}  // namespace kovra
