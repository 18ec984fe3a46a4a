#include "sandbox/sandbox.h"

#include <httplib.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "core/file.h"
#include "core/text.h"
#include "core/timestamp.h"
#include "sandbox/certificate.h"

namespace kovra::sandbox {
namespace {

using Clock = std::chrono::system_clock;
// sizeof includes the terminating NUL, so sizeof kApiPrefix - 1 is the prefix length that Route
// strips and BaseURL appends.
constexpr char kApiPrefix[] = "/api/v1";

// Draws the given number of random bytes and hex-encodes them; used for device codes, user codes
// and tokens.
std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
  return HexEncode(raw);
}

// Decodes %XX only when two hex digits follow, so "de%2D1" becomes "de-1", while "%zz" and a
// trailing "%4" are copied unchanged.
std::string PercentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Every JSON reply uses the same envelope of success and message, with data present only when
// given.
Reply JsonReply(int status, bool success, const std::string& message,
                const std::optional<json::Value>& data) {
  json::Value envelope = {{"success", success}, {"message", message}};
  if (data) envelope["data"] = *data;
  return Reply{status, json::Compact(envelope)};
}

// Builds one catalogue entry; the alias is the id plus "-alias", for example "de-1-alias".
json::Value Server(const char* id, const char* name, const char* country, const char* code,
                   const char* city, bool active, int ping, json::Value load) {
  return {{"id", id},
          {"name", name},
          {"country", country},
          {"country_code", code},
          {"city", city},
          {"is_active", active},
          {"ping_ms", ping},
          {"load_percentage", load},
          {"alias", std::string(id) + "-alias"}};
}

// The remote host comes from the server id, so "de-1" gives "remote de-1.vpn.kovravpn.test 1194";
// auth-user-pass is added only for userpass, before the inline ca block.
std::string BuiltInProfile(const std::string& server_id, bool userpass) {
  std::string profile =
      "client\n"
      "dev tun\n"
      "proto udp\n"
      "remote " +
      server_id +
      ".vpn.kovravpn.test 1194\n"
      "resolv-retry infinite\n"
      "nobind\n"
      "persist-key\n"
      "persist-tun\n"
      "remote-cert-tls server\n"
      "cipher AES-256-GCM\n"
      "verb 3\n";
  if (userpass) profile += "auth-user-pass\n";
  profile +=
      "<ca>\n-----BEGIN CERTIFICATE-----\nc2FuZGJveCBjYQ==\n-----END CERTIFICATE-----\n</ca>\n";
  return profile;
}

// polls counts every token poll, slow-down answers included; approved_in_browser is set by GET
// /activate.
struct DeviceCode {
  std::string user_code;
  int polls = 0;
  bool approved_in_browser = false;
  Clock::time_point expires;
};

// next indexes the reply to send; Route stops advancing it at the last reply, which is then
// repeated.
struct ScriptedReplies {
  std::vector<Reply> replies;
  size_t next = 0;
};

}  // namespace

// Header names match case-insensitively; the first match wins, and an absent header gives "",
// which HasHeader tells apart from a header whose value is empty.
std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), key.size()) == 0) {
      return value;
    }
  }
  return "";
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  for (const auto& header : headers) {
    if (header.first.size() == name.size() &&
        strncasecmp(header.first.data(), name.data(), name.size()) == 0) {
      return true;
    }
  }
  return false;
}

// All mutable state below is guarded by mu_ and touched both by the server thread and by test
// callers. cert_ is declared before server_, so it is already filled when server_ is built from
// its pointers.
class Sandbox::Impl {
 public:
  Impl(Options options, Certificate cert)
      : options_(std::move(options)),
        cert_(std::move(cert)),
        server_(cert_.cert.get(), cert_.key.get()),
        servers_(DefaultCatalogue()) {}

