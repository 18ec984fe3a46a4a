#include "openvpn/profile.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include "openvpn/text.h"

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

// The line as OpenVPN reads it: a C string, so it ends at the first NUL.
std::string_view AsRead(std::string_view line) { return line.substr(0, line.find('\0')); }

// Splits a line into parameters the way OpenVPN does: a parameter may be
// quoted with " or ' (ending at the closing quote), and outside single
// quotes a backslash takes the next byte literally. So `"up"x` and `u\p`
// both name "up" for OpenVPN, and must for us.
std::vector<std::string> Tokens(std::string_view line) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    while (pos < line.size() && IsSpace(line[pos])) ++pos;
    if (pos == line.size()) break;
    std::string token;
    char quote = 0;
    if (line[pos] == '"' || line[pos] == '\'') quote = line[pos++];
    while (pos < line.size()) {
      char c = line[pos];
      if (quote ? c == quote : IsSpace(c)) {
        if (quote) ++pos;
        break;
      }
      if (c == '\\' && quote != '\'' && pos + 1 < line.size()) ++pos;
      token += line[pos++];
    }
    out.push_back(std::move(token));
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
  // The daemon's own directives, however they are quoted or spaced.
  if (name.starts_with("management") || (name == "status" && tokens.size() >= 2)) return true;
  if (OneOf(kRunsCode, name) || OneOf(kChoosesFile, name)) return true;
  if (OneOf(kFileUnlessInline, name)) return tokens.size() >= 2 && tokens[1] != "[inline]";
  return ProxyAuthFile(name, tokens);
}

// Follows <tag> ... </tag> blocks: their lines are data, not directives.
// <connection> blocks hold directives and are looked into. OpenVPN ends a
// block at the first line that begins with its closing tag, whatever
// follows on that line and whatever blocks it holds; ending ours there too
// (and regardless of case) means we never take for data a line that OpenVPN
// reads as a directive.
class InlineBlocks {
 public:
  // Whether `line` (lower-cased, as read) is data inside a block.
  bool Data(std::string_view line) {
    std::string_view start = TrimLeft(line);
    if (in_connection_ && start.starts_with("</connection>")) {
      in_connection_ = false;
      tag_.clear();
      return true;
    }
    if (!tag_.empty()) {
      if (start.starts_with("</" + tag_ + ">")) tag_.clear();
      return true;
    }
    // A block opens with a line of one parameter "<tag>", as OpenVPN reads it.
    std::vector<std::string> tokens = Tokens(line);
    if (tokens.size() == 1 && tokens[0].size() > 2 && tokens[0].front() == '<' &&
        tokens[0].back() == '>' && tokens[0][1] != '/') {
      std::string tag = tokens[0].substr(1, tokens[0].size() - 2);
      if (tag == "connection") {
        in_connection_ = true;
      } else {
        tag_ = tag;
      }
      return true;
    }
    return TrimSpace(line).starts_with("</");
  }

 private:
  static std::string_view TrimLeft(std::string_view text) {
    while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
    return text;
  }

  std::string tag_;
  bool in_connection_ = false;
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
  std::string lowered = Lower(AsRead(line));
  std::string_view test = TrimSpace(lowered);
  if (DaemonOwned(test)) return true;
  if (blocks.Data(lowered) || Comment(test)) return false;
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
