#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/device_auth.h"
#include "api/envelope.h"
#include "api/session.h"
#include "api/vpn.h"
#include "core/error.h"
#include "core/json.h"

/// The client of the service's HTTPS API.
///
/// libcurl must be initialised once per program before any request:
/// `curl_global_init(CURL_GLOBAL_DEFAULT)` at the top of `main`, before any
/// thread starts (tests do it in a global test environment).
namespace kovra::api {

inline constexpr char kUserAgent[] = "KovraCLI/0.1.0";
inline constexpr char kDefaultAPIBaseURL[] = "https://api.kovravpn.com/api/v1";
inline constexpr char kDefaultWebURL[] = "https://kovravpn.com";
inline constexpr auto kRequestTimeout = std::chrono::seconds(60);

/// KOVRA_API_URL when set, else the default; no trailing slash.
std::string APIBaseURL();
/// KOVRA_WEB_URL when set, else the default; no trailing slash.
std::string WebURL();

struct HttpRequest {
  std::string method;
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

/// One per service facade. Requests are HTTPS only, TLS-verified against the
/// system trust store or SSL_CERT_FILE / SSL_CERT_DIR when set, never follow
/// redirects, and are bounded as a whole by `Timeout`.
struct Client {
  std::string BaseURL;
  std::string UserAgent = kUserAgent;
  std::chrono::milliseconds Timeout = kRequestTimeout;
  std::shared_ptr<PollClock> Clock = SystemPollClock();

  /// Sends one request and reads the whole answer; transport failures are
  /// errors, every status is an answer.
  Result<HttpResponse> Do(const HttpRequest& request) const;

  /// POST of a compact JSON body with the JSON headers, and a bearer token
  /// when `token` is non-empty.
  Result<HttpResponse> postJSON(std::string_view path, std::string_view token,
                                const json::Value& body) const;
  /// Like postJSON, but asks for text/plain.
  Result<HttpResponse> postPlain(std::string_view path, std::string_view token,
                                 const json::Value& body) const;
  HttpRequest httpNewGet(std::string_view path) const;

  /// Exchanges the login token for a VPN session.
  Result<SessionData> ExchangeVPNSession(std::string_view login_token, std::string_view platform,
                                         std::string_view version) const;

  Result<DeviceStartResponse> StartDeviceAuth(std::string_view device_name) const;
  Result<PollOutcome> PollDeviceToken(std::string_view device_code) const;
  /// Polls until a login, a refusal or `expires_in` seconds have passed,
  /// slowing down when asked.
  Result<LoginData> WaitForDeviceToken(std::string_view device_code, int64_t interval,
                                       int64_t expires_in) const;

  Result<std::vector<VPNServer>> ListServers() const;
  /// The server's OpenVPN profile text.
  Result<std::string> FetchServerConfig(std::string_view server_id,
                                        std::string_view config_token) const;
};

/// A client for the configured API base URL.
Client New();

}  // namespace kovra::api