  // The listener stops and its thread is joined before members go away; only a folder this object
  // created is removed, never a given cert_dir.
  ~Impl() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
    if (!owned_dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(owned_dir_, ec);
    }
  }

  // The certificate is written and the shared profile read before any route or listener exists, so
  // a failure returns before any thread starts.
  Status Start() {
    if (!server_.is_valid()) return Fail("sandbox: TLS setup failed");
    if (auto written = WriteCertificate(); !written) return written;
    if (!options_.profile_file.empty()) {
      auto profile = ReadFile(options_.profile_file);
      if (!profile) return Fail(profile.error());
      shared_profile_ = std::move(*profile);
    }
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      Handle(req, res);
    };
    // All four methods on any path go to the one handler, and Route decides what to do.
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    server_.Put(".*", handler);
    server_.Delete(".*", handler);
    // httplib writes a reply's headers and body separately; with Nagle on,
    // the body waits for the client's delayed ACK, 40 ms on every call.
    server_.set_tcp_nodelay(true);
    if (options_.port > 0) {
      if (!server_.bind_to_port("127.0.0.1", options_.port)) {
        return Fail("sandbox: cannot listen on 127.0.0.1:" + std::to_string(options_.port));
      }
      port_ = options_.port;
    } else {
      port_ = server_.bind_to_any_port("127.0.0.1");
      if (port_ <= 0) return Fail("sandbox: cannot listen on 127.0.0.1");
    }
    // The socket is already bound, so the thread only runs the accept loop.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // listen_after_bind marks the server running at once; wait for that.
    for (int i = 0; i < 1000 && !server_.is_running(); ++i) {
      // The loop gives up after 1000 sleeps of 5 ms, about five seconds.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return {};
  }

  std::string Origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  const std::string& CertFile() const { return cert_file_; }

  // Returns a copy taken under the lock, so callers can inspect it while requests keep arriving.
  std::vector<RecordedRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  void ClearRequests() {
    std::lock_guard lock(mu_);
    requests_.clear();
  }
  // Replacing a script resets it to its first reply.
  void SetScript(const std::string& key, std::vector<Reply> replies) {
    std::lock_guard lock(mu_);
    scripts_[key] = ScriptedReplies{std::move(replies), 0};
  }
  void ClearScripts() {
    std::lock_guard lock(mu_);
    scripts_.clear();
  }
  void SetServers(std::vector<json::Value> servers) {
    std::lock_guard lock(mu_);
    servers_ = std::move(servers);
  }
  void SetProfile(const std::string& id, std::string profile) {
    std::lock_guard lock(mu_);
    profiles_[id] = std::move(profile);
  }
  void SetRefusal(std::string reason) {
    std::lock_guard lock(mu_);
    options_.refusal_reason = std::move(reason);
  }
  void SetVPNUsername(std::string username) {
    std::lock_guard lock(mu_);
    options_.vpn_username = std::move(username);
  }
  std::string IssueLoginToken() {
    std::lock_guard lock(mu_);
    return IssueLoginTokenLocked();
  }
  // Lets a test mint a config token directly; with 0s it is already expired at first use, because
  // Profile rejects when now >= expiry.
  std::string IssueConfigToken(std::chrono::seconds lifetime) {
    std::lock_guard lock(mu_);
    std::string token = "cfg-" + RandomHex(16);
    config_tokens_[token] = Clock::now() + lifetime;
    return token;
  }

 private:
  // With no cert_dir a fresh folder is made from the mkdtemp pattern and remembered in owned_dir_
  // for removal; the PEM is then written atomically as sandbox-ca.pem.
  Status WriteCertificate() {
    std::string dir = options_.cert_dir;
    if (dir.empty()) {
      std::string pattern =
          (std::filesystem::temp_directory_path() / "kovra-sandbox-XXXXXX").string();
      if (!mkdtemp(pattern.data())) return Fail(SysError("mkdtemp", pattern, errno));
      dir = owned_dir_ = pattern;
    }
    auto pem = CertificatePem(cert_);
    if (!pem) return Fail(pem.error());
    cert_file_ = dir + "/sandbox-ca.pem";
    return WriteFileAtomic(cert_file_, *pem, 0644);
  }

  // The delay applies when the target ends in /vpn/servers; it runs between the two locked
  // sections, so setters and other requests are not held up meanwhile.
  void Handle(const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu_);
      Record(req);
    }
    if (req.target.ends_with("/vpn/servers") && options_.server_list_delay.count() > 0) {
      std::this_thread::sleep_for(options_.server_list_delay);  // outside the lock
    }
    std::lock_guard lock(mu_);
    // The query string is cut off for routing, but Record keeps the full target.
    std::string path = req.target.substr(0, req.target.find('?'));
    Reply reply = Route(req, path);
    res.status = reply.status;
    res.set_content(reply.body, reply.content_type.c_str());
  }

  // The recorded request holds method, target, headers and body, with httplib's own address
  // entries left out.
  void Record(const httplib::Request& req) {
    RecordedRequest record{req.method, req.target, {}, req.body};
    for (const auto& [key, value] : req.headers) {
      // httplib adds these itself; they never came over the wire.
      if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" ||
          key == "LOCAL_PORT") {
        continue;
      }
      record.headers.emplace_back(key, value);
    }
    requests_.push_back(std::move(record));
  }

  // GET /activate is the only route outside the API prefix. A script keyed by method and path,
  // such as "POST /auth/device", overrides the built-in handler for that route.
  Reply Route(const httplib::Request& req, const std::string& path) {
    if (req.method == "GET" && path == "/activate") return Activate(req);
    if (path.rfind(kApiPrefix, 0) != 0) return JsonReply(404, false, "not found", std::nullopt);
    std::string api_path = path.substr(sizeof kApiPrefix - 1);
    if (auto it = scripts_.find(req.method + " " + api_path); it != scripts_.end()) {
      ScriptedReplies& script = it->second;
      Reply reply = script.replies.at(script.next);
      if (script.next + 1 < script.replies.size()) ++script.next;
      return reply;
    }
    if (req.method == "POST" && api_path == "/auth/device") return StartDevice(req);
    if (req.method == "POST" && api_path == "/auth/device/token") return PollDevice(req);
    if (req.method == "POST" && api_path == "/vpn/session") return Session(req);
    if (req.method == "GET" && api_path == "/vpn/servers") return ServerList();
    static constexpr std::string_view kServers = "/vpn/servers/";
    static constexpr std::string_view kConfig = "/config";
    // "/vpn/servers/de-1/config" yields the id "de-1"; the size check rejects
    // "/vpn/servers//config", whose id would be empty.
    if (req.method == "POST" && api_path.starts_with(kServers) && api_path.ends_with(kConfig) &&
        api_path.size() > kServers.size() + kConfig.size()) {
      std::string id = PercentDecode(std::string_view(api_path).substr(
          kServers.size(), api_path.size() - kServers.size() - kConfig.size()));
      return Profile(req, id);
    }
    return JsonReply(404, false, "not found", std::nullopt);
  }

  // A body that does not parse, or is JSON but not an object, counts as missing.
  static std::optional<json::Value> Body(const httplib::Request& req) {
    auto body = json::Parse(req.body);
    if (!body || !body->is_object()) return std::nullopt;
    return *body;
  }

  // Without a case-sensitive "Bearer " prefix the token is "", and no issued token is ever empty.
  static std::string BearerToken(const httplib::Request& req) {
    std::string value = req.get_header_value("Authorization");
    static constexpr std::string_view kBearer = "Bearer ";
    return value.starts_with(kBearer) ? value.substr(kBearer.size()) : "";
  }

  // Only client_id "kovra-cli" is accepted. The device code and its expiry are stored, and the
  // reply links to /activate with and without the user code.
  Reply StartDevice(const httplib::Request& req) {
    auto body = Body(req);
    if (!body || body->value("client_id", "") != "kovra-cli") {
      return JsonReply(400, false, "unknown client", std::nullopt);
    }
    std::string code = "dev-" + RandomHex(16);
    // Two random hex groups joined by a dash, uppercased so they match what /activate receives.
    std::string user_code = RandomHex(2) + "-" + RandomHex(2);
    for (auto& c : user_code) c = static_cast<char>(std::toupper(c));
    devices_[code] = DeviceCode{user_code, 0, false,
                                Clock::now() + std::chrono::seconds(options_.device_expires_in)};
    json::Value data = {{"device_code", code},
                        {"user_code", user_code},
                        {"verification_uri", Origin() + "/activate"},
                        {"verification_uri_complete", Origin() + "/activate?code=" + user_code},
                        {"expires_in", options_.device_expires_in},
                        {"interval", options_.device_interval}};
    return JsonReply(200, true, "", data);
  }

  // Approves the first device whose user code matches; an unknown code gives 404 as plain text.
  Reply Activate(const httplib::Request& req) {
    std::string user_code = req.get_param_value("code");
    for (auto& [code, device] : devices_) {
      if (device.user_code == user_code) {
        device.approved_in_browser = true;
        return Reply{200, "Device approved. You may close this page.\n", "text/plain"};
      }
    }
    return Reply{404, "Unknown code.\n", "text/plain"};
  }

  static Reply PollState(int status, const char* error) {
    return JsonReply(status, false, "", json::Value{{"error", error}});
  }

  // Expiry is checked before the poll is counted. With slow_down_polls 2 and approve_after_polls
  // 1, polls 1 and 2 get 429, poll 3 is still pending, and poll 4 gets the outcome. A negative
  // approve_after_polls stays pending until /activate approves the code.
  Reply PollDevice(const httplib::Request& req) {
    auto body = Body(req);
    auto it = body ? devices_.find(body->value("device_code", "")) : devices_.end();
    if (it == devices_.end()) return PollState(400, "invalid_grant");
    DeviceCode& device = it->second;
    if (Clock::now() >= device.expires) return PollState(410, "expired_token");
    int poll = ++device.polls;
    if (poll <= options_.slow_down_polls) return PollState(429, "slow_down");
    bool pending = options_.approve_after_polls < 0
                       ? !device.approved_in_browser
                       : poll <= options_.slow_down_polls + options_.approve_after_polls;
    if (pending) return PollState(400, "authorization_pending");
    switch (options_.device_outcome) {
      case DeviceOutcome::kDeny:
        return PollState(403, "access_denied");
      case DeviceOutcome::kExpire:
        return PollState(410, "expired_token");
      case DeviceOutcome::kApprove:
        break;
    }
    // The device code is erased once approved, so a second poll with it gets invalid_grant.
    std::string token = IssueLoginTokenLocked();
    devices_.erase(it);
    json::Value user = {{"email", options_.email}, {"name", "Demo User"}, {"id", 1001}};
    return JsonReply(200, true, "", json::Value{{"token", token}, {"user", user}});
  }

  // The caller must hold mu_. Login tokens are never removed, so each stays valid for the
  // sandbox's lifetime.
  std::string IssueLoginTokenLocked() {
    std::string token = "login-" + RandomHex(16);
    login_tokens_.push_back(token);
    return token;
  }

  // Any login token ever issued is accepted. A set refusal reason returns 200 with success false,
  // an empty config token and the reason.
  Reply Session(const httplib::Request& req) {
    std::string token = BearerToken(req);
    if (std::find(login_tokens_.begin(), login_tokens_.end(), token) == login_tokens_.end()) {
      return JsonReply(401, false, "Unauthenticated.", std::nullopt);
    }
    if (!options_.refusal_reason.empty()) {
      json::Value data = {{"config_token", ""}, {"failure_reason", options_.refusal_reason}};
      return JsonReply(200, false, "", data);
    }
    auto lifetime = std::chrono::seconds(options_.session_lifetime);
    std::string config = "cfg-" + RandomHex(16);
    Clock::time_point expires = Clock::now() + lifetime;
    config_tokens_[config] = expires;
    // The stored expiry and the RFC 3339 time in the reply are the same instant.
    Timestamp at{std::chrono::time_point_cast<std::chrono::nanoseconds>(expires), 0};
    json::Value data = {{"config_token", config},
                        {"config_token_expires_at", FormatRFC3339(at)},
                        {"config_token_expires_in", options_.session_lifetime},
                        {"account_id", 1001},
                        {"profile_id", 2002},
                        {"username", options_.vpn_username},
                        {"user", {{"username", ""}, {"email", options_.email}}}};
    return JsonReply(200, true, "", data);
  }

  Reply ServerList() const {
    json::Value list = json::Value::array();
    for (const auto& server : servers_) list.push_back(server);
    return JsonReply(200, true, "", json::Value{{"servers", list}});
  }

  // After the token check, an id set through SetProfile wins even when it is not in the catalogue.
  // Otherwise the id must be listed, and then the shared profile file is served if one was read,
  // or else the built-in profile.
  Reply Profile(const httplib::Request& req, const std::string& id) {
    auto token = config_tokens_.find(BearerToken(req));
    if (token == config_tokens_.end() || Clock::now() >= token->second) {
      return JsonReply(401, false, "config token expired or unknown", std::nullopt);
    }
    if (auto it = profiles_.find(id); it != profiles_.end())
      return Reply{200, it->second, "text/plain"};
    bool known = false;
    for (const auto& server : servers_) {
      auto sid = server.find("id");
      // Non-string ids compare by their JSON text, so an id of 7 matches the path id "7".
      if (sid != server.end() && (sid->is_string() ? sid->get<std::string>() : sid->dump()) == id) {
        known = true;
      }
    }
    if (!known) return JsonReply(404, false, "server not found", std::nullopt);
    if (!shared_profile_.empty()) return Reply{200, shared_profile_, "text/plain"};
    return Reply{200, BuiltInProfile(id, options_.userpass_profiles), "text/plain"};
  }

  // Mutable so the const Requests can lock it.
  mutable std::mutex mu_;
  Options options_;
  Certificate cert_;
  httplib::SSLServer server_;
  std::thread thread_;
  int port_ = 0;
  std::string owned_dir_;
  std::string cert_file_;
  std::string shared_profile_;

  std::vector<RecordedRequest> requests_;
  std::map<std::string, ScriptedReplies> scripts_;
  std::vector<json::Value> servers_;
  std::map<std::string, std::string> profiles_;
  std::map<std::string, DeviceCode> devices_;
  std::vector<std::string> login_tokens_;
  std::map<std::string, Clock::time_point> config_tokens_;
};

