#include <fcntl.h>
#include <unistd.h>

#include <iostream>

#include "commands.h"
#include "core/fd.h"
#include "output.h"
#include "paths/paths.h"

namespace kovra::cli {
namespace {

// The log as it is, in any output mode; the daemon is not involved.
void runLogs() {
  std::string path = paths::Join({paths::ProfilesDir(), "openvpn.log"});
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  char buf[65536];
  ssize_t n = fd ? 0 : -1;
  while (fd && (n = read(fd.get(), buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  if (n < 0) fail("no OpenVPN log at " + path + " (connect first)");
  std::cout.write(text.data(), static_cast<std::streamsize>(text.size())) << std::flush;
}

}  // namespace

void logsCmd(CLI::App& root, Flags& flags) {
  addLeaf(root, "logs", "Show recent OpenVPN log output", flags)->callback(runLogs);
}

}  // namespace kovra::cli
