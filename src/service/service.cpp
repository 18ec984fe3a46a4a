/*
 * Runs the login and connect flows over an api::Client and a store::Store, writing login prompts
 * to the given stream. LoginDevice prints the approval prompts, waits for the device token, then
 * hands off to persistLogin, which exchanges the first VPN session before anything is saved.
 * ConnectCountry first makes sure a usable session exists, then picks a country row, downloads
 * that server's profile (retrying once when it is refused as expired), and writes the profile plus
 * an optional auth file under the profiles directory.
 */
#include "service/service.h"

#include <unistd.h>

#include <climits>

#include "core/file.h"
#include "openvpn/profile.h"
#include "paths/paths.h"

namespace kovra::service {
namespace {

// Profiles and auth files are written readable and writable by the owner only.
constexpr mode_t kSecretMode = 0600;

// Returns "" when gethostname fails. The zero-filled extra byte keeps the name terminated even
// when it is cut at the buffer size.
std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

// The file stem of a country's profile: its code, with no path separators.
std::string ProfileStem(const std::string& country_code) {
  // Only '/' is replaced; for example "a/b" becomes "a_b", and every other character is kept.
  std::string stem = country_code;
  for (char& c : stem) {
    if (c == '/') c = '_';
  }
  return stem;
}

}  // namespace

json::Record ToJSON(const ConnectResult& result) {
  json::Record out;
  out["country"] = result.Country;
  out["country_code"] = result.CountryCode;
  out["state"] = result.State;
  return out;
}

std::unique_ptr<VPNService> NewVPNService(std::ostream& out) {
  return std::make_unique<VPNService>(api::New(), out);
}

Result<std::string> VPNService::LoginDevice(const std::string& device_name) {
  std::string name = device_name.empty() ? HostName() : device_name;
  auto start = API.StartDeviceAuth(name);
  // A start failure returns before anything is printed, so no prompts appear without a code.
  if (!start) return Fail(start.error());
  // The flush makes the link and code visible before the blocking wait below.
  out_ << "Open this URL on any device to authorize:\n"
       << "  " << start->VerificationURIComplete << "\n"
       << "Or enter code: " << start->UserCode << "\n\n"
       << "Waiting for authorization…\n"
       << std::flush;
  // The poll interval and the overall time limit both come from the start answer.
  auto login = API.WaitForDeviceToken(start->DeviceCode, start->Interval, start->ExpiresIn);
  if (!login) return Fail(login.error());
  return persistLogin(*login, name);
}

Result<std::string> VPNService::persistLogin(const api::LoginData& login,
                                             const std::string& device_name) {
  // An unreadable record is replaced whole below, so a failed Load is no
  // reason to refuse a login.
  store::Credentials creds = Store.Load().value_or(store::Credentials{});
  // These fields reach disk only if the exchange and Save below both succeed.
  creds.SanctumToken = login.Token;
  creds.SanctumEmail = login.User.Email;
  creds.DeviceName = device_name;
  // The exchange runs before Save, so a refused session leaves the existing file exactly as it
  // was.
  auto session = API.ExchangeVPNSession(login.Token, kPlatform, kVersion);
  if (!session) return Fail(session.error());
  creds.ConfigToken = session->ConfigToken;
  creds.ConfigTokenExpiresAt = session->ConfigExpiry(Timestamp::Now());
  creds.AccountID = session->AccountID;
  creds.ProfileID = session->ProfileID;
  creds.VPNUsername = session->Username;
  if (auto saved = Store.Save(creds); !saved) return Fail(saved.error());
  // An empty email is shown as "account".
  return login.User.Email.empty() ? "account" : login.User.Email;
}

// Store.Clear deletes only the credential file; the key file stays.
Status VPNService::Logout() { return Store.Clear(); }

Result<store::Credentials> VPNService::Whoami() { return Store.Load(); }

// Loads the record, requires a login token, and returns it unchanged while ConfigTokenValid holds.
// Otherwise it exchanges a new session with the stored login token and saves the result. Unlike
// persistLogin, only the token, its expiry and the username are refreshed; the account and profile
// IDs are kept.
Result<store::Credentials> VPNService::EnsureSession() {
  auto creds = Store.Load();
  if (!creds) return Fail(creds.error());
  if (!creds->HasSanctum()) return Fail("not logged in — run: kovra login");
  if (creds->ConfigTokenValid(Timestamp::Now())) return creds;
  auto session = API.ExchangeVPNSession(creds->SanctumToken, kPlatform, kVersion);
  if (!session) return Fail(session.error());
  creds->ConfigToken = session->ConfigToken;
  creds->ConfigTokenExpiresAt = session->ConfigExpiry(Timestamp::Now());
  creds->VPNUsername = session->Username;
  if (auto saved = Store.Save(*creds); !saved) return Fail(saved.error());
  return creds;
}

Result<std::vector<country::Row>> VPNService::ListCountries(const std::string& active_code) {
  auto servers = API.ListServers();
  if (!servers) return Fail(servers.error());
  return country::Aggregate(*servers, active_code);
}

Result<std::string> VPNService::fetchProfile(const std::string& server_id,
                                             const std::string& token) {
  auto profile = API.FetchServerConfig(server_id, token);
  // Success, and any error whose message lacks "expired", go straight back to the caller. There is
  // at most one retry.
  if (profile || profile.error().message().find("expired") == std::string::npos) return profile;
  // Refused as expired: renew the session if it is near its end, try once more.
  auto creds = EnsureSession();
  if (!creds) return Fail(creds.error());
  // The retry uses whatever ConfigToken EnsureSession returned, either the stored one or a freshly
  // exchanged one.
  return API.FetchServerConfig(server_id, creds->ConfigToken);
}

// Order of steps: session, country list, row, profile download, then files. A failure at any step
// returns before later steps run, so no profile is written without a downloaded one.
Result<PreparedConnect> VPNService::ConnectCountry(const std::string& country_name,
                                                   const std::string& country_code, int64_t number,
                                                   const std::string& active_code) {
  auto creds = EnsureSession();
  if (!creds) return Fail(creds.error());
  auto rows = ListCountries(active_code);
  if (!rows) return Fail(rows.error());
  auto row = country::FindRow(*rows, country_name, country_code, number);
  if (!row) return Fail(row.error());
  if (row->ServerID.empty()) return Fail("no active server in " + row->CountryName);
  auto profile = fetchProfile(row->ServerID, creds->ConfigToken);
  if (!profile) return Fail(profile.error());

  if (auto dirs = paths::EnsureDirs(); !dirs) return Fail(dirs.error());
  std::string stem = ProfileStem(row->CountryCode);
  std::string profile_path = paths::Join({paths::ProfilesDir(), stem + ".ovpn"});
  // The file receives the sanitized profile. The auth checks below still inspect the profile as
  // downloaded.
  if (auto written = WriteFileAtomic(profile_path, openvpn::SanitizeProfile(*profile), kSecretMode);
      !written) {
    return Fail(written.error());
  }
  if (openvpn::NeedsAuthFile(*profile)) {
    // When this fails, the profile file has already been written.
    if (creds->VPNUsername.empty()) {
      return Fail("VPN profile requires username/password auth (mode=" +
                  openvpn::AuthMode(*profile) + "); contact support");
    }
    // OpenVPN reports a missing auth file itself; the connect goes on.
    std::string auth_path = paths::Join({paths::ProfilesDir(), stem + "-auth.txt"});
    (void)WriteFileAtomic(auth_path, creds->VPNUsername + "\n\n", kSecretMode);
  }
  // The state is always "connecting". The path is the .ovpn file written above.
  return PreparedConnect{{row->CountryName, row->CountryCode, "connecting"}, profile_path};
}

}  // namespace kovra::service
