#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "daemonrpc/rpc.h"

namespace kovra::daemon {

/// A method's failure: the catalogue's error code and the message met.
struct MethodError {
  std::string code;
  std::string message;
};
using MethodResult = std::expected<json::Record, MethodError>;
using Params = std::optional<json::Value>;
using Handler = std::function<MethodResult(const Params& params)>;

/// The daemon's socket server: a method table, shutdown steps, and the
/// accept loop that serves each connection on a thread of its own.
class Server {
 public:
  void Register(const std::string& method, Handler handler);
  void AddShutdownStep(std::function<void()> step);

  /// Listens on the daemon socket and serves until SIGINT or SIGTERM ends
  /// the process; returns only when start-up fails.
  Status Run();

  daemonrpc::Response dispatch(const std::string& id, const std::string& method,
                               const Params& params) const;
  /// Serves the one exchange of an accepted connection, then closes it.
  void handleConn(UniqueFd conn) const;

 private:
  void Shutdown() const;
  /// Hands an accepted connection to a thread of its own.
  void serveInThread(UniqueFd conn) const;

  std::map<std::string, Handler> methods_;
  std::vector<std::function<void()>> shutdown_steps_;
};

Server NewServer();

/// The whole number under `key` (JSON numbers truncated toward zero), 0 when
/// absent, out of range or not a number.
int64_t intParam(const Params& params, const std::string& key);

/// Opens /dev/null on descriptors 0, 1 and 2 where they are closed, so that
/// no later socket or file takes those numbers.
void ReserveStandardDescriptors();

}  // namespace kovra::daemon
