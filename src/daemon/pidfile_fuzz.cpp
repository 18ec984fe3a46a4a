// The daemon's pid file as the client reads it: whatever a crash, a full
// disk or a reused runtime directory left there.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "daemon/lifecycle.h"
#include "paths/paths.h"
#include "support/fuzz_input.h"

namespace {

// A runtime directory of our own for the whole run, removed at exit.
const std::string& RuntimeDir() {
  static const std::string dir = [] {
    char pattern[] = "/tmp/kovra-pidfile-fuzz-XXXXXX";
    std::string made = mkdtemp(pattern);
    setenv("XDG_RUNTIME_DIR", made.c_str(), 1);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(getenv("XDG_RUNTIME_DIR"), ignored);
    });
    if (!kovra::paths::EnsureDirs()) std::abort();
    return made;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)RuntimeDir();
  std::string input(reinterpret_cast<const char*>(data), size);
  std::ofstream(kovra::paths::DaemonPIDPath(), std::ios::binary | std::ios::trunc) << input;
  auto pid = kovra::daemon::readDaemonPID();
  if (!pid) return 0;
  // A number was read only when its digits are in the file.
  std::string digits = std::to_string(*pid < 0 ? -static_cast<int64_t>(*pid) : *pid);
  if (input.find(digits) == std::string::npos) {
    kovra::testing::PropertyBroken("a pid that the file does not hold");
  }
  return 0;
}
