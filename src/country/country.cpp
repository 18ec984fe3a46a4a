/*
 * Groups servers into one row per country, numbered from 1 in the order of their lower-cased
 * codes. Each row carries a status and the ID of its best active server. Aggregate fills buckets
 * keyed without regard to case, BuildRow ranks each bucket's active servers with betterServer, and
 * FindRow picks a row by number, code or name.
 */
#include "country/country.h"

#include <algorithm>
#include <unordered_map>

#include "core/text.h"

namespace kovra::country {
namespace {

struct bucket {
  std::string code;
  std::string name;
  // These point into the caller's server vector and are valid only while Aggregate runs.
  std::vector<const api::VPNServer*> servers;
};

std::string ServerCode(const api::VPNServer& server) {
  std::string_view code = TrimSpace(server.CountryCode);
  // Falls back to the country text when the code is blank, so such servers still group together.
  if (code.empty()) code = TrimSpace(server.Country);
  return std::string(code);
}

std::string ServerName(const api::VPNServer& server, const std::string& code) {
  std::string_view name = TrimSpace(server.Country);
  return name.empty() ? code : std::string(name);
}

Row BuildRow(const bucket& b, size_t index, const std::string& active_code) {
  const api::VPNServer* best = nullptr;
  std::string status = "unavailable";
  for (const api::VPNServer* server : b.servers) {
    if (!server->IsActive) continue;
    if (!best || betterServer(*server, *best)) best = server;
    status = "available";
  }
  // "connected" overrides the other statuses, even when no server in the bucket is active.
  if (!active_code.empty() && EqualFold(active_code, b.code)) status = "connected";
  return Row{static_cast<int64_t>(index + 1), b.code, b.name, FlagEmoji(b.code), status,
             best ? best->ID.String() : ""};
}

}  // namespace

std::vector<Row> Aggregate(const std::vector<api::VPNServer>& servers,
                           const std::string& active_code) {
  std::unordered_map<std::string, bucket> buckets;
  for (const api::VPNServer& server : servers) {
    std::string code = ServerCode(server);
    std::string name = ServerName(server, code);
    auto [it, created] = buckets.try_emplace(ToLower(code));
    // The first server in a bucket fixes how the displayed code is spelled.
    if (created) it->second = bucket{code, name, {}};
    it->second.servers.push_back(&server);
    // A later server's name replaces the current one when it is non-empty and is not just the code
    // again.
    if (!name.empty() && !EqualFold(name, code)) it->second.name = name;
  }
  std::vector<const std::string*> keys;
  keys.reserve(buckets.size());
  // The pointers to the map's keys stay valid because nothing is inserted after this point.
  for (const auto& entry : buckets) keys.push_back(&entry.first);
  std::sort(keys.begin(), keys.end(),
            [](const std::string* a, const std::string* b) { return *a < *b; });

  std::vector<Row> rows;
  rows.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i)
    rows.push_back(BuildRow(buckets.at(*keys[i]), i, active_code));
  return rows;
}

// A missing ping ranks as 1000000 ms, which puts it after any measured ping below that.
int64_t pingRank(const std::optional<int64_t>& ping_ms) { return ping_ms.value_or(1000000); }

bool betterServer(const api::VPNServer& candidate, const api::VPNServer& best) {
  int64_t candidate_ping = pingRank(candidate.PingMS), best_ping = pingRank(best.PingMS);
  if (candidate_ping != best_ping) return candidate_ping < best_ping;
  double candidate_load = api::LoadPercentFloat(candidate.LoadPercentage);
  double best_load = api::LoadPercentFloat(best.LoadPercentage);
  if (candidate_load != best_load) return candidate_load < best_load;
  // The final tie-break on ID text makes the choice the same whatever the input order.
  return candidate.ID.String() < best.ID.String();
}

Result<Row> FindRow(const std::vector<Row>& rows, const std::string& name, const std::string& code,
                    int64_t number) {
  const Row* found = nullptr;
  // A number in range takes precedence over code and name; an out-of-range number falls through to
  // them.
  if (number >= 1 && number <= static_cast<int64_t>(rows.size())) {
    found = &rows[static_cast<size_t>(number - 1)];
  } else if (!code.empty()) {
    auto it = std::find_if(rows.begin(), rows.end(),
                           [&](const Row& row) { return EqualFold(row.CountryCode, code); });
    if (it != rows.end()) found = &*it;
  } else if (!name.empty()) {
    std::string needle = ToLower(TrimSpace(name));
    auto it = std::find_if(rows.begin(), rows.end(), [&](const Row& row) {
      // Substring match without regard to case, so "germ" finds "Germany". The first matching row
      // in order wins.
      return ToLower(row.CountryName).find(needle) != std::string::npos;
    });
    if (it != rows.end()) found = &*it;
  }
  if (!found) return Fail(kNotFound);
  if (found->Status == "unavailable") return Fail(kUnavailable);
  return *found;
}

std::string FlagEmoji(const std::string& code) {
  std::string upper = ToUpper(TrimSpace(code));
  if (upper == "UK") upper = "GB";
  // A two-letter code becomes a pair of flag code points, one for each letter; anything else gets
  // the globe.
  if (upper.size() != 2) return "🌍";
  std::string flag;
  for (unsigned char byte : upper) AppendRune(flag, static_cast<char32_t>(byte) + 127397);
  return flag;
}

json::Record ToJSON(const Row& row) {
  json::Record out;
  out["number"] = row.Number;
  out["country_code"] = row.CountryCode;
  out["country_name"] = row.CountryName;
  out["flag"] = row.Flag;
  out["status"] = row.Status;
  return out;
}

json::Record ToJSON(const std::vector<Row>& rows) {
  json::Record out = json::Record::array();
  for (const Row& row : rows) out.push_back(ToJSON(row));
  return out;
}

}  // namespace kovra::country
