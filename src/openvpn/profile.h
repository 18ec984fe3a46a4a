#pragma once

#include <string>
#include <string_view>

/// Downloaded OpenVPN profiles: cleaning and authentication classification.
namespace kovra::openvpn {

/// The profile without the directives that the daemon sets itself.
std::string SanitizeProfile(std::string_view profile);

/// "inline_auth_user_pass", "auth_user_pass_requires_client_password",
/// "cert_or_key_auth" or "unknown".
std::string AuthMode(std::string_view profile);

/// Whether the profile needs a user name and password file from the client.
bool NeedsAuthFile(std::string_view profile);

}  // namespace kovra::openvpn
