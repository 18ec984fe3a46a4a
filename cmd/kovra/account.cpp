#include <iostream>

#include "commands.h"
#include "daemonrpc/rpc.h"
#include "output.h"
#include "paths/paths.h"

namespace kovra::cli {
namespace {

[[noreturn]] void notAvailable(const std::string& command) {
  fail("kovra " + command + " is not available yet in this build");
}

void runLogout(const Flags& flags) {
  mustDaemon();
  if (auto result = daemonrpc::Call(paths::DaemonSocketPath(), "logout"); !result) {
    notAvailable("logout without the daemon");
  }
  if (flags.jsonOutput) return emit(json::Value{{"status", "logged_out"}});
  std::cout << "Logged out.\n";
}

}  // namespace

void loginCmd(CLI::App& root, Flags& flags) {
  CLI::App* cmd = addLeaf(root, "login", "Log in via device authorization (browser)", flags);
  cmd->add_option("--device-name", flags.deviceName, "Label shown on approval page");
  cmd->callback([] { notAvailable("login"); });
}

void logoutCmd(CLI::App& root, Flags& flags) {
  addLeaf(root, "logout", "Clear local credentials", flags)->callback([&flags] {
    runLogout(flags);
  });
}

void whoamiCmd(CLI::App& root, Flags& flags) {
  addLeaf(root, "whoami", "Show login status", flags)->callback([] { notAvailable("whoami"); });
}

}  // namespace kovra::cli
