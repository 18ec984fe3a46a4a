/*
 * Decodes the server catalogue and fetches per-server profiles through the client. ListServers
 * checks the HTTP status, then the envelope, then hands the envelope data to parseServerList. That
 * data may be a bare array, an object with a servers member, or one server object. decodeServer
 * reads the id and load percentage from raw member text through FlexString and every other field
 * through typed json::Read calls.
 */
#include "api/vpn.h"

#include "api/client.h"
#include "api/envelope.h"
#include "core/json.h"
#include "core/text.h"

namespace kovra::api {
namespace {

constexpr size_t kErrorBodyLimit = 200;

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Each byte outside the unreserved set becomes % and two uppercase hex digits, high nibble first:
// '/' (0x2F) gives %2F, and the two UTF-8 bytes of é give %C3%A9. With encode_dots set, '.' is
// encoded too.
std::string PercentEncode(std::string_view text, bool encode_dots) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (IsUnreserved(c) && !(encode_dots && c == '.')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

// The raw text of the last member named `key`; none when absent.
std::optional<std::string> RawMember(const std::vector<json::Member>& members,
                                     std::string_view key) {
  std::optional<std::string> raw;
  for (const auto& member : members) {
    if (member.key == key) raw = member.raw;
  }
  return raw;
}

// An absent key leaves out untouched and succeeds; any present text, null included, goes to
// FlexString.
Status readFlex(const std::vector<json::Member>& members, std::string_view key, FlexString& out) {
  auto raw = RawMember(members, key);
  if (!raw) return {};
  return out.UnmarshalJSON(*raw);
}

Status readOptionalFlex(const std::vector<json::Member>& members, std::string_view key,
                        std::optional<FlexString>& out) {
  // Cleared first so an absent or null member leaves no value from an earlier decode.
  out.reset();
  auto raw = RawMember(members, key);
  if (!raw || *raw == "null") return {};
  FlexString value;
  if (auto read = value.UnmarshalJSON(*raw); !read) return read;
  out = std::move(value);
  return {};
}

}  // namespace

Status decodeServer(std::string_view raw, VPNServer& out) {
  auto members = json::Members(raw);
  if (!members) return Fail(members.error());
  json::Value v = json::Parse(raw).value();  // valid: Members accepted it
  // Every read in the list runs before FirstError sees the results, so fields after a failing one
  // may already be filled.
  return FirstError({
      readFlex(*members, "id", out.ID),
      json::Read(v, "name", out.Name),
      json::Read(v, "country", out.Country),
      json::Read(v, "country_code", out.CountryCode),
      json::Read(v, "city", out.City),
      json::Read(v, "is_active", out.IsActive),
      json::Read(v, "ping_ms", out.PingMS),
      readOptionalFlex(*members, "load_percentage", out.LoadPercentage),
      json::Read(v, "alias", out.Alias),
  });
}

Result<std::vector<VPNServer>> decodeServerArray(std::string_view data) {
  auto elements = json::Elements(data);
  if (!elements) return Fail(Wrap("parse servers array", elements.error()));
  std::vector<VPNServer> servers;
  servers.reserve(elements->size());
  for (const auto& element : *elements) {
    VPNServer server;
    // A null element yields a default server with an empty id instead of an error, so
    // [{"id":1},null] gives ids "1" and "".
    if (element != "null") {
      if (auto decoded = decodeServer(element, server); !decoded) {
        return Fail(Wrap("parse servers array", decoded.error()));
      }
    }
    servers.push_back(std::move(server));
  }
  return servers;
}

Result<std::vector<VPNServer>> parseServerList(std::string_view data) {
  data = TrimSpace(data);
  // The data is trimmed first, so " null " also counts as empty.
  if (data.empty() || data == "null") return Fail("empty server list data");
  if (data.front() == '[') return decodeServerArray(data);
  auto members = json::Members(data);
  if (!members) return Fail(Wrap("parse server list", members.error()));
  if (auto servers = RawMember(*members, "servers")) {
    std::string_view value = TrimSpace(*servers);
    // A null or blank servers member is an empty list, not an error.
    if (value.empty() || value == "null") return std::vector<VPNServer>{};
    return decodeServerArray(value);
  }
  VPNServer one;
  // A single object counts only if it decodes and has a non-empty id; {"name":"x"} and
  // {"id":5,"is_active":"yes"} both get the shape message.
  if (!decodeServer(data, one) || one.ID.String().empty()) {
    return Fail("unexpected server list shape (expected data.servers)");
  }
  return std::vector<VPNServer>{std::move(one)};
}

std::string serverConfigPath(std::string_view server_id) {
  // Dots are otherwise unreserved; they are encoded only when the whole id is . or .., which gives
  // %2E%2E rather than a path step.
  bool dots_only = server_id == "." || server_id == "..";
  return "/vpn/servers/" + PercentEncode(server_id, dots_only) + "/config";
}

Result<std::vector<VPNServer>> Client::ListServers() const {
  auto response = Do(httpNewGet("/vpn/servers"));
  if (!response) return Fail(response.error());
  // The status is checked before the body, so a 503 fails even with a success envelope.
  if (response->status != 200) return Fail("server list: HTTP " + std::to_string(response->status));
  Envelope envelope;
  if (auto parsed = parseEnvelope(response->body, envelope); !parsed) return Fail(parsed.error());
  if (!envelope.Success) return Fail("server list failed: " + envelope.Message);
  return parseServerList(envelope.Data);
}

Result<std::string> Client::FetchServerConfig(std::string_view server_id,
                                              std::string_view config_token) const {
  auto response = postPlain(serverConfigPath(server_id), config_token, {{"type", "user"}});
  if (!response) return Fail(response.error());
  if (response->status == 200) return std::move(response->body);
  // Both 401 and 403 are reported as an expired config token, whatever the body says.
  if (response->status == 401 || response->status == 403) {
    return Fail("config token expired — refresh session with kovra connect");
  }
  // Only the first kErrorBodyLimit (200) bytes of the body are quoted; a shorter body is quoted
  // whole.
  return Fail("config fetch HTTP " + std::to_string(response->status) + ": " +
              response->body.substr(0, kErrorBodyLimit));
}

}  // namespace kovra::api
