#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/vpn.h"
#include "core/error.h"
#include "core/json.h"

/// Servers grouped into numbered countries, each with the server that a
/// connection to it will use.
namespace kovra::country {

struct Row {
  int64_t Number = 0;
  std::string CountryCode;
  std::string CountryName;
  std::string Flag;
  std::string Status;    // "available", "unavailable" or "connected"
  std::string ServerID;  // never leaves the daemon
};

/// Groups servers by country code (ignoring case), numbers the countries in
/// byte order of their lower-cased codes and picks each one's best active
/// server. `active_code` marks the connected country.
std::vector<Row> Aggregate(const std::vector<api::VPNServer>& servers,
                           const std::string& active_code);

/// The row designated by a number in range, else by code, else by name.
Result<Row> FindRow(const std::vector<Row>& rows, const std::string& name, const std::string& code,
                    int64_t number);

/// The flag emoji of a two-letter code ("UK" counts as "GB"); 🌍 otherwise.
std::string FlagEmoji(const std::string& code);

/// Does `candidate` strictly beat `best`: lower ping, then lower load, then
/// smaller identifier?
bool betterServer(const api::VPNServer& candidate, const api::VPNServer& best);
int64_t pingRank(const std::optional<int64_t>& ping_ms);

/// The JSON form of a row: exactly number, country_code, country_name, flag
/// and status, in that order.
json::Record ToJSON(const Row& row);
json::Record ToJSON(const std::vector<Row>& rows);

inline constexpr const char* kUnavailable = "country unavailable";
inline constexpr const char* kNotFound =
    "country not found — use codes from 'kovra countries' (e.g. UK not GB)";

}  // namespace kovra::country
