// kovra: the command-line client. The whole command tree is registered here.
#include <iostream>

#include "commands.h"
#include "output.h"
#include "paths/paths.h"

namespace kovra::cli {

CLI::App* addLeaf(CLI::App& parent, const std::string& name, const std::string& short_text,
                  Flags& flags) {
  CLI::App* cmd = parent.add_subcommand(name, short_text);
  cmd->add_option("args", flags.ignored)->group("");
  return cmd;
}

CLI::App* addGroup(CLI::App& parent, const std::string& name, const std::string& short_text) {
  CLI::App* cmd = parent.add_subcommand(name, short_text);
  cmd->require_subcommand(0, 1);
  cmd->callback([cmd] {
    if (cmd->get_subcommands().empty()) std::cout << helpText(*cmd);
  });
  return cmd;
}

namespace {

// Subcommands do not list the root's flags; say that --json works there too.
void setGlobalFlagsFooter(CLI::App& cmd) {
  for (CLI::App* sub : cmd.get_subcommands(std::function<bool(CLI::App*)>{})) {
    sub->footer("Global Flags:\n  --json                      JSON output");
    setGlobalFlagsFooter(*sub);
  }
}

void buildTree(CLI::App& root, Flags& flags) {
  // Set before any subcommand exists so that all of them inherit it: a flag
  // a command does not know goes up to its parent, which is how --json works
  // after the command words.
  root.fallthrough();
  root.require_subcommand(0, 1);
  root.add_flag("--json", flags.jsonOutput, "JSON output");
  loginCmd(root, flags);
  logoutCmd(root, flags);
  whoamiCmd(root, flags);
  countriesCmd(root, flags);
  connectCmd(root, flags);
  disconnectCmd(root, flags);
  statusCmd(root, flags);
  logsCmd(root, flags);
  daemonCmd(root, flags);
  helpCmd(root, flags);
  completionCmd(root, flags);
  root.set_version_flag("--version", std::string("kovra version ") + kVersion, "version for kovra");
  root.footer("Aliases:\n  kovra, kovravpn");
  setGlobalFlagsFooter(root);
}

}  // namespace
}  // namespace kovra::cli

int main(int argc, char** argv) {
  using namespace kovra::cli;
  if (auto dirs = kovra::paths::EnsureDirs(); !dirs) fail(dirs.error());
  Flags flags;
  CLI::App root("KovraVPN CLI for Linux", "kovra");
  buildTree(root, flags);
  try {
    root.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return root.exit(e, std::cout, std::cerr) == 0 ? 0 : 1;
  }
  if (root.get_subcommands().empty()) std::cout << helpText(root);
  return 0;
}
