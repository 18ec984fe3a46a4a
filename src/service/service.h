#pragma once

#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "api/client.h"
#include "core/error.h"
#include "core/json.h"
#include "country/country.h"
#include "store/store.h"

/// The one door of both programs to the service and the credential store:
/// device login, logout and whoami for `kovra`; the session, the country list
/// and the connect preparation for `kovrad`. It keeps no state of its own.
namespace kovra::service {

inline constexpr char kPlatform[] = "linux";
inline constexpr char kVersion[] = "0.1.0";

/// The country a connect is heading for; also the RPC result of "connect".
struct ConnectResult {
  std::string Country;
  std::string CountryCode;
  std::string State;  // always "connecting"
};
/// {"country", "country_code", "state"} in that order.
json::Record ToJSON(const ConnectResult& result);

/// A connect ready to start: where it goes and the profile to run.
struct PreparedConnect {
  ConnectResult Result;
  std::string ProfilePath;
};

class VPNService {
 public:
  /// `out` receives the login prompts.
  explicit VPNService(api::Client client, std::ostream& out = std::cout)
      : API(std::move(client)), out_(out) {}
  VPNService(const VPNService&) = delete;
  VPNService& operator=(const VPNService&) = delete;

  /// Device login: shows the approval link and code, waits for approval,
  /// exchanges a first VPN session and stores everything. Returns the name
  /// to show ("Logged in as ..."). An empty `device_name` means the host name.
  Result<std::string> LoginDevice(const std::string& device_name);
  /// Stores a fresh login with its first session; nothing is saved when the
  /// session exchange fails.
  Result<std::string> persistLogin(const api::LoginData& login, const std::string& device_name);
  /// Forgets the login locally; always succeeds.
  Status Logout();
  /// The stored credentials; logged in when HasSanctum().
  Result<store::Credentials> Whoami();

  /// The stored credentials with a VPN session valid for more than two
  /// minutes, exchanging and saving a new one first when needed.
  Result<store::Credentials> EnsureSession();
  /// The public catalogue as numbered countries; `active_code` marks the
  /// connected one.
  Result<std::vector<country::Row>> ListCountries(const std::string& active_code);
  /// Picks the country (by number, else code, else name), downloads its best
  /// server's profile and writes it, with an auth file when the profile asks
  /// for a user name and password.
  Result<PreparedConnect> ConnectCountry(const std::string& country_name,
                                         const std::string& country_code, int64_t number,
                                         const std::string& active_code);

  api::Client API;
  store::Store Store;

 private:
  Result<std::string> fetchProfile(const std::string& server_id, const std::string& token);

  std::ostream& out_;
};

/// A service for the configured API and this user's store.
std::unique_ptr<VPNService> NewVPNService(std::ostream& out = std::cout);

}  // namespace kovra::service
