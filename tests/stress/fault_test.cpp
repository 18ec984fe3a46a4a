// Faults from outside the daemon's control: damaged credential, key and pid
// files, and a full disk under a credential save. Each gives its clear
// message (or is ignored where it may be) and never a crash.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "core/file.h"
#include "daemon/daemon_world.h"
#include "stress/stress.h"

namespace kovra::testing {
namespace {

using namespace std::chrono_literals;

std::string RandomBytes(size_t n) {
  std::mt19937 random(static_cast<unsigned>(n) * 7919u);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

void Replace(const std::string& path, const std::string& content) {
  std::filesystem::remove(path);
  std::ofstream(path, std::ios::binary) << content;
}

class DamagedFilesTest : public DaemonWorld {
 protected:
  // The store's answer through the daemon, and whether it still serves.
  std::string LoginStatusError() {
    auto status = Call("login.status");
    EXPECT_TRUE(Call("ping")) << "kovrad stopped answering";
    return status ? "" : status.error().message();
  }
  std::string Sealed() { return ReadFileOr(paths::CredentialsPath()); }
  static std::string ReadFileOr(const std::string& path) {
    auto content = ReadFile(path);
    return content ? *content : "";
  }
};

TEST_F(DamagedFilesTest, CredentialAndKeyFilesGiveTheirMessages) {
  LogIn();
  const std::string sealed = Sealed();
  const std::string key = ReadFileOr(paths::StoreKeyPath());
  ASSERT_EQ(key.size(), 32u);
  StartDaemon();
  const std::string corrupt = "store: credentials file corrupt";
  const std::string forged = "store: cipher: message authentication failed";

  struct Case {
    const char* name;
    std::string credentials;
    std::string want;
  } credential_cases[] = {
      {"empty", "", corrupt},
      {"shorter than a nonce", sealed.substr(0, 11), corrupt},
      {"a nonce and less than a tag", sealed.substr(0, 27), forged},
      {"truncated by one byte", sealed.substr(0, sealed.size() - 1), forged},
      {"one byte changed", sealed.substr(0, 20) + char(sealed[20] ^ 1) + sealed.substr(21), forged},
      {"random bytes", RandomBytes(4096), forged},
  };
  for (const auto& c : credential_cases) {
    Replace(paths::CredentialsPath(), c.credentials);
    EXPECT_EQ(LoginStatusError(), c.want) << c.name;
  }

  Replace(paths::CredentialsPath(), sealed);
  ASSERT_EQ(LoginStatusError(), "");
  // A key of the wrong size is replaced by a fresh one, which cannot open
  // the file sealed under the old key: the same message as a forged file.
  struct KeyCase {
    const char* name;
    std::string key;
  } key_cases[] = {
      {"empty", ""},
      {"31 bytes", key.substr(0, 31)},
      {"33 bytes", key + "x"},
      {"another key", RandomBytes(32)},
  };
  for (const auto& c : key_cases) {
    Replace(paths::StoreKeyPath(), c.key);
    EXPECT_EQ(LoginStatusError(), forged) << c.name;
  }
  std::filesystem::remove(paths::StoreKeyPath());
  EXPECT_EQ(LoginStatusError(), forged) << "missing key";
}

TEST_F(DamagedFilesTest, DamagedPidFilesAreIgnoredAtStart) {
  ASSERT_TRUE(paths::EnsureDirs());
  // A process that a damaged or stale tunnel record might seem to name.
  Child bystander({"sleep", "60"});
  const std::string record = paths::Join({paths::RuntimeDir(), "openvpn.pid"});
  const std::string cases[] = {
      "",
      "12",
      "not a number\n",
      RandomBytes(64),
      std::to_string(bystander.pid()) + " 1\n",  // its pid, another start time
      std::to_string(bystander.pid()) + "\n",
      "-1 5\n",
      "99999999999999999999 1\n",
  };
  for (const auto& content : cases) {
    Replace(record, content);
    Replace(paths::DaemonPIDPath(), content);
    StartDaemon();
    EXPECT_TRUE(Call("ping"));
    EXPECT_EQ(ReadFileOr(paths::DaemonPIDPath()), std::to_string(daemon_->pid()) + "\n");
    EXPECT_TRUE(ProcessLives(bystander.pid())) << "signalled for record: " << content;
    daemon_->Signal(SIGTERM);
    EXPECT_EQ(daemon_->Wait(10s), 0);
    daemon_.reset();
  }
}

TEST_F(DamagedFilesTest, UnwritablePidFileIsIgnored) {
  ASSERT_TRUE(paths::EnsureDirs());
  std::filesystem::create_directory(paths::DaemonPIDPath());  // no file can go there
  StartDaemon();
  EXPECT_TRUE(Call("ping"));
  EXPECT_EQ(Status().value("state", ""), "disconnected");
}

// A small file system of its own, unmounted when dropped.
class SmallTmpfs {
 public:
  explicit SmallTmpfs(const std::string& dir) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    mounted = mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=64k,mode=0700") == 0;
  }
  ~SmallTmpfs() {
    if (mounted) umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted = false;

 private:
  std::string dir_;
};

// Fills the file system that holds `dir` to the last byte.
void Fill(const std::string& dir) {
  std::ofstream filler(dir + "/filler", std::ios::binary);
  const std::string block(4096, 'f');
  while (filler.write(block.data(), block.size()) && filler.flush()) {
  }
  filler.clear();
  while (filler.put('f') && filler.flush()) {
  }
}

TEST(FullDiskTest, FailedSaveLeavesThePreviousCredentialsReadable) {
  TempDir root;
  SmallTmpfs tmpfs(root / "config");
  ASSERT_TRUE(tmpfs.mounted) << "mounting a tmpfs needs root";
  ScopedEnv env;
  env.Set("KOVRA_CONFIG_HOME", root / "config");
  env.Set("XDG_RUNTIME_DIR", root / "run");
  env.Set("XDG_DATA_HOME", root / "data");

  store::Store store;
  store::Credentials before;
  before.SanctumToken = "login-token";
  before.SanctumEmail = "demo@kovravpn.test";
  ASSERT_TRUE(store.Save(before));

  Fill(paths::ConfigDir());
  store::Credentials after = before;
  after.ConfigToken = std::string(8192, 's');
  after.ConfigTokenExpiresAt = Timestamp::Now().Add(1h);
  auto saved = store.Save(after);
  ASSERT_FALSE(saved) << "the save should not fit";
  EXPECT_NE(saved.error().message().find("No space left on device"), std::string::npos)
      << saved.error().message();

  auto loaded = store.Load();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->SanctumToken, "login-token");
  EXPECT_EQ(loaded->ConfigToken, "");
  // No half-written temporary file is left beside the credentials.
  for (const auto& entry : std::filesystem::directory_iterator(paths::ConfigDir())) {
    std::string name = entry.path().filename();
    EXPECT_TRUE(name == "credentials.enc" || name == ".storekey" || name == "filler") << name;
  }
}

}  // namespace
}  // namespace kovra::testing
