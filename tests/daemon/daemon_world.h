#pragma once

// A real kovrad in a temporary home, talking to the sandbox service and
// starting the fake OpenVPN through stand-ins for getcap and ip.

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/proc.h"
#include "daemonrpc/rpc.h"
#include "paths/paths.h"
#include "store/store.h"
#include "support/process.h"
#include "support/sandbox_env.h"
#include "support/temp_env.h"

namespace kovra::testing {

inline void WriteExecutable(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  chmod(path.c_str(), 0755);
}

/// Whether a process exists and has not ended.
inline bool ProcessLives(pid_t pid) {
  std::optional<ProcStat> stat = ReadProcStat(pid);
  return stat && !stat->Exited();
}

class DaemonWorld : public SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    env_.Set("HOME", home_ / "home");
    env_.Set("XDG_RUNTIME_DIR", home_ / "run");
    for (const char* var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "KOVRA_CONFIG_HOME",
                            "KOVRAVPN_CONFIG_HOME", "KOVRAVPN_OPENVPN", "LD_LIBRARY_PATH"}) {
      env_.Set(var, std::nullopt);
    }
    env_.Set("KOVRA_OPENVPN", BinDir() + "/fake-openvpn");
    env_.Set("KOVRA_FAKE_OPENVPN_SCRIPT", "connect");
    std::filesystem::create_directories(home_ / "stubs");
    // The fake OpenVPN is trusted to carry cap_net_admin and launched
    // directly even where the privileged wrapper is installed; the routing
    // table shows nothing, so only the log and the management interface decide.
    WriteExecutable(home_ / "stubs/getcap", "#!/bin/sh\necho \"$1 cap_net_admin=ep\"\n");
    WriteExecutable(home_ / "stubs/sudo", "#!/bin/sh\nexit 1\n");
    WriteExecutable(home_ / "stubs/ip", "#!/bin/sh\nexit 1\n");
    env_.Set("PATH", home_ / "stubs" + ":" + Env("PATH"));
  }
  void TearDown() override {
    if (daemon_) {
      daemon_->Signal(SIGTERM);
      daemon_->Wait(std::chrono::seconds(10));
    }
  }

  static std::string Env(const char* name) {
    const char* v = getenv(name);
    return v ? v : "";
  }

  void LogIn(std::chrono::seconds session = std::chrono::hours(1)) {
    store::Credentials creds;
    creds.SanctumToken = sandbox().IssueLoginToken();
    creds.SanctumEmail = "demo@kovravpn.test";
    creds.ConfigToken = sandbox().IssueConfigToken(session);
    creds.ConfigTokenExpiresAt = Timestamp::Now().Add(session);
    creds.VPNUsername = "kovra-demo";
    store::Store store;
    ASSERT_TRUE(store.Save(creds));
  }

  void StartDaemon() {
    daemon_ = std::make_unique<Child>(std::vector<std::string>{BinDir() + "/kovrad", "run"});
    ASSERT_TRUE(WaitFor([&] {
      return daemonrpc::Call(paths::DaemonSocketPath(), "ping").has_value();
    })) << daemon_->Stderr();
  }

  Result<json::Value> Call(const std::string& method,
                           std::optional<json::Value> params = std::nullopt) {
    return daemonrpc::Call(paths::DaemonSocketPath(), method, params);
  }
  json::Value Status() {
    auto status = Call("status");
    EXPECT_TRUE(status) << status.error().message();
    return status ? *status : json::Value();
  }
  bool WaitForState(const std::string& state,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return WaitFor([&] { return Status().value("state", "") == state; }, timeout);
  }
  pid_t OpenVPNPid() { return Status().value("openvpn_pid", 0); }
  std::string LogPath() { return paths::Join({paths::ProfilesDir(), "openvpn.log"}); }

  TempDir home_;
  std::unique_ptr<Child> daemon_;
};

}  // namespace kovra::testing
