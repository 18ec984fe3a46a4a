#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

/// The `kovra` command tree: one constructor per command group, each adding
/// its command (with flags and handler) under the root.
namespace kovra::cli {

/// Flag values; they live as long as the process so the parser can fill
/// them and the handler read them.
struct Flags {
  bool jsonOutput = false;
  std::string deviceName;
  std::string country;
  std::string countryCode;
  int number = 0;
  bool background = false;
  std::vector<std::string> ignored;  // positional words, which no command uses
  std::vector<std::string> helpTopic;
};

inline constexpr const char* kVersion = "0.1.0";

/// Adds a command that runs a handler; extra positional words are accepted
/// and ignored.
CLI::App* addLeaf(CLI::App& parent, const std::string& name, const std::string& short_text,
                  Flags& flags);
/// Adds a command that only groups others; alone it prints its help.
CLI::App* addGroup(CLI::App& parent, const std::string& name, const std::string& short_text);

/// The help of `cmd` with its full command path in the usage line.
std::string helpText(const CLI::App& cmd);

void loginCmd(CLI::App& root, Flags& flags);
void logoutCmd(CLI::App& root, Flags& flags);
void whoamiCmd(CLI::App& root, Flags& flags);
void countriesCmd(CLI::App& root, Flags& flags);
void connectCmd(CLI::App& root, Flags& flags);
void disconnectCmd(CLI::App& root, Flags& flags);
void statusCmd(CLI::App& root, Flags& flags);
void logsCmd(CLI::App& root, Flags& flags);
void daemonCmd(CLI::App& root, Flags& flags);
/// `help [command...]` and `completion bash|zsh|fish`, both generated from
/// the tree as it stands when they run.
void helpCmd(CLI::App& root, Flags& flags);
void completionCmd(CLI::App& root, Flags& flags);

}  // namespace kovra::cli
