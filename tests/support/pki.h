#pragma once

#include <string>

/// Throwaway certificates for tests that run a real OpenVPN.
namespace kovra::testing {

struct Pki {
  std::string ca, server_cert, server_key, client_cert, client_key;
};

/// Generates a CA and one server and one client certificate with `openssl`
/// in `dir`; an empty `ca` on failure.
Pki MakePki(const std::string& dir);

/// A client profile with inline certificates.
std::string ClientProfile(const Pki& pki, const std::string& remote, int port);

}  // namespace kovra::testing
