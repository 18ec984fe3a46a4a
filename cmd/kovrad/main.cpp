#include <cstring>
#include <iostream>

#include "daemon/server.h"

int main(int argc, char** argv) {
  kovra::daemon::ReserveStandardDescriptors();
  if (argc < 2 || std::strcmp(argv[1], "run") != 0) {
    std::cout << "Usage: kovrad run" << std::endl;
    return 1;
  }
  kovra::daemon::Server server = kovra::daemon::NewServer();
  server.Register("ping", [](const kovra::daemon::Params&) -> kovra::daemon::MethodResult {
    return kovra::json::Value{{"pong", "1"}};
  });
  auto status = server.Run();
  std::cerr << "kovrad: " << status.error().message() << std::endl;
  return 1;
}
