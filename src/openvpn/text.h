/*
 * Inline text helpers for the OpenVPN parsing code, working byte by byte.
 */
#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

// Small text helpers shared by the profile, log and management code.
namespace kovra::openvpn {

// The cast keeps negative char values away from std::isspace, which is undefined for them.
inline bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Returns a view into the same buffer, so it must not outlive text's storage.
inline std::string_view TrimSpace(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

inline std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace kovra::openvpn