// The certificate is made first and moved into Impl; if Start fails, the Impl is destroyed, which
// stops the server and removes its folder.
Result<std::unique_ptr<Sandbox>> Sandbox::Start(Options options) {
  auto cert = MakeThrowawayCertificate();
  if (!cert) return Fail(cert.error());
  auto impl = std::make_unique<Impl>(std::move(options), std::move(*cert));
  if (auto started = impl->Start(); !started) return Fail(started.error());
  return std::unique_ptr<Sandbox>(new Sandbox(std::move(impl)));
}

Sandbox::Sandbox(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Sandbox::~Sandbox() = default;

std::string Sandbox::Origin() const { return impl_->Origin(); }
std::string Sandbox::BaseURL() const { return impl_->Origin() + kApiPrefix; }
const std::string& Sandbox::CertFile() const { return impl_->CertFile(); }
std::vector<RecordedRequest> Sandbox::Requests() const { return impl_->Requests(); }
void Sandbox::ClearRequests() { impl_->ClearRequests(); }
// The key joins method and path relative to /api/v1 with a space, the same form Route looks up.
void Sandbox::Script(const std::string& method, const std::string& path,
                     std::vector<Reply> replies) {
  impl_->SetScript(method + " " + path, std::move(replies));
}
void Sandbox::ClearScripts() { impl_->ClearScripts(); }
void Sandbox::SetServers(std::vector<json::Value> servers) {
  impl_->SetServers(std::move(servers));
}
void Sandbox::SetProfile(const std::string& server_id, std::string profile) {
  impl_->SetProfile(server_id, std::move(profile));
}
void Sandbox::SetRefusal(std::string reason) { impl_->SetRefusal(std::move(reason)); }
void Sandbox::SetVPNUsername(std::string username) { impl_->SetVPNUsername(std::move(username)); }
std::string Sandbox::IssueLoginToken() { return impl_->IssueLoginToken(); }
std::string Sandbox::IssueConfigToken(std::chrono::seconds lifetime) {
  return impl_->IssueConfigToken(lifetime);
}

// Nine servers, of which uk-2, nl-1 and nl-2 are inactive; load_percentage appears as a fraction,
// a string, integers and null.
std::vector<json::Value> Sandbox::DefaultCatalogue() {
  return {
      Server("de-1", "Frankfurt 1", "Germany", "DE", "Frankfurt", true, 18, 35.5),
      Server("de-2", "Berlin 1", "Germany", "DE", "Berlin", true, 24, "12.50"),
      Server("uk-1", "London 1", "United Kingdom", "UK", "London", true, 21, 40),
      Server("uk-2", "Manchester 1", "United Kingdom", "UK", "Manchester", false, 26, 10),
      Server("us-1", "New York 1", "United States", "US", "New York", true, 85, 55),
      Server("us-2", "Los Angeles 1", "United States", "US", "Los Angeles", true, 140, 20),
      Server("fr-1", "Paris 1", "France", "FR", "Paris", true, 15, json::Value()),
      Server("nl-1", "Amsterdam 1", "Netherlands", "NL", "Amsterdam", false, 12, 5),
      Server("nl-2", "Rotterdam 1", "Netherlands", "NL", "Rotterdam", false, 14, 7),
  };
}

}  // namespace kovra::sandbox
