#include "openvpn/profile.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace kovra::openvpn {
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view TrimSpace(std::string_view text) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

bool DropLine(std::string_view line) {
  std::string lowered = Lower(line);
  std::string_view test = TrimSpace(lowered);
  return test.starts_with("management") || test.starts_with("status ");
}

}  // namespace

std::string SanitizeProfile(std::string_view profile) {
  std::string out;
  bool first = true;
  size_t start = 0;
  while (true) {
    size_t end = profile.find('\n', start);
    std::string_view line =
        profile.substr(start, end == std::string_view::npos ? end : end - start);
    if (!DropLine(line)) {
      if (!first) out += '\n';
      out += line;
      first = false;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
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
