/*
 * Talks to OpenVPN's management interface over a loopback TCP connection. ManagementConnection
 * opens a non-blocking socket and buffers incoming bytes, then returns them as lines or waits for
 * a given text, each step bounded by a deadline. The free functions build on it to send commands,
 * answer the password prompt that comes after opening, read the reply to a state query and
 * classify state lines.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "openvpn/internal.h"

namespace kovra::openvpn {
namespace {

constexpr std::string_view kStatePrefix = ">STATE:";

// Gives the milliseconds left for poll, clamped to 0..1,000,000, so a passed deadline polls
// without waiting and a distant one still fits in an int.
int MillisUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 1'000'000));
}

std::string_view Trim(std::string_view text) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// The second comma-separated field of a ">STATE:" line, or nothing.
std::optional<std::string_view> StateName(std::string_view line) {
  if (!line.starts_with(kStatePrefix)) return std::nullopt;
  size_t first = line.find(',');
  if (first == std::string_view::npos) return std::nullopt;
  size_t second = line.find(',', first + 1);
  // For example, ">STATE:123,CONNECTED,SUCCESS" gives CONNECTED; with no second comma, the rest of
  // the line is returned.
  return line.substr(first + 1, second == std::string_view::npos ? second : second - first - 1);
}

// The reply to "state" carries no ">STATE:" prefix: its lines begin with a
// Unix time.
bool NumberFirstField(std::string_view line) {
  // With no comma the whole line is the field, so a bare number such as "42" also counts.
  std::string_view field = line.substr(0, line.find(','));
  return !field.empty() && std::all_of(field.begin(), field.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
  });
}

}  // namespace

Result<ManagementConnection> ManagementConnection::Connect(int port, Duration timeout) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Fail(SysError("socket", "", errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string where = "127.0.0.1:" + std::to_string(port);
  // The socket is non-blocking, so connect usually returns EINPROGRESS and poll waits for it to
  // become writable.
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) return Fail(SysError("dial", where, errno));
    pollfd waiting{fd.get(), POLLOUT, 0};
    int ready = poll(&waiting, 1, static_cast<int>(timeout.count()));
    // A poll that runs out of time is reported as ETIMEDOUT.
    if (ready <= 0) return Fail(SysError("dial", where, ready == 0 ? ETIMEDOUT : errno));
    int error = 0;
    socklen_t length = sizeof error;
    // Being writable does not mean the connect succeeded; SO_ERROR holds its result.
    getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) return Fail(SysError("dial", where, error));
  }
  return ManagementConnection(std::move(fd));
}

bool ManagementConnection::Fill(Clock::time_point deadline) {
  if (closed_) return false;
  pollfd waiting{fd_.get(), POLLIN, 0};
  int ready;
  while ((ready = poll(&waiting, 1, MillisUntil(deadline))) < 0 && errno == EINTR) {
  }
  // A timeout or poll error returns false without marking the connection closed, so ReadLine
  // reports a passed deadline.
  if (ready <= 0) return false;
  char chunk[4096];
  ssize_t n;
  while ((n = read(fd_.get(), chunk, sizeof chunk)) < 0 && errno == EINTR) {
  }
  // Readable but with no data yet still counts as progress, so callers loop and poll again.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
  // End of stream or a read error closes the connection for good, and every later Fill returns
  // false at once.
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  buffer_.append(chunk, static_cast<size_t>(n));
  return true;
}

Result<std::string> ManagementConnection::ReadLine(Clock::time_point deadline) {
  while (true) {
    size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      // The '\n' is consumed, but a '\r' before it stays in the line for callers to trim.
      buffer_.erase(0, end + 1);
      return line;
    }
    if (!Fill(deadline)) {
      if (closed_) return Fail("management connection closed");
      return Fail("management read: deadline passed");
    }
  }
}

bool ManagementConnection::WaitForText(std::string_view text, Clock::time_point deadline) {
  while (true) {
    size_t at = buffer_.find(text);
    if (at != std::string::npos) {
      // Everything up to and including the text is discarded, along with any bytes before it.
      buffer_.erase(0, at + text.size());
      return true;
    }
    if (!Fill(deadline)) return false;
  }
}

bool ManagementConnection::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd waiting{fd_.get(), POLLOUT, 0};
      // Each wait for send room is limited to 500 ms, whatever deadline the caller has.
      if (poll(&waiting, 1, 500) <= 0) return false;
      continue;
    }
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void sendManagementCommand(ManagementConnection& connection, std::string_view command) {
  connection.Write(std::string(command) + "\r\n");
}

Result<std::string> readManagementState(ManagementConnection& connection,
                                        Clock::time_point deadline) {
  std::optional<std::string> last;
  while (true) {
    if (Clock::now() >= deadline) {
      // Once the deadline has passed, a state line already seen is returned instead of an error.
      if (last) return *last;
      return Fail("timed out reading management state");
    }
    Result<std::string> line = connection.ReadLine(deadline);
    if (!line) {
      if (last) return *last;
      return Fail(line.error());
    }
    std::string_view trimmed = Trim(*line);
    // END closes the reply; if no state line was seen, it returns an empty string rather than an
    // error.
    if (trimmed == "END") return last.value_or("");
    // A hold announced while we wait for the reply would otherwise be lost.
    if (trimmed.starts_with(">HOLD:")) sendManagementCommand(connection, "hold release");
    // A later state line replaces an earlier one, so the last one wins.
    if (trimmed.starts_with(kStatePrefix) || NumberFirstField(trimmed)) last = std::string(trimmed);
  }
}

std::string asStateLine(std::string_view line) {
  // Lines that already carry the prefix, or do not start with a number, come back unchanged;
  // "123,CONNECTED" becomes ">STATE:123,CONNECTED".
  if (line.starts_with(kStatePrefix) || !NumberFirstField(line)) return std::string(line);
  return std::string(kStatePrefix) + std::string(line);
}

bool isConnectedStateLine(std::string_view line) { return StateName(line) == "CONNECTED"; }

bool isFailureStateLine(std::string_view line) {
  std::optional<std::string_view> name = StateName(line);
  return name && (*name == "EXITING" || *name == "AUTH_FAILED" || *name == "RECONNECTING" ||
                  *name == "CONNECTFAILED");
}

Login answerPasswordPrompt(ManagementConnection& connection, const std::string& password,
                           Clock::time_point deadline, const Timings& timings) {
  // Each wait runs for reply_deadline from the current time, but never past the overall deadline.
  auto reply_deadline = [&] { return std::min(deadline, Clock::now() + timings.reply_deadline); };
  if (!connection.WaitForText("ENTER PASSWORD:", reply_deadline())) return Login::kNoPrompt;
  sendManagementCommand(connection, password);
  auto verdict_deadline = reply_deadline();
  while (true) {
    Result<std::string> line = connection.ReadLine(verdict_deadline);
    // With no verdict line before the deadline the login counts as accepted; only a closed
    // connection counts as refused.
    if (!line) return connection.closed() ? Login::kRefused : Login::kAccepted;
    std::string_view trimmed = Trim(*line);
    if (trimmed.starts_with("SUCCESS:")) return Login::kAccepted;
    if (trimmed.starts_with("ERROR:")) return Login::kRefused;
  }
}

}  // namespace kovra::openvpn
