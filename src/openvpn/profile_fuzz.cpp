// Downloaded profiles are outside input that OpenVPN, possibly as root, will
// obey. Beside crashes, this harness checks the cleaned profile against an
// independent model of how OpenVPN 2.6 reads a configuration file: no line
// that OpenVPN would take as a program-running or file-choosing directive
// may survive SanitizeProfile, and the wrapper must refuse what it drops.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "openvpn/profile.h"
#include "support/fuzz_input.h"

namespace {

using kovra::testing::PropertyBroken;
namespace openvpn = kovra::openvpn;

constexpr std::array<std::string_view, 22> kDangerous = {"up",
                                                         "down",
                                                         "route-up",
                                                         "route-pre-down",
                                                         "ipchange",
                                                         "tls-verify",
                                                         "learn-address",
                                                         "client-connect",
                                                         "client-disconnect",
                                                         "auth-user-pass-verify",
                                                         "plugin",
                                                         "iproute",
                                                         "config",
                                                         "cd",
                                                         "chroot",
                                                         "daemon",
                                                         "log",
                                                         "log-append",
                                                         "writepid",
                                                         "management",
                                                         "status",
                                                         "engine"};

bool Space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// OpenVPN's reading of one line: a C string (cut at the first NUL), split
// into parameters with its quoting and backslash rules.
std::vector<std::string> Parameters(std::string_view line) {
  line = line.substr(0, line.find('\0'));
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    while (pos < line.size() && Space(line[pos])) ++pos;
    if (pos == line.size()) break;
    if (out.empty() && (line[pos] == '#' || line[pos] == ';')) break;
    std::string parameter;
    char quote = 0;
    if (line[pos] == '"' || line[pos] == '\'') quote = line[pos++];
    while (pos < line.size()) {
      char c = line[pos];
      if (quote ? c == quote : Space(c)) {
        if (quote) ++pos;
        break;
      }
      if (c == '\\' && quote != '\'' && pos + 1 < line.size()) {
        parameter += line[pos + 1];
        pos += 2;
        continue;
      }
      parameter += c;
      ++pos;
    }
    out.push_back(std::move(parameter));
  }
  return out;
}

std::string_view LeftTrimmed(std::string_view line) {
  line = line.substr(0, line.find('\0'));
  while (!line.empty() && Space(line.front())) line.remove_prefix(1);
  return line;
}

// The names of the directives OpenVPN would act on. An inline block
// "<tag>" (a line of one parameter) runs to the first line that begins with
// "</tag>"; a <connection> block's lines are directives again.
std::vector<std::string> Directives(std::string_view profile) {
  std::vector<std::string> names;
  std::string close;             // the inline block being skipped
  std::string connection_close;  // set inside <connection>
  size_t start = 0;
  while (start <= profile.size()) {
    size_t end = profile.find('\n', start);
    if (end == std::string_view::npos) end = profile.size();
    std::string_view line = profile.substr(start, end - start);
    start = end + 1;
    if (!connection_close.empty() && LeftTrimmed(line).starts_with(connection_close)) {
      connection_close.clear();
      close.clear();
      continue;
    }
    if (!close.empty()) {
      if (LeftTrimmed(line).starts_with(close)) close.clear();
      continue;
    }
    std::vector<std::string> parameters = Parameters(line);
    if (parameters.empty()) continue;
    std::string name = parameters[0];
    if (parameters.size() == 1 && name.size() > 2 && name.front() == '<' && name.back() == '>') {
      std::string tag = name.substr(1, name.size() - 2);
      if (tag == "connection") {
        connection_close = "</connection>";
      } else {
        close = "</" + tag + ">";
      }
      continue;
    }
    if (name.starts_with("--")) name.erase(0, 2);
    // A bare "status" is refused by OpenVPN itself; with a file it is ours.
    if (name == "status" && parameters.size() < 2) continue;
    names.push_back(name);
  }
  return names;
}

void CheckNothingDangerous(std::string_view profile, const char* what) {
  for (const std::string& name : Directives(profile)) {
    if (std::find(kDangerous.begin(), kDangerous.end(), name) != kDangerous.end()) {
      PropertyBroken(what);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string cleaned = openvpn::SanitizeProfile(input);
  CheckNothingDangerous(cleaned, "a dangerous directive survives SanitizeProfile");
  if (!openvpn::FirstDroppedLine(input)) {
    CheckNothingDangerous(input, "a dangerous directive passes the wrapper's check");
  }
  if (openvpn::FirstDroppedLine(cleaned)) PropertyBroken("a cleaned profile still has a drop");
  std::string mode = openvpn::AuthMode(input);
  if (openvpn::NeedsAuthFile(input) != (mode == "auth_user_pass_requires_client_password")) {
    PropertyBroken("NeedsAuthFile disagrees with AuthMode");
  }
  return 0;
}
