#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"

/// A stand-in for the service's HTTPS API on 127.0.0.1, for tests and the
/// demo. It serves the whole API under <origin>/api/v1 with a throwaway
/// certificate, keeps an in-memory catalogue, runs the device flow by its
/// options, and records every request it receives.
///
/// Point a client at it with the environment: KOVRA_API_URL = BaseURL(),
/// KOVRA_WEB_URL = Origin(), SSL_CERT_FILE = CertFile().
namespace kovra::sandbox {

/// What the device flow ends in once its pending polls are used up.
enum class DeviceOutcome { kApprove, kDeny, kExpire };

struct Options {
  /// Served as the profile of every server when set; else each server gets
  /// a built-in certificate profile.
  std::string profile_file;
  /// Built-in profiles ask for a user name and password.
  bool userpass_profiles = false;
  /// Polls answered "authorization_pending" before the outcome; negative:
  /// pending until approved in a browser at Origin()/activate?code=<code>.
  int approve_after_polls = 1;
  /// Polls answered 429 before the pending ones.
  int slow_down_polls = 0;
  DeviceOutcome device_outcome = DeviceOutcome::kApprove;
  int64_t device_interval = 1;
  int64_t device_expires_in = 600;
  /// When set, every session exchange is refused with this reason code.
  std::string refusal_reason;
  int64_t session_lifetime = 3600;
  std::string email = "demo@kovravpn.test";
  std::string vpn_username = "kovra-demo";
  /// Where the certificate is written; a temporary directory when empty.
  std::string cert_dir;
  int port = 0;  // 0: any free port
  /// How long the server list is held (after it is recorded) before it is
  /// answered: a slow service.
  std::chrono::milliseconds server_list_delay{0};
};

/// A canned answer.
struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

struct RecordedRequest {
  std::string method;
  std::string target;  // exactly as sent, percent-encoding and query included
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;

  /// The value of the first header named `name` (any case), "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

class Sandbox {
 public:
  static Result<std::unique_ptr<Sandbox>> Start(Options options = {});
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  std::string Origin() const;   // https://127.0.0.1:<port>
  std::string BaseURL() const;  // Origin() + "/api/v1"
  const std::string& CertFile() const;

  std::vector<RecordedRequest> Requests() const;
  void ClearRequests();

  /// Answers requests to `method` `path` (the path below /api/v1, e.g.
  /// "/vpn/session") with `replies` in turn; the last one then repeats.
  void Script(const std::string& method, const std::string& path, std::vector<Reply> replies);
  void ClearScripts();

  /// Replaces the catalogue; each entry is one server object as sent.
  void SetServers(std::vector<json::Value> servers);
  /// The profile served for one server id.
  void SetProfile(const std::string& server_id, std::string profile);
  void SetRefusal(std::string reason);
  void SetVPNUsername(std::string username);

  /// A login token that the session exchange accepts, as after a login.
  std::string IssueLoginToken();
  /// A session token that the profile download accepts for `lifetime`.
  std::string IssueConfigToken(std::chrono::seconds lifetime);

  /// Germany, United Kingdom, United States, France, and the Netherlands
  /// with no active server.
  static std::vector<json::Value> DefaultCatalogue();

  class Impl;

 private:
  explicit Sandbox(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kovra::sandbox
