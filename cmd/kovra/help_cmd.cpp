/*
 * Builds help text that shows the full command path in its usage line, and implements `kovra help
 * [command...]`, which resolves the topic one word at a time from the root.
 */
#include <iostream>

#include "commands.h"
#include "output.h"

namespace kovra::cli {

std::string helpText(const CLI::App& cmd) {
  std::string path = cmd.get_name();
  // Prepends each parent's name: "start" under "daemon" under "kovra" becomes "kovra daemon
  // start".
  for (const CLI::App* up = cmd.get_parent(); up; up = up->get_parent()) {
    path = up->get_name() + " " + path;
  }
  return cmd.get_formatter()->make_help(&cmd, path, CLI::AppFormatMode::Normal);
}

namespace {

void runHelp(CLI::App& root, const std::vector<std::string>& topic) {
  CLI::App* target = &root;
  for (const std::string& word : topic) {
    auto found = target->get_subcommands([&word](CLI::App* sub) { return sub->check_name(word); });
    // The first word that matches no subcommand ends the program; when several match, the first is
    // taken.
    if (found.empty()) fail("unknown help topic \"" + word + "\"");
    target = found.front();
  }
  std::cout << helpText(*target);
}

}  // namespace

void helpCmd(CLI::App& root, Flags& flags) {
  CLI::App* cmd = root.add_subcommand("help", "Help about any command");
  cmd->add_option("command", flags.helpTopic, "The command to show help for");
  cmd->callback([&root, &flags] { runHelp(root, flags.helpTopic); });
}

}  // namespace kovra::cli
