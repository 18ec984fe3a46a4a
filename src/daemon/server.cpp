#include "daemon/server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <system_error>
#include <thread>

#include "paths/paths.h"

namespace kovra::daemon {
namespace {

// The pause before accepting again when the process has run out of
// descriptors, memory or threads.
constexpr std::chrono::milliseconds kAcceptBackoff{10};

Result<UniqueFd> Listen(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return Fail(Error("listen unix " + path + ": socket path longer than " +
                      std::to_string(sizeof addr.sun_path - 1) + " bytes"));
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Fail(SysError("socket", "", errno));
  // Bound under a private umask: no other user can reach the socket, not
  // even between bind and chmod.
  mode_t old_mask = umask(0177);
  int rc = bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int err = errno;
  umask(old_mask);
  if (rc != 0) return Fail(SysError("listen unix", path, err));
  if (listen(fd.get(), SOMAXCONN) != 0) return Fail(SysError("listen unix", path, errno));
  return fd;
}

void WritePidFile(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return;
  std::string text = std::to_string(getpid()) + "\n";
  (void)!write(fd.get(), text.data(), text.size());
}

bool PeerIsOwnUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == geteuid();
}

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

Server NewServer() { return Server(); }

void Server::Register(const std::string& method, Handler handler) {
  methods_[method] = std::move(handler);
}

void Server::AddShutdownStep(std::function<void()> step) {
  shutdown_steps_.push_back(std::move(step));
}

daemonrpc::Response Server::dispatch(const std::string& id, const std::string& method,
                                     const Params& params) const {
  auto it = methods_.find(method);
  if (it == methods_.end()) {
    return {id, false, std::nullopt, daemonrpc::Error{"unknown_method", method}};
  }
  MethodResult result = it->second(params);
  if (!result)
    return {id, false, std::nullopt, daemonrpc::Error{result.error().code, result.error().message}};
  return {id, true, std::move(*result), std::nullopt};
}

void Server::handleConn(UniqueFd conn) const {
  if (!PeerIsOwnUser(conn.get())) return;
  auto text = daemonrpc::ReadValue(conn.get(), daemonrpc::kMaxMessage, true);
  if (!text) return;
  auto request = daemonrpc::DecodeRequest(*text);
  if (!request) return;
  auto response = dispatch(request->ID, request->Method, request->Params);
  (void)daemonrpc::WriteAll(conn.get(), daemonrpc::Encode(response));
}

void Server::Shutdown() const {
  for (const auto& step : shutdown_steps_) step();
  unlink(paths::DaemonSocketPath().c_str());
  unlink(paths::DaemonPIDPath().c_str());
}

Status Server::Run() {
  // Blocked before any thread starts, so every thread inherits the mask and
  // only the signal thread below receives them; a stop request that arrives
  // during start-up waits in the queue.
  sigset_t stop = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  if (auto status = paths::EnsureDirs(); !status) return status;
  const std::string socket_path = paths::DaemonSocketPath();
  unlink(socket_path.c_str());
  auto listener = Listen(socket_path);
  if (!listener) return Fail(listener.error());
  chmod(socket_path.c_str(), 0600);
  WritePidFile(paths::DaemonPIDPath());

  std::thread([this, stop] {
    int signal = 0;
    while (sigwait(&stop, &signal) != 0) {
    }
    Shutdown();
    _exit(0);
  }).detach();

  while (true) {
    UniqueFd conn(accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) {
      // Out of descriptors or memory, the connection stays queued and the
      // listener readable: wait for running requests to free some instead
      // of spinning on accept.
      if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(kAcceptBackoff);
      continue;
    }
    serveInThread(std::move(conn));
  }
}

void Server::serveInThread(UniqueFd conn) const {
  try {
    std::thread([this, c = std::move(conn)]() mutable { handleConn(std::move(c)); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the connection closes unanswered and the daemon
    // carries on.
    std::this_thread::sleep_for(kAcceptBackoff);
  }
}

int64_t intParam(const Params& params, const std::string& key) {
  if (!params || !params->is_object()) return 0;
  auto it = params->find(key);
  if (it == params->end()) return 0;
  if (auto whole = json::AsInt64(*it)) return *whole;
  if (!it->is_number_float()) return 0;
  double value = std::trunc(it->get<double>());
  // 2^63 is exactly representable; anything from there on does not fit.
  if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0)) return 0;
  return static_cast<int64_t>(value);
}

void ReserveStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0 && null_fd != fd) {
      dup2(null_fd, fd);
      close(null_fd);
    }
  }
}

}  // namespace kovra::daemon
