#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/fd.h"
#include "core/json.h"

/// The client/daemon protocol: one JSON request and one JSON response per
/// connection over the daemon's Unix-domain socket, each a compact object
/// followed by a newline.
namespace kovra::daemonrpc {

struct Request {
  std::string ID;
  std::string Method;
  std::optional<json::Value> Params;  // an object when present
};

struct Error {
  std::string Code;
  std::string Message;
};

struct Response {
  std::string ID;
  bool OK = false;
  std::optional<json::Record> Result;  // records keep their declared order
  std::optional<Error> Err;
};

std::string Encode(const Request& request);
std::string Encode(const Response& response);
/// Strict decoding: a field of the wrong JSON type is an error.
kovra::Result<Request> DecodeRequest(std::string_view text);
kovra::Result<Response> DecodeResponse(std::string_view text);

/// Reads from `fd` until the first complete JSON value has arrived and
/// returns its text; bytes after it are left unread or ignored. Fails at end
/// of input, on a read error, when more than `limit` bytes arrive first, or
/// when `want_object` is set and the value does not start as an object.
kovra::Result<std::string> ReadValue(int fd, size_t limit, bool want_object);

/// Writes all of `data`; MSG_NOSIGNAL keeps a closed peer from killing us.
kovra::Status WriteAll(int fd, std::string_view data);

/// Connects to a Unix-domain stream socket, waiting at most `timeout`.
kovra::Result<UniqueFd> ConnectUnix(const std::string& path, std::chrono::milliseconds timeout);

inline constexpr std::chrono::milliseconds kCallConnectTimeout{5000};
inline constexpr size_t kMaxMessage = 1 << 20;

/// Sends one request to the daemon and returns its result.
kovra::Result<json::Value> Call(const std::string& socket_path, const std::string& method,
                                const std::optional<json::Value>& params = std::nullopt);

}  // namespace kovra::daemonrpc
