#include "commands.h"
#include "output.h"

namespace kovra::cli {

void connectCmd(CLI::App& root, Flags& flags) {
  CLI::App* cmd =
      addLeaf(root, "connect", "Connect to VPN (interactive country picker by default)", flags);
  cmd->add_option("--country", flags.country, "Country name (fuzzy match)");
  cmd->add_option("--country-code", flags.countryCode, "Country short code (e.g. DE, UK)");
  cmd->add_option("--number", flags.number, "Row number from kovra countries");
  cmd->add_flag("--background", flags.background,
                "Return immediately without waiting for connection");
  cmd->callback([] { fail("kovra connect is not available yet in this build"); });
}

}  // namespace kovra::cli
