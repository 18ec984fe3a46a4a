#include "commands.h"
#include "output.h"

namespace kovra::cli {

void countriesCmd(CLI::App& root, Flags& flags) {
  addLeaf(root, "countries", "List countries (numbered, for non-interactive use)", flags)
      ->callback([] { fail("kovra countries is not available yet in this build"); });
}

}  // namespace kovra::cli
