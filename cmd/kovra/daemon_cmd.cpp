/*
 * Implements the `kovra daemon` group: start and restart go through EnsureDaemonRunning and fail
 * on error, and stop and restart call stopDaemon.
 */
#include <iostream>

#include "commands.h"
#include "daemon/lifecycle.h"
#include "daemonrpc/rpc.h"
#include "output.h"
#include "paths/paths.h"

namespace kovra::cli {
namespace {

void runStart() {
  if (auto status = daemon::EnsureDaemonRunning(); !status) fail(status.error());
  std::cout << "kovrad running\n";
}

void runStop(const Flags& flags) {
  // Only a daemon that answers is told to disconnect; none is started.
  (void)daemonrpc::Call(paths::DaemonSocketPath(), "disconnect");
  // Runs after the disconnect call, so a running daemon is asked to end the tunnel before it
  // stops.
  daemon::stopDaemon();
  if (flags.jsonOutput) return emit(json::Value{{"status", "stopped"}});
  std::cout << "kovrad stopped.\n";
}

void runRestart(const Flags& flags) {
  // Restart stops the daemon without asking it to disconnect first.
  daemon::stopDaemon();
  if (auto status = daemon::EnsureDaemonRunning(); !status) fail(status.error());
  if (flags.jsonOutput) return emit(json::Value{{"status", "running"}});
  std::cout << "kovrad restarted.\n";
}

}  // namespace

void daemonCmd(CLI::App& root, Flags& flags) {
  CLI::App* daemon = addGroup(root, "daemon", "Manage kovrad");
  // start takes no flags, so it always prints text, even with --json.
  addLeaf(*daemon, "start", "Start background daemon", flags)->callback(runStart);
  addLeaf(*daemon, "stop", "Stop daemon (disconnect first)", flags)->callback([&flags] {
    runStop(flags);
  });
  addLeaf(*daemon, "restart", "Restart daemon (use after upgrading kovra/kovrad)", flags)
      ->callback([&flags] { runRestart(flags); });
}

}  // namespace kovra::cli
