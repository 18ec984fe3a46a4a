/*
 * Implements the wire side of the client/daemon protocol: compact JSON lines out, strict decoding
 * in, reading one JSON value from a socket under a size bound, writing every byte, and the
 * client's timed connect. Call chains these: ConnectUnix, WriteAll of the encoded request,
 * ReadValue without a limit, DecodeResponse, then a mapping of ok, result and error onto a Result.
 * The daemon side uses ReadValue with kMaxMessage and want_object, DecodeRequest and Encode of a
 * Response.
 */
#include "daemonrpc/rpc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

namespace kovra::daemonrpc {
namespace {

using kovra::Fail;

kovra::Error TypeError(std::string_view what, const json::Value& value) {
  return kovra::Error("cannot read " + json::TypeName(value) + " as " + std::string(what));
}

// An absent or null key leaves out untouched, so the field keeps its default. Any other non-string
// type fails with a message that names the key.
kovra::Status ReadStringField(const json::Value& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(TypeError(std::string("\"") + key + "\"", *it));
  out = it->get<std::string>();
  return {};
}

kovra::Result<json::Value> ParseObject(std::string_view text) {
  auto value = json::Parse(text);
  if (!value) return Fail(value.error());
  // Arrays and scalars are refused here, so every decoder below can look keys up on an object.
  if (!value->is_object()) return Fail(TypeError("a message object", *value));
  return value;
}

// Waits until the socket's pending connect finishes or the deadline passes.
kovra::Status FinishConnect(int fd, const std::string& path, std::chrono::milliseconds timeout) {
  // POLLOUT is reported once the nonblocking connect has finished, with or without success;
  // SO_ERROR then tells which.
  pollfd pfd{fd, POLLOUT, 0};
  int ready;
  do {
    ready = poll(&pfd, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  // A zero from poll means the timeout passed with the connect still pending.
  if (ready == 0) return Fail(kovra::Error("connect " + path + ": timed out"));
  if (ready < 0) return Fail(SysError("connect", path, errno));
  int err = 0;
  socklen_t len = sizeof err;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) return Fail(SysError("connect", path, err));
  return {};
}

}  // namespace

std::string Encode(const Request& request) {
  json::Record out;
  out["id"] = request.ID;
  out["method"] = request.Method;
  // A missing Params is written as an explicit null, not left out, so every encoded request
  // carries all three keys.
  out["params"] = request.Params ? json::Record(*request.Params) : json::Record(nullptr);
  return json::Compact(out) + "\n";
}

std::string Encode(const Response& response) {
  json::Record out;
  out["id"] = response.ID;
  out["ok"] = response.OK;
  // result and error are written only when set, so a success has no error key and a failure no
  // result key.
  if (response.Result) out["result"] = *response.Result;
  if (response.Err) {
    json::Record err;
    err["code"] = response.Err->Code;
    err["message"] = response.Err->Message;
    out["error"] = std::move(err);
  }
  return json::Compact(out) + "\n";
}

kovra::Result<Request> DecodeRequest(std::string_view text) {
  auto value = ParseObject(text);
  if (!value) return Fail(value.error());
  Request request;
  if (auto s = ReadStringField(*value, "id", request.ID); !s) return Fail(s.error());
  if (auto s = ReadStringField(*value, "method", request.Method); !s) return Fail(s.error());
  // A null params reads the same as an absent one and leaves Params empty.
  if (auto it = value->find("params"); it != value->end() && !it->is_null()) {
    if (!it->is_object()) return Fail(TypeError("\"params\"", *it));
    request.Params = *it;
  }
  return request;
}

kovra::Result<Response> DecodeResponse(std::string_view text) {
  auto value = ParseObject(text);
  if (!value) return Fail(value.error());
  Response response;
  if (auto s = ReadStringField(*value, "id", response.ID); !s) return Fail(s.error());
  // OK stays false when the key is absent or null, so such a reply counts as a failure.
  if (auto it = value->find("ok"); it != value->end() && !it->is_null()) {
    if (!it->is_boolean()) return Fail(TypeError("\"ok\"", *it));
    response.OK = it->get<bool>();
  }
  // Unlike the other fields, result is taken as it stands, null or any other type included.
  if (auto it = value->find("result"); it != value->end()) response.Result = json::Record(*it);
  if (auto it = value->find("error"); it != value->end() && !it->is_null()) {
    if (!it->is_object()) return Fail(TypeError("\"error\"", *it));
    Error err;
    if (auto s = ReadStringField(*it, "code", err.Code); !s) return Fail(s.error());
    if (auto s = ReadStringField(*it, "message", err.Message); !s) return Fail(s.error());
    response.Err = err;
  }
  return response;
}

kovra::Result<std::string> ReadValue(int fd, size_t limit, bool want_object) {
  std::string buffer;
  char chunk[4096];
  while (true) {
    // With false, the end of the buffer is not treated as the end of input, so a bare number at
    // the buffer's end stays incomplete until more bytes arrive or EOF.
    json::ScanResult scan = json::ScanValue(buffer, false);
    // A complete value whose end lies past limit falls through. The buffer is then longer than
    // limit too, so the next check fails.
    if (scan.state == json::Scan::kComplete && scan.end <= limit) return buffer.substr(0, scan.end);
    // Reached only while no value within limit is complete. Reading therefore stops once more than
    // limit bytes pile up without one.
    if (buffer.size() > limit) return Fail("message too large");
    if (scan.state == json::Scan::kMalformed) return Fail("invalid JSON");
    // Checked before each read, so a stream that starts with anything but { is refused after its
    // first chunk. Empty or all-whitespace input passes on to the next read.
    if (want_object) {
      size_t first = buffer.find_first_not_of(" \t\r\n");
      if (first != std::string::npos && buffer[first] != '{') return Fail("not a JSON object");
    }
    // Bytes past the value that arrive in the same chunk are read and then dropped with the
    // buffer.
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SysError("read", "", errno));
    if (n == 0) {
      // A scalar may end exactly at end of input.
      scan = json::ScanValue(buffer, true);
      // The size check above already ran on this same buffer, so this result is within limit too.
      if (scan.state == json::Scan::kComplete) return buffer.substr(0, scan.end);
      return Fail("unexpected EOF");
    }
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

kovra::Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may write only part. The loop drops what went out and sends the rest; using send means
    // fd must be a socket.
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SysError("write", "", errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

kovra::Result<UniqueFd> ConnectUnix(const std::string& path, std::chrono::milliseconds timeout) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return Fail(kovra::Error("connect " + path + ": socket path too long"));
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // Nonblocking only so the connect can be bounded by timeout. The flag is cleared again before
  // returning, so later reads and writes block.
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Fail(SysError("socket", "", errno));
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // EAGAIN goes to the same timed wait as EINPROGRESS.
    if (errno != EINPROGRESS && errno != EAGAIN) return Fail(SysError("connect", path, errno));
    if (auto s = FinishConnect(fd.get(), path, timeout); !s) return Fail(s.error());
  }
  int flags = fcntl(fd.get(), F_GETFL);
  fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

kovra::Result<json::Value> Call(const std::string& socket_path, const std::string& method,
                                const std::optional<json::Value>& params) {
  auto conn = ConnectUnix(socket_path, kCallConnectTimeout);
  if (!conn) {
    // The connect error is kept as the cause and its text appended, so the message carries both
    // the hint and the reason.
    return Fail(kovra::Error(
        "daemon not running — start with: kovra daemon start (" + conn.error().message() + ")",
        conn.error()));
  }
  // Every call uses id "1". The reply's id is never compared with it.
  Request request{"1", method, params};
  if (auto s = WriteAll(conn->get(), Encode(request)); !s) return Fail(s.error());
  auto text = ReadValue(conn->get(), SIZE_MAX, false);
  if (!text) return Fail(Wrap("daemon response", text.error()));
  auto response = DecodeResponse(*text);
  if (!response) return Fail(Wrap("daemon response", response.error()));
  // ok decides: an ok reply returns its result, or JSON null when it has none, even if an error
  // record is also present.
  if (response->OK) return response->Result ? json::Value(*response->Result) : json::Value(nullptr);
  if (response->Err) return Fail(response->Err->Code + ": " + response->Err->Message);
  // A failure that carries no error record gets this fixed message.
  return Fail("daemon error");
}

}  // namespace kovra::daemonrpc
