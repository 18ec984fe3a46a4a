#pragma once

#include <optional>
#include <string>
#include <string_view>

/// Downloaded OpenVPN profiles: cleaning and authentication classification.
namespace kovra::openvpn {

/// The profile without the directives that the daemon sets itself
/// (management*, status <file>) and without every directive that would make
/// OpenVPN, which may run as root, start a program, load code, or read or
/// write a file that the profile names. Kept lines are unchanged byte for byte.
std::string SanitizeProfile(std::string_view profile);

/// The first line (trimmed) that `SanitizeProfile` would drop, if any. The
/// privileged wrapper refuses profiles that carry one.
std::optional<std::string> FirstDroppedLine(std::string_view profile);

/// "inline_auth_user_pass", "auth_user_pass_requires_client_password",
/// "cert_or_key_auth" or "unknown".
std::string AuthMode(std::string_view profile);

/// Whether the profile needs a user name and password file from the client.
bool NeedsAuthFile(std::string_view profile);

}  // namespace kovra::openvpn
