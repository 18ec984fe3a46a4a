// kovra-account.so: the account operations over the VPN service.
#include <curl/curl.h>

#include "account_ops.h"
#include "service/service.h"

namespace kovra::cli {
namespace {

// libcurl's process-wide set-up, for the one login this process makes.
class CurlGlobal {
 public:
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  ~CurlGlobal() { curl_global_cleanup(); }
  CurlGlobal(const CurlGlobal&) = delete;
  CurlGlobal& operator=(const CurlGlobal&) = delete;
};

Result<std::string> login(const std::string& device_name) {
  CurlGlobal curl;
  return service::NewVPNService()->LoginDevice(device_name);
}

Status logout() { return service::NewVPNService()->Logout(); }

Result<Identity> whoami() {
  auto creds = service::NewVPNService()->Whoami();
  if (!creds) return Fail(creds.error());
  return Identity{creds->HasSanctum(), creds->SanctumEmail};
}

constexpr AccountOps kOps{login, logout, whoami};

}  // namespace
}  // namespace kovra::cli

extern "C" __attribute__((visibility("default"))) const kovra::cli::AccountOps*
kovra_account_ops() {
  return &kovra::cli::kOps;
}
