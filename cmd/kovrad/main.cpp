#include <curl/curl.h>

#include <cstring>
#include <iostream>

#include "daemon/recovery.h"
#include "daemon/server.h"
#include "daemon/state.h"
#include "service/service.h"

namespace {

using kovra::daemon::MethodResult;
using kovra::daemon::Params;

int Serve() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // A tunnel that a crashed daemon left behind would hold the management
  // port and route traffic nobody supervises.
  kovra::daemon::StopRecordedTunnel();

  auto svc = kovra::service::NewVPNService();
  // Both live until the process exits; the signal task ends it with _exit.
  auto* state = new kovra::daemon::State(svc.release());
  kovra::daemon::Server server = kovra::daemon::NewServer();
  server.Register("ping", [](const Params&) -> MethodResult {
    return kovra::json::Value{{"pong", "1"}};
  });
  kovra::daemon::RegisterConnectionMethods(server, *state);
  kovra::daemon::RegisterAccountMethods(server, *state);
  auto status = server.Run();
  std::cerr << "kovrad: " << status.error().message() << std::endl;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  kovra::daemon::ReserveStandardDescriptors();
  if (argc < 2 || std::strcmp(argv[1], "run") != 0) {
    std::cout << "Usage: kovrad run" << std::endl;
    return 1;
  }
  return Serve();
}
