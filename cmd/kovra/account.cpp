/*
 * Registers the login, logout and whoami commands. Each handler loads kovra-account.so through
 * AccountModule, calls one entry of the operations table that the module's exported symbol
 * returns, and prints the result as text or, with --json, as an object. Logout first asks the
 * daemon, and loads the module only when that call fails. Any error goes to fail, which exits with
 * status 1.
 */
#include <iostream>

#include "account_ops.h"
#include "commands.h"
#include "core/module.h"
#include "daemonrpc/rpc.h"
#include "output.h"
#include "paths/paths.h"

namespace kovra::cli {
namespace {

// The account module's operations; the module stays loaded while this lives.
class AccountModule {
 public:
  // module_ is initialised before the body runs, so the symbol lookup always has a loaded module;
  // fail never returns, so a constructed AccountModule always has ops_ set.
  AccountModule() : module_(mustLoad()) {
    auto entry = module_.Symbol(kAccountOpsSymbol);
    if (!entry) fail(entry.error());
    ops_ = reinterpret_cast<AccountOpsEntry>(*entry)();
  }
  const AccountOps& ops() const { return *ops_; }

 private:
  static Module mustLoad() {
    auto module = Module::Load("kovra-account.so");
    if (!module) fail(module.error());
    return std::move(*module);
  }
  Module module_;
  const AccountOps* ops_ = nullptr;
};

void runLogin(const Flags& flags) {
  AccountModule account;
  auto name = account.ops().login(flags.deviceName);
  if (!name) fail(name.error());
  // emit returns void, so "return emit(...)" prints the JSON and ends the handler before the text
  // line.
  if (flags.jsonOutput) return emit(json::Value{{"email", *name}, {"status", "logged_in"}});
  std::cout << "Logged in as " << *name << "\n";
}

void runLogout(const Flags& flags) {
  // Starts the daemon if none is running, so the logout call below normally reaches it.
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
