/*
 * Tests the daemon server's method table through dispatch and the integer reader intParam.
 * Dispatch results are encoded to their wire form, so the tests also fix how a handler's error
 * reaches the client.
 */
#include "daemon/server.h"

#include <gtest/gtest.h>

namespace kovra::daemon {
namespace {

TEST(Dispatch, MethodTableAndUnknownMethods) {
  Server server = NewServer();
  server.Register("ping", [](const Params&) -> MethodResult { return json::Value{{"pong", "1"}}; });
  server.Register("fails", [](const Params&) -> MethodResult {
    return std::unexpected(MethodError{"connect", "no & way"});
  });

  EXPECT_EQ(daemonrpc::Encode(server.dispatch("9", "ping", std::nullopt)),
            "{\"id\":\"9\",\"ok\":true,\"result\":{\"pong\":\"1\"}}\n");
  EXPECT_EQ(daemonrpc::Encode(server.dispatch("1", "fails", std::nullopt)),
            "{\"id\":\"1\",\"ok\":false,\"error\":{\"code\":\"connect\",\"message\":\"no \\u0026 "
            "way\"}}\n");
  // Names match exactly. A different case, the empty name and an unregistered name all come back
  // as unknown_method, with the name itself as the message.
  for (const char* name : {"Ping", "", "nope"}) {
    auto r = server.dispatch("1", name, std::nullopt);
    EXPECT_FALSE(r.OK);
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err->Code, "unknown_method");
    EXPECT_EQ(r.Err->Message, name);
  }
}

// 2.9 and -2.9 show truncation toward zero. 1e300 fails the range check. Strings, booleans, null
// and arrays give 0 without any conversion.
TEST(IntParam, Table) {
  const std::pair<const char*, int64_t> cases[] = {
      {R"({"number":2.9})", 2},
      {R"({"number":-2.9})", -2},
      {R"({"number":7})", 7},
      {R"({"number":"2"})", 0},
      {R"({"number":true})", 0},
      {R"({"number":null})", 0},
      {R"({"number":[1]})", 0},
      {R"({"number":1e300})", 0},
      {R"({"number":-9223372036854775808})", INT64_MIN},
      {R"({"number":18446744073709551615})", 0},
      {R"({"other":1})", 0},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(intParam(*json::Parse(text), "number"), want) << text;
  }
  EXPECT_EQ(intParam(std::nullopt, "number"), 0);
}

}  // namespace
}  // namespace kovra::daemon
