/*
 * Implements `kovra disconnect`: makes sure the daemon runs, sends disconnect, and prints the
 * daemon's result with --json or "Disconnected." otherwise; a failed call exits through fail.
 */
#include <iostream>

#include "commands.h"
#include "daemonrpc/rpc.h"
#include "output.h"
#include "paths/paths.h"

namespace kovra::cli {
namespace {

void runDisconnect(const Flags& flags) {
  mustDaemon();
  auto result = daemonrpc::Call(paths::DaemonSocketPath(), "disconnect");
  if (!result) fail(result.error());
  if (flags.jsonOutput) return emit(*result);
  std::cout << "Disconnected.\n";
}

}  // namespace

void disconnectCmd(CLI::App& root, Flags& flags) {
  addLeaf(root, "disconnect", "Disconnect VPN", flags)->callback([&flags] {
    runDisconnect(flags);
  });
}

}  // namespace kovra::cli
