/*
 * Checks the path accessors against a table of environments and directory layouts, then the
 * creation and lexical rules. Every variable the accessors read is cleared first, so only what a
 * case sets matters. Each case builds its own temporary tree and environment and compares all the
 * derived paths.
 */
#include "paths/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/temp_env.h"

namespace kovra::paths {
namespace {

using kovra::testing::ScopedEnv;
using kovra::testing::TempDir;
namespace fs = std::filesystem;

// Every variable the accessors consult; clearing them keeps the caller's own environment out of
// the results.
constexpr const char* kVars[] = {"KOVRA_CONFIG_HOME", "KOVRAVPN_CONFIG_HOME", "XDG_CONFIG_HOME",
                                 "XDG_DATA_HOME",     "XDG_RUNTIME_DIR",      "HOME"};

class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // nullopt unsets the variable for the test's duration.
    for (const char* var : kVars) env_.Set(var, std::nullopt);
  }
  TempDir tmp_;
  ScopedEnv env_;
};

// "@" in a value stands for the temporary directory.
struct Case {
  const char* name;
  std::map<std::string, std::string> env;
  std::vector<std::string> existing_dirs;
  std::vector<std::string> existing_files;
  std::string config, data, runtime, profiles, socket;
};

TEST_F(PathsTest, TableOfEnvironments) {
  // The cases show trailing slashes on XDG bases cleaned away while config overrides come back as
  // given. Legacy directories count only when they are directories and the primary is absent, and
  // without HOME the results are relative.
  const Case cases[] = {
      {"home only",
       {{"HOME", "@/h"}},
       {},
       {},
       "@/h/.config/kovravpn",
       "@/h/.local/share/kovravpn",
       "@/h/.local/share/kovravpn/run",
       "@/h/.local/share/kovravpn/profiles",
       "@/h/.local/share/kovravpn/run/kovrad.sock"},
      {"xdg bases with trailing slashes",
       {{"HOME", "@/h"},
        {"XDG_CONFIG_HOME", "@/x/"},
        {"XDG_DATA_HOME", "@/d//"},
        {"XDG_RUNTIME_DIR", "@/r"}},
       {},
       {},
       "@/x/kovravpn",
       "@/d/kovravpn",
       "@/r/kovravpn",
       "@/d/kovravpn/profiles",
       "@/r/kovravpn/kovrad.sock"},
      {"first override wins, verbatim",
       {{"HOME", "@/h"}, {"KOVRA_CONFIG_HOME", "rel/./cfg/"}, {"KOVRAVPN_CONFIG_HOME", "@/second"}},
       {},
       {},
       "rel/./cfg/",
       "@/h/.local/share/kovravpn",
       "@/h/.local/share/kovravpn/run",
       "@/h/.local/share/kovravpn/profiles",
       "@/h/.local/share/kovravpn/run/kovrad.sock"},
      {"empty override is unset",
       {{"HOME", "@/h"}, {"KOVRA_CONFIG_HOME", ""}, {"KOVRAVPN_CONFIG_HOME", "@/second"}},
       {},
       {},
       "@/second",
       "@/h/.local/share/kovravpn",
       "@/h/.local/share/kovravpn/run",
       "@/h/.local/share/kovravpn/profiles",
       "@/h/.local/share/kovravpn/run/kovrad.sock"},
      {"legacy directories honoured, runtime follows data",
       {{"HOME", "@/h"}},
       {"h/.config/vandrel", "h/.local/share/vandrel"},
       {},
       "@/h/.config/vandrel",
       "@/h/.local/share/vandrel",
       "@/h/.local/share/vandrel/run",
       "@/h/.local/share/vandrel/profiles",
       "@/h/.local/share/vandrel/run/kovrad.sock"},
      {"primary wins over legacy",
       {{"HOME", "@/h"}},
       {"h/.config/vandrel", "h/.config/kovravpn"},
       {},
       "@/h/.config/kovravpn",
       "@/h/.local/share/kovravpn",
       "@/h/.local/share/kovravpn/run",
       "@/h/.local/share/kovravpn/profiles",
       "@/h/.local/share/kovravpn/run/kovrad.sock"},
      {"legacy path that is a file is not a directory",
       {{"HOME", "@/h"}},
       {"h/.config"},
       {"h/.config/vandrel"},
       "@/h/.config/kovravpn",
       "@/h/.local/share/kovravpn",
       "@/h/.local/share/kovravpn/run",
       "@/h/.local/share/kovravpn/profiles",
       "@/h/.local/share/kovravpn/run/kovrad.sock"},
      {"xdg config base ignores legacy under home",
       {{"HOME", "@/h"}, {"XDG_CONFIG_HOME", "@/x"}},
       {"h/.config/vandrel"},
       {},
       "@/x/kovravpn",
       "@/h/.local/share/kovravpn",
       "@/h/.local/share/kovravpn/run",
       "@/h/.local/share/kovravpn/profiles",
       "@/h/.local/share/kovravpn/run/kovrad.sock"},
      {"no home gives relative paths",
       {},
       {},
       {},
       ".config/kovravpn",
       ".local/share/kovravpn",
       ".local/share/kovravpn/run",
       ".local/share/kovravpn/profiles",
       ".local/share/kovravpn/run/kovrad.sock"},
      {"relative home",
       {{"HOME", "./h/../home"}},
       {},
       {},
       "home/.config/kovravpn",
       "home/.local/share/kovravpn",
       "home/.local/share/kovravpn/run",
       "home/.local/share/kovravpn/profiles",
       "home/.local/share/kovravpn/run/kovrad.sock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory and environment per case keep directories and variables from one case out
    // of the next.
    TempDir tmp;
    ScopedEnv env;
    auto expand = [&](const std::string& v) {
      std::string out = v;
      // Only the first '@' is replaced, which suffices since each value holds at most one.
      if (auto at = out.find('@'); at != std::string::npos) out.replace(at, 1, tmp.path());
      return out;
    };
    for (const auto& [k, v] : c.env) env.Set(k, expand(v));
    for (const auto& d : c.existing_dirs) fs::create_directories(tmp / d);
    // A file bearing the legacy name must not be taken for the legacy directory.
    for (const auto& f : c.existing_files) std::ofstream(tmp / f) << "x";
    EXPECT_EQ(ConfigDir(), expand(c.config));
    EXPECT_EQ(DataDir(), expand(c.data));
    EXPECT_EQ(RuntimeDir(), expand(c.runtime));
    EXPECT_EQ(ProfilesDir(), expand(c.profiles));
    EXPECT_EQ(DaemonSocketPath(), expand(c.socket));
    // The remaining paths are checked as joins of the directories above rather than against
    // literal values.
    EXPECT_EQ(DaemonPIDPath(), Join({RuntimeDir(), "kovrad.pid"}));
    EXPECT_EQ(CredentialsPath(), Join({ConfigDir(), "credentials.enc"}));
    EXPECT_EQ(StoreKeyPath(), Join({ConfigDir(), ".storekey"}));
  }
}

TEST_F(PathsTest, PrimaryChosenOnceCreatedNextToLegacy) {
  env_.Set("XDG_CONFIG_HOME", tmp_.path());
  fs::create_directories(tmp_ / "vandrel");
  EXPECT_EQ(ConfigDir(), tmp_ / "vandrel");
  fs::create_directories(tmp_ / "kovravpn");
  // Recomputed on each call, so the primary directory wins as soon as it exists.
  EXPECT_EQ(ConfigDir(), tmp_ / "kovravpn");
}

TEST_F(PathsTest, EnsureDirsCreatesPrimaryDirectoriesPrivately) {
  env_.Set("HOME", tmp_ / "h");
  env_.Set("XDG_RUNTIME_DIR", tmp_ / "r");
  ASSERT_TRUE(EnsureDirs());
  for (const auto& dir : {ConfigDir(), DataDir(), RuntimeDir(), ProfilesDir()}) {
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0) << dir;
    // 07777 also takes in the setuid, setgid and sticky bits, so the mode must be exactly 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
  }
  EXPECT_EQ(ConfigDir(), tmp_ / "h/.config/kovravpn");
  // A second call changes nothing and succeeds; existing modes are kept.
  chmod(ProfilesDir().c_str(), 0755);
  ASSERT_TRUE(EnsureDirs());
  struct stat st;
  stat(ProfilesDir().c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(PathsTest, EnsureDirsStopsAtFirstFailure) {
  // A file in the way fails for root as well, unlike a read-only directory.
  env_.Set("HOME", tmp_ / "h");
  std::ofstream(tmp_ / "cfgfile") << "x";
  // The config directory would sit under a regular file, so mkdir of that prefix meets EEXIST on a
  // non-directory.
  env_.Set("XDG_CONFIG_HOME", tmp_ / "cfgfile");
  auto status = EnsureDirs();
  ASSERT_FALSE(status);
  // The failing prefix is named in the error.
  EXPECT_NE(status.error().message().find("cfgfile"), std::string::npos);
  // Config is created first, so its failure must leave the data directory absent.
  EXPECT_FALSE(dirExists(DataDir())) << "later directories must not be attempted";
}

TEST(PathsClean, LexicalRules) {
  const std::pair<const char*, const char*> cases[] = {
      {"/x/", "/x"},   {"a//b", "a/b"},  {"./a/./b/", "a/b"}, {"a/../b", "b"},
      {"/../a", "/a"}, {"../a", "../a"}, {"", "."},           {"a/..", "."},
  };
  // For example "a//b" gives "a/b", a rooted ".." is dropped, a relative one kept, and empty input
  // gives ".".
  for (const auto& [in, want] : cases) EXPECT_EQ(Clean(in), want) << in;
  // Empty elements are skipped and the trailing slash cleaned away.
  EXPECT_EQ(Join({"", "a", "", "b/"}), "a/b");
}

}  // namespace
}  // namespace kovra::paths
