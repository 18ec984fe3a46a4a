#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/fd.h"
#include "core/json.h"
#include "daemonrpc/rpc.h"

namespace kovra::testing {

/// A scripted stand-in for kovrad: listens on a socket path and answers each
/// method with whatever its handler returns, recording every request. It
/// writes no pid file, so clients take it for a current daemon.
class FakeDaemon {
 public:
  /// Returns the whole response line for a request.
  using Handler = std::function<std::string(const json::Value& params)>;

  explicit FakeDaemon(std::string socket_path) : path_(std::move(socket_path)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    unlink(path_.c_str());
    listener_ = UniqueFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener_.get(), 64);
    thread_ = std::thread([this] { Serve(); });
  }
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;
  ~FakeDaemon() {
    stop_ = true;
    thread_.join();
    unlink(path_.c_str());
  }

  void On(const std::string& method, Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_[method] = std::move(handler);
  }
  /// Answers `method` with a fixed successful result.
  void Result(const std::string& method, const std::string& result_json) {
    On(method, [result_json](const json::Value&) { return Ok(result_json); });
  }

  static std::string Ok(const std::string& result_json) {
    return "{\"id\":\"1\",\"ok\":true,\"result\":" + result_json + "}\n";
  }
  static std::string Err(const std::string& code, const std::string& message) {
    return "{\"id\":\"1\",\"ok\":false,\"error\":" +
           json::Compact(json::Value{{"code", code}, {"message", message}}) + "}\n";
  }

  /// The requests served so far, each {"method": ..., "params": ...}.
  std::vector<json::Value> Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<std::string> Methods() const {
    std::vector<std::string> methods;
    for (const auto& r : Requests()) methods.push_back(r["method"].get<std::string>());
    return methods;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd pfd{listener_.get(), POLLIN, 0};
      if (poll(&pfd, 1, 20) <= 0) continue;
      UniqueFd conn(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn) Answer(conn.get());
    }
  }

  void Answer(int fd) {
    auto text = daemonrpc::ReadValue(fd, daemonrpc::kMaxMessage, true);
    if (!text) return;  // a probe: connected and closed without a request
    auto request = json::Parse(*text);
    if (!request || !request->is_object()) return;
    std::string method = request->value("method", "");
    json::Value params = request->contains("params") ? (*request)["params"] : json::Value();
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(json::Value{{"method", method}, {"params", params}});
      if (auto it = handlers_.find(method); it != handlers_.end()) handler = it->second;
    }
    std::string response = handler ? handler(params) : Err("unknown_method", method);
    (void)daemonrpc::WriteAll(fd, response);
  }

  std::string path_;
  UniqueFd listener_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::map<std::string, Handler> handlers_;
  std::vector<json::Value> requests_;
  std::thread thread_;
};

}  // namespace kovra::testing
