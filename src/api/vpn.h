#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/flex_string.h"
#include "core/error.h"

namespace kovra::api {

/// One server of the public catalogue.
struct VPNServer {
  FlexString ID;
  std::string Name;
  std::string Country;
  std::string CountryCode;
  std::optional<std::string> City;
  bool IsActive = false;
  std::optional<int64_t> PingMS;
  std::optional<FlexString> LoadPercentage;
  std::string Alias;
};

/// Reads one server object; a value of the wrong JSON type is an error.
Status decodeServer(std::string_view raw, VPNServer& out);
/// The `data` of the server list: an array, {"servers": array} or one server.
Result<std::vector<VPNServer>> parseServerList(std::string_view data);
Result<std::vector<VPNServer>> decodeServerArray(std::string_view data);

/// The profile path of a server. The identifier is percent-encoded (every
/// byte outside A-Z a-z 0-9 - . _ ~, and the dots of a "." or ".." id), so an
/// identifier from the network can never change which path is requested.
std::string serverConfigPath(std::string_view server_id);

}  // namespace kovra::api
