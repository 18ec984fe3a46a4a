// kovra-bench-load SOCKET METHOD TOTAL CLIENTS: TOTAL requests of METHOD,
// spread over CLIENTS concurrent clients, one connection per request as the
// protocol has it. Prints "<seconds> <requests per second> <p99 ms>
// <failures>".
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

bool Exchange(const char* path, const std::string& request) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size());
  char buf[4096];
  ssize_t got = 0, total = 0;
  while (ok && (got = read(fd, buf, sizeof buf)) > 0) total += got;
  close(fd);
  // Every answer of the daemon is an object that says whether it succeeded.
  return ok && got == 0 && total > 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: kovra-bench-load SOCKET METHOD TOTAL CLIENTS\n");
    return 2;
  }
  const char* path = argv[1];
  std::string request =
      std::string("{\"id\":\"1\",\"method\":\"") + argv[2] + "\",\"params\":null}\n";
  const int total = std::atoi(argv[3]);
  const int clients = std::max(1, std::atoi(argv[4]));
  std::vector<double> latencies(total);
  std::atomic<int> next{0}, failures{0};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      for (int i = next++; i < total; i = next++) {
        auto begin = Clock::now();
        if (!Exchange(path, request)) ++failures;
        latencies[i] = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
      }
    });
  }
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(latencies.begin(), latencies.end());
  double p99 = total > 0 ? latencies[std::min<size_t>(total - 1, total * 99 / 100)] : 0;
  std::printf("%.4f %.0f %.3f %d\n", seconds, total / seconds, p99, failures.load());
  return failures > 0 ? 1 : 0;
}
