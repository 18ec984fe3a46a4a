// kovra-bench-call SOCKET [METHOD]: sends one request to the daemon over its
// socket and prints the answer. The reference a status query is measured
// against: nothing but system calls.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const char* method = argc > 2 ? argv[2] : "status";
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
  char request[256];
  int n = snprintf(request, sizeof request, "{\"id\":\"1\",\"method\":\"%s\",\"params\":null}\n",
                   method);
  if (write(fd, request, n) != n) return 1;
  char buf[4096];
  ssize_t got;
  while ((got = read(fd, buf, sizeof buf)) > 0) {
    if (write(1, buf, got) != got) return 1;
  }
  return got < 0 ? 1 : 0;
}
