#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <iostream>

#include "account_ops.h"
#include "commands.h"
#include "daemonrpc/rpc.h"
#include "output.h"
#include "paths/paths.h"

namespace kovra::cli {
namespace {

// The account module, looked for beside the program and in its lib folder;
// unloaded at scope end.
class AccountModule {
 public:
  AccountModule() {
    std::string self(PATH_MAX, '\0');
    ssize_t n = readlink("/proc/self/exe", self.data(), self.size());
    std::string dir = n > 0 ? self.substr(0, self.rfind('/', static_cast<size_t>(n))) : ".";
    for (const std::string& path :
         {dir + "/kovra-account.so", dir + "/../lib/kovravpn/kovra-account.so"}) {
      if (access(path.c_str(), F_OK) != 0) continue;
      handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!handle_) fail(std::string("loading the account module: ") + dlerror());
      auto entry = reinterpret_cast<AccountOpsEntry>(dlsym(handle_, kAccountOpsSymbol));
      if (!entry) fail(std::string("loading the account module: ") + dlerror());
      ops_ = entry();
      return;
    }
    fail("could not find kovra-account.so — reinstall the CLI");
  }
  ~AccountModule() {
    if (handle_) dlclose(handle_);
  }
  AccountModule(const AccountModule&) = delete;
  AccountModule& operator=(const AccountModule&) = delete;
  const AccountOps& ops() const { return *ops_; }

 private:
  void* handle_ = nullptr;
  const AccountOps* ops_ = nullptr;
};

void runLogin(const Flags& flags) {
  AccountModule account;
  auto name = account.ops().login(flags.deviceName);
  if (!name) fail(name.error());
  if (flags.jsonOutput) return emit(json::Value{{"email", *name}, {"status", "logged_in"}});
  std::cout << "Logged in as " << *name << "\n";
}

void runLogout(const Flags& flags) {
  mustDaemon();
  // The daemon ends the tunnel before the credentials go; when it cannot be
  // asked, the local credentials are cleared here instead.
  if (!daemonrpc::Call(paths::DaemonSocketPath(), "logout")) {
    AccountModule account;
    (void)account.ops().logout();
  }
  if (flags.jsonOutput) return emit(json::Value{{"status", "logged_out"}});
  std::cout << "Logged out.\n";
}

void runWhoami(const Flags& flags) {
  AccountModule account;
  auto identity = account.ops().whoami();
  if (!identity) fail(identity.error());
  if (flags.jsonOutput) {
    return emit(json::Value{{"email", identity->email}, {"logged_in", identity->loggedIn}});
  }
  if (identity->loggedIn) {
    std::cout << "Logged in as " << identity->email << "\n";
  } else {
    std::cout << "Not logged in. Run: kovra login\n";
  }
}

}  // namespace

void loginCmd(CLI::App& root, Flags& flags) {
  CLI::App* cmd = addLeaf(root, "login", "Log in via device authorization (browser)", flags);
  cmd->add_option("--device-name", flags.deviceName, "Label shown on approval page");
  cmd->callback([&flags] { runLogin(flags); });
}

void logoutCmd(CLI::App& root, Flags& flags) {
  addLeaf(root, "logout", "Clear local credentials", flags)->callback([&flags] {
    runLogout(flags);
  });
}

void whoamiCmd(CLI::App& root, Flags& flags) {
  addLeaf(root, "whoami", "Show login status", flags)->callback([&flags] { runWhoami(flags); });
}

}  // namespace kovra::cli
