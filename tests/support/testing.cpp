/*
 * Helpers for tests that write files and shell scripts, put a directory at the front of PATH for
 * an object's lifetime, pick a loopback TCP port, and wait on a condition by forwarding to
 * WaitFor.
 */
#include "testing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/process.h"

namespace kovra::testing {
namespace {

// Returns nullopt when the variable is unset, so an empty value stays distinct from a missing one.
std::optional<std::string> GetEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace

// Unlinking first makes the stream create a new file, so chmod sets the mode whatever the old
// file's permissions were; a failed write throws runtime_error before chmod runs.
void WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  ::unlink(path.c_str());
  {
    std::ofstream out(path, std::ios::binary);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path);
  }
  ::chmod(path.c_str(), mode);
}

// A file that cannot be opened leaves the stream empty, so the result is an empty string rather
// than an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void WriteScript(const std::string& path, const std::string& body) {
  WriteFile(path, "#!/bin/sh\n" + body + "\n", 0755);
}

// When PATH is unset the fallback list is appended, so the prefixed directory is never the only
// entry.
PathPrepend::PathPrepend(const std::string& dir)
    : env_("PATH", dir + ":" + GetEnv("PATH").value_or("/usr/sbin:/usr/bin:/sbin:/bin")) {}

// Binding to port 0 lets the kernel choose a port, which getsockname reads back; the socket is
// closed before returning, so nothing holds the port afterwards.
int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  return WaitFor(condition, limit);
}

}  // namespace kovra::testing
