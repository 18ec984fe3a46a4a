// The wrapper's argument check: run as root for any member of its group,
// so every list it accepts must be exactly the one kovrad builds, with
// absolute clean paths. Arguments are the input split at NUL bytes.
#include <cstdint>
#include <string>
#include <vector>

#include "support/fuzz_input.h"
#include "wrapper.h"

namespace {

using kovra::testing::PropertyBroken;
namespace wrapper = kovra::wrapper;

// "/" is the only path allowed a trailing slash. Appending "/" makes a final "." or ".." match
// too: "/a/.." becomes "/a/../", which contains "/../".
bool CleanAbsolute(const std::string& path) {
  if (path == "/") return true;
  if (path.empty() || path.front() != '/') return false;
  if (path.size() > 1 && path.back() == '/') return false;
  std::string padded = path + "/";
  return padded.find("//") == std::string::npos && padded.find("/./") == std::string::npos &&
         padded.find("/../") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  size_t start = 0;
  // "<=" turns every NUL into one more argument: "a\0" gives "a" and "", and empty input gives one
  // empty argument.
  while (start <= input.size()) {
    size_t end = std::min(input.find('\0', start), input.size());
    args.push_back(input.substr(start, end - start));
    start = end + 1;
  }
  auto request = wrapper::ParseArguments(args);
  // Only lists the parser accepts are checked; a refusal proves nothing.
  if (!request) return 0;
  switch (request->mode) {
    case wrapper::Mode::kVersion:
      // --version is accepted only as the sole argument.
      if (args != std::vector<std::string>{"--version"}) PropertyBroken("loose --version");
      break;
    case wrapper::Mode::kCatLog:
      if (!CleanAbsolute(request->cat_log)) PropertyBroken("--cat-log path not clean");
      break;
    case wrapper::Mode::kRun: {
      const auto& p = request->paths;
      for (const std::string* path : {&p.config, &p.log, &p.status, &p.management_password}) {
        if (!CleanAbsolute(*path)) PropertyBroken("a run path not clean");
      }
      // The auth path is optional; empty stands for absent.
      if (!p.auth.empty() && !CleanAbsolute(p.auth)) PropertyBroken("auth path not clean");
      if (request->management_port < 1 || request->management_port > 65535) {
        PropertyBroken("management port out of range");
      }
      // Rebuilding from the parsed paths and port must give back exactly the input list.
      if (kovra::openvpn::openvpnArguments(p, request->management_port) != args) {
        PropertyBroken("accepted a list kovrad would not build");
      }
      break;
    }
  }
  return 0;
}
