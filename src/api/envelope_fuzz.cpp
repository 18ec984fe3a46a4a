// The service's answer envelope and the public server list, as a hostile or
// broken service may send them.
#include <cstdint>

#include "api/envelope.h"
#include "api/vpn.h"
#include "support/fuzz_input.h"

namespace {

using kovra::testing::PropertyBroken;
namespace api = kovra::api;

// The profile path must stay one segment below /vpn/servers/ whatever the id.
void CheckConfigPath(const std::string& id) {
  std::string path = api::serverConfigPath(id);
  constexpr std::string_view kPrefix = "/vpn/servers/";
  constexpr std::string_view kSuffix = "/config";
  if (!path.starts_with(kPrefix) || !path.ends_with(kSuffix)) PropertyBroken("path shape");
  std::string_view segment(path);
  segment = segment.substr(kPrefix.size(), segment.size() - kPrefix.size() - kSuffix.size());
  if (segment.find_first_of("/?#\\") != std::string_view::npos || segment == "." ||
      segment == ".." || segment.empty() != id.empty()) {
    PropertyBroken("server id escapes its path segment");
  }
}

void CheckServers(std::string_view data) {
  auto servers = api::parseServerList(data);
  if (!servers) return;
  for (const auto& server : *servers) {
    CheckConfigPath(server.ID.String());
    (void)api::LoadPercentFloat(server.LoadPercentage);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  api::Envelope envelope;
  (void)api::parseEnvelope(input, envelope);
  (void)api::dataErrorField(envelope.Data);
  CheckServers(envelope.Data);
  // The data member alone, as when a seed is a bare list.
  CheckServers(input);
  api::FlexString flex;
  if (flex.UnmarshalJSON(input)) (void)api::LoadPercentFloat(flex);
  return 0;
}
