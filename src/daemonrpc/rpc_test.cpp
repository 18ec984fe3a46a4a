/*
 * Tests the protocol over real Unix-domain sockets: exact wire strings from Encode, the type
 * checks in DecodeRequest, the whole Call path against a one-shot scripted listener, Call's
 * message when nothing listens, and where ReadValue stops and how it bounds size. ScriptedListener
 * binds and listens in its constructor, before its thread accepts, so a client may connect as soon
 * as the constructor returns.
 */
#include "daemonrpc/rpc.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <thread>

#include "support/temp_env.h"

namespace kovra::daemonrpc {
namespace {

using kovra::testing::TempDir;

// A listener that answers one connection with a fixed reply (or none) and
// remembers what the client sent.
class ScriptedListener {
 public:
  ScriptedListener(const std::string& path, std::string reply) : path_(path) {
    fd_ = UniqueFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    EXPECT_EQ(bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_.get(), 4), 0);
    // Serves exactly one connection. An empty reply means nothing is written, and the connection
    // closes unanswered when conn goes out of scope.
    thread_ = std::thread([this, reply] {
      UniqueFd conn(accept(fd_.get(), nullptr, nullptr));
      auto got = ReadValue(conn.get(), kMaxMessage, true);
      if (got) received_ = *got;
      if (!reply.empty()) (void)WriteAll(conn.get(), reply);
    });
  }
  ~ScriptedListener() { thread_.join(); }
  const std::string& received() const { return received_; }

 private:
  std::string path_;
  UniqueFd fd_;
  std::thread thread_;
  std::string received_;
};

TEST(Encode, WireFormOfRecords) {
  // The expected strings below show the keys sorted, not in the order they are written here.
  json::Value params = {{"number", 3}, {"country_code", "DE"}};
  EXPECT_EQ(
      Encode(Request{"1", "connect", params}),
      "{\"id\":\"1\",\"method\":\"connect\",\"params\":{\"country_code\":\"DE\",\"number\":3}}\n");
  // No params encodes as "params":null, not as a missing key.
  EXPECT_EQ(Encode(Request{"1", "status", std::nullopt}),
            "{\"id\":\"1\",\"method\":\"status\",\"params\":null}\n");
  json::Value status = {
      {"state", "disconnected"}, {"openvpn_pid", 0}, {"country", ""}, {"country_code", ""}};
  EXPECT_EQ(Encode(Response{"1", true, status, std::nullopt}),
            "{\"id\":\"1\",\"ok\":true,\"result\":{\"country\":\"\",\"country_code\":\"\","
            "\"openvpn_pid\":0,\"state\":\"disconnected\"}}\n");
  EXPECT_EQ(Encode(Response{"1", false, std::nullopt, Error{"unknown_method", "Status"}}),
            "{\"id\":\"1\",\"ok\":false,\"error\":{\"code\":\"unknown_method\",\"message\":"
            "\"Status\"}}\n");
}

TEST(Decode, RequestFieldTypesAreChecked) {
  EXPECT_TRUE(DecodeRequest(R"({"id":"1","method":"ping"})"));
  // A missing id, a null params and unknown keys are all accepted; only a wrong type fails.
  EXPECT_TRUE(DecodeRequest(R"({"method":"ping","params":null,"extra":[1]})"));
  EXPECT_FALSE(DecodeRequest(R"({"id":"1","method":"ping","params":[]})"));
  EXPECT_FALSE(DecodeRequest(R"({"id":"1","method":7})"));
  EXPECT_FALSE(DecodeRequest(R"({"id":1,"method":"ping"})"));
  EXPECT_FALSE(DecodeRequest(R"(["ping"])"));
}

struct CallCase {
  const char* name;
  std::string reply;
  bool ok;
  std::string want;  // result as compact JSON, or the start of the error
};

TEST(Call, AgainstScriptedListener) {
  const CallCase cases[] = {
      {"result", "{\"id\":\"1\",\"ok\":true,\"result\":{\"pong\":\"1\"}}\n", true,
       R"({"pong":"1"})"},
      {"id mismatch and no result", R"({"id":"7","ok":true})", true, "null"},
      {"closed without answer", "", false, "daemon response: "},
      {"not a response", "[1]", false, "daemon response: "},
      {"bare failure", R"({"ok":false})", false, "daemon error"},
      {"error record",
       R"({"id":"1","ok":false,"error":{"code":"unknown_method","message":"Status"}})", false,
       "unknown_method: Status"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir / "s.sock";
    auto result = [&] {
      ScriptedListener listener(path, c.reply);
      auto r = Call(path, "status");
      return std::make_pair(r, listener.received());
    }();
    // Every case also checks what the listener got. ReadValue cut that at the end of the object,
    // so the newline is gone.
    EXPECT_EQ(result.second, R"({"id":"1","method":"status","params":null})");
    ASSERT_EQ(result.first.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(json::Compact(*result.first), c.want);
    } else {
      // rfind with position 0 matches only at the start, so this is a prefix test.
      EXPECT_EQ(result.first.error().message().rfind(c.want, 0), 0u)
          << result.first.error().message();
    }
  }
}

TEST(Call, NoListenerSaysDaemonNotRunning) {
  TempDir dir;
  auto r = Call(dir / "missing.sock", "ping");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("daemon not running — start with: kovra daemon start (", 0),
            0u)
      << r.error().message();
  // Call wraps the connect failure, so the cause holds the original error.
  ASSERT_NE(r.error().cause(), nullptr);
}

TEST(ReadValue, StopsAtFirstValueAndBoundsSize) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  UniqueFd a(fds[0]), b(fds[1]);
  // The trailing bytes arrive in the same read and are dropped; only the first object is returned.
  ASSERT_TRUE(WriteAll(b.get(), R"({"id":"1","method":"ping"} trailing {garbage)"));
  auto got = ReadValue(a.get(), kMaxMessage, true);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, R"({"id":"1","method":"ping"})");

  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  UniqueFd c(fds[0]), d(fds[1]);
  std::thread writer([&] {
    // The string never closes, so ReadValue can only stop through the size check on the 2 MiB
    // against a 1 MiB limit.
    std::string big = "{\"id\":\"" + std::string(2 * kMaxMessage, 'x');
    (void)WriteAll(d.get(), big);
    d.reset();
  });
  EXPECT_FALSE(ReadValue(c.get(), kMaxMessage, true));
  // Closing the reader makes the writer's blocked send fail instead of waiting for room forever,
  // so the join can return.
  c.reset();
  writer.join();
}

}  // namespace
}  // namespace kovra::daemonrpc
