#include "openvpn/profile.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

namespace kovra::openvpn {
namespace {

// Directives that start a program or load code into OpenVPN.
constexpr std::array<std::string_view, 17> kRunsCode = {"up",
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
                                                        "dns-updown",
                                                        "tls-crypt-v2-verify",
                                                        "engine",
                                                        "providers",
                                                        "pkcs11-providers"};

// Directives whose every use reads, writes or moves to a place of the
// profile's choosing (or detaches OpenVPN from its supervisor).
constexpr std::array<std::string_view, 16> kChoosesFile = {"config",
                                                           "cd",
                                                           "chroot",
                                                           "daemon",
                                                           "log",
                                                           "log-append",
                                                           "writepid",
                                                           "tmp-dir",
                                                           "ifconfig-pool-persist",
                                                           "replay-persist",
                                                           "client-config-dir",
                                                           "genkey",
                                                           "dev-node",
                                                           "capath",
                                                           "tls-export-cert",
                                                           "syslog"};

// Directives that read a file named by their first argument unless the
// content is inline ("[inline]" or a <tag> block with no argument).
constexpr std::array<std::string_view, 14> kFileUnlessInline = {
    "ca",           "cert",
    "key",          "dh",
    "extra-certs",  "pkcs12",
    "tls-auth",     "tls-crypt",
    "tls-crypt-v2", "secret",
    "crl-verify",   "auth-user-pass",
    "askpass",      "http-proxy-user-pass"};

template <size_t N>
bool OneOf(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::vector<std::string> Tokens(std::string_view line) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && IsSpace(line[pos])) ++pos;
    size_t start = pos;
    while (pos < line.size() && !IsSpace(line[pos])) ++pos;
    if (pos > start) {
      std::string token(line.substr(start, pos - start));
      if (token.size() >= 2 && (token.front() == '"' || token.front() == '\'') &&
          token.back() == token.front()) {
        token = token.substr(1, token.size() - 2);
      }
      out.push_back(std::move(token));
    }
  }
  return out;
}

// The management family and "status <file>" are set by the daemon itself.
bool DaemonOwned(std::string_view test) {
  return test.starts_with("management") || test.starts_with("status ");
}

bool ProxyAuthFile(std::string_view name, const std::vector<std::string>& tokens) {
  if (name == "socks-proxy") return tokens.size() >= 4;
  if (name != "http-proxy" || tokens.size() < 4) return false;
  return tokens[3] != "auto" && tokens[3] != "auto-nct";
}

bool Unsafe(std::string_view test) {
  std::vector<std::string> tokens = Tokens(test);
  if (tokens.empty()) return false;
  std::string_view name = tokens[0];
  if (name.starts_with("--")) name.remove_prefix(2);
  if (OneOf(kRunsCode, name) || OneOf(kChoosesFile, name)) return true;
  if (OneOf(kFileUnlessInline, name)) return tokens.size() >= 2 && tokens[1] != "[inline]";
  return ProxyAuthFile(name, tokens);
}

// Follows <tag> ... </tag> blocks: their lines are data, not directives.
// <connection> blocks hold directives and are looked into.
class InlineBlocks {
 public:
  // Whether `test` (lower-cased, trimmed) is data inside a block.
  bool Data(std::string_view test) {
    if (!tag_.empty()) {
      if (test == "</" + tag_ + ">") tag_.clear();
      return true;
    }
    if (test.size() > 2 && test.front() == '<' && test.back() == '>' && test[1] != '/') {
      std::string tag(test.substr(1, test.size() - 2));
      if (tag != "connection") tag_ = tag;
      return true;
    }
    return test.starts_with("</");
  }

 private:
  std::string tag_;
};

bool Comment(std::string_view test) { return test.starts_with("#") || test.starts_with(";"); }

template <class Visit>
void ForEachLine(std::string_view profile, Visit visit) {
  size_t start = 0;
  while (true) {
    size_t end = profile.find('\n', start);
    visit(profile.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

bool DropLine(std::string_view line, InlineBlocks& blocks) {
  std::string lowered = Lower(line);
  std::string_view test = TrimSpace(lowered);
  if (DaemonOwned(test)) return true;
  if (blocks.Data(test) || Comment(test)) return false;
  return Unsafe(test);
}

}  // namespace

std::string SanitizeProfile(std::string_view profile) {
  std::string out;
  bool first = true;
  InlineBlocks blocks;
  ForEachLine(profile, [&](std::string_view line) {
    if (DropLine(line, blocks)) return;
    if (!first) out += '\n';
    out += line;
    first = false;
  });
  return out;
}

std::optional<std::string> FirstDroppedLine(std::string_view profile) {
  std::optional<std::string> found;
  InlineBlocks blocks;
  ForEachLine(profile, [&](std::string_view line) {
    if (!found && DropLine(line, blocks)) found = std::string(TrimSpace(line));
  });
  return found;
}

std::string AuthMode(std::string_view profile) {
  std::string text = Lower(profile);
  bool user_pass = text.find("auth-user-pass") != std::string::npos;
  if (user_pass && (text.find("[[inline]]") != std::string::npos ||
                    text.find("<auth-user-pass>") != std::string::npos)) {
    return "inline_auth_user_pass";
  }
  if (user_pass) return "auth_user_pass_requires_client_password";
  if (text.find("<cert>") != std::string::npos || text.find("<key>") != std::string::npos) {
    return "cert_or_key_auth";
  }
  return "unknown";
}

bool NeedsAuthFile(std::string_view profile) {
  return AuthMode(profile) == "auth_user_pass_requires_client_password";
}

}  // namespace kovra::openvpn
