/*
 * Implements `kovra status`: makes sure the daemon runs, asks it for its status and prints the
 * result as JSON or as Status and Country lines, adding the error for a disconnected state.
 */
#include <iostream>

#include "commands.h"
#include "daemonrpc/rpc.h"
#include "output.h"
#include "paths/paths.h"
#include "tui/text.h"

namespace kovra::cli {
namespace {

std::string statusText(const json::Value& result) {
  // A result that is not an object is printed in compact JSON on one line.
  if (!result.is_object()) return json::Compact(result) + "\n";
  std::string state = textField(result, "state");
  std::string country = tui::Printable(textField(result, "country"));
  if (state == "connected" || state == "connecting") {
    return "Status: " + state + "\nCountry: " + country + "\n";
  }
  // Any state other than connected or connecting, an absent one included, is shown as
  // disconnected.
  std::string text = "Status: disconnected\n";
  if (std::string error = textField(result, "error"); !error.empty()) {
    text += "Error: " + tui::Printable(error) + "\n";
  }
  return text;
}

void runStatus(const Flags& flags) {
  mustDaemon();
  auto result = daemonrpc::Call(paths::DaemonSocketPath(), "status");
  if (!result) fail(result.error());
  if (flags.jsonOutput) return emit(*result);
  std::cout << statusText(*result);
}

}  // namespace

void statusCmd(CLI::App& root, Flags& flags) {
  addLeaf(root, "status", "Show VPN connection status", flags)->callback([&flags] {
    runStatus(flags);
  });
}

}  // namespace kovra::cli
