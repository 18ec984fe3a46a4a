#pragma once

#include <string>

#include "core/error.h"

/// The account operations of login, logout and whoami. They need the HTTPS
/// client and the crypto library, so they live in a module of their own
/// (kovra-account.so) that only those commands load: every other command
/// starts without loading libcurl or OpenSSL.
namespace kovra::cli {

struct Identity {
  bool loggedIn = false;
  std::string email;
};

struct AccountOps {
  /// Device login; prints its prompts; returns the name to show.
  Result<std::string> (*login)(const std::string& device_name);
  /// Forgets the login locally.
  Status (*logout)();
  Result<Identity> (*whoami)();
};

/// The module's one exported symbol, returning its operations.
inline constexpr const char* kAccountOpsSymbol = "kovra_account_ops";
using AccountOpsEntry = const AccountOps* (*)();

}  // namespace kovra::cli
