/*
 * Tests the server list parser, the config path encoding and, against a sandbox server, the
 * catalogue listing and profile download. Table tests feed each accepted or refused shape through
 * parseServerList and compare ids or error prefixes. Fixture tests script sandbox replies, call
 * the client and then inspect the recorded requests for method, target, body and headers.
 */
#include "api/vpn.h"

#include <gtest/gtest.h>

#include "api/client.h"
#include "support/sandbox_env.h"

namespace kovra::api {
namespace {

using sandbox::Reply;

// Ids of the servers in order, with an empty string for a server decoded from null.
std::vector<std::string> Ids(const std::vector<VPNServer>& servers) {
  std::vector<std::string> ids;
  for (const auto& s : servers) ids.push_back(s.ID.String());
  return ids;
}

// Covers the bare array, the servers object (empty, null, with mixed numeric and string ids, with
// extra members) and a single server object; numeric id 12 and string "12" both read as "12".
TEST(ParseServerList, AcceptsThreeShapes) {
  struct Case {
    const char* data;
    std::vector<std::string> ids;
  } cases[] = {
      {"[]", {}},
      {" {\"servers\":[]} ", {}},
      {R"({"servers":null})", {}},
      {R"({"servers":[{"id":12},{"id":"12"},{"id":"a"}],"total":3})", {"12", "12", "a"}},
      {R"([{"id":1},null])", {"1", ""}},
      {R"({"id":7,"country_code":"DE"})", {"7"}},
  };
  for (const auto& c : cases) {
    auto servers = parseServerList(c.data);
    ASSERT_TRUE(servers) << c.data << ": " << servers.error().message();
    EXPECT_EQ(Ids(*servers), c.ids) << c.data;
  }
}

// Non-object, non-array data fails in json::Members with "parse server list: "; a bad servers
// member or element fails with "parse servers array: "; a lone object without a usable id gets the
// shape message.
TEST(ParseServerList, RefusesOtherShapes) {
  struct Case {
    const char* data;
    const char* prefix;  // the message, or how it starts
  } cases[] = {
      {"", "empty server list data"},
      {" null ", "empty server list data"},
      {R"("servers")", "parse server list: "},
      {"42", "parse server list: "},
      {"true", "parse server list: "},
      {R"({"name":"x"})", "unexpected server list shape (expected data.servers)"},
      {R"({"id":""})", "unexpected server list shape (expected data.servers)"},
      {R"({"id":5,"is_active":"yes"})", "unexpected server list shape (expected data.servers)"},
      {R"({"servers":{"id":1}})", "parse servers array: "},
      {R"([{"id":1,"is_active":"true"}])", "parse servers array: "},
      {R"([{"id":1,"ping_ms":12.5}])", "parse servers array: "},
      {R"([{"id":true}])", "parse servers array: flexString: "},
      {R"([1])", "parse servers array: "},
      {"[{]", "parse servers array: "},
  };
  for (const auto& c : cases) {
    auto servers = parseServerList(c.data);
    ASSERT_FALSE(servers) << c.data;
    // rfind(prefix, 0) == 0 checks that the message starts with prefix.
    EXPECT_EQ(servers.error().message().rfind(c.prefix, 0), 0u)
        << c.data << " gave " << servers.error().message();
  }
}

// Null city and load give empty optionals while ping_ms 0 stays a present zero; an unknown member
// such as extra is ignored.
TEST(DecodeServer, OptionalsTellAbsentNullAndZeroApart) {
  VPNServer s;
  ASSERT_TRUE(decodeServer(
      R"({"id":"x","city":null,"ping_ms":0,"load_percentage":null,"is_active":true,"extra":{}})",
      s));
  EXPECT_FALSE(s.City);
  EXPECT_EQ(s.PingMS, 0);
  EXPECT_FALSE(s.LoadPercentage);
  EXPECT_TRUE(s.IsActive);
  VPNServer t;
  // An empty city string is present, and a padded numeric string load still reads as 45.5.
  ASSERT_TRUE(decodeServer(R"({"id":"y","city":"","load_percentage":"  45.5 "})", t));
  EXPECT_EQ(t.City, "");
  EXPECT_FALSE(t.PingMS);
  EXPECT_DOUBLE_EQ(LoadPercentFloat(t.LoadPercentage), 45.5);
}

// Unreserved bytes pass unchanged; slashes, query and fragment characters, spaces, percent signs
// and non-ASCII bytes are encoded, and . or .. alone become %2E forms.
TEST(ServerConfigPath, EncodesEveryByteOutsideTheUnreservedSet) {
  struct Case {
    const char* id;
    const char* want;
  } cases[] = {
      {"de-1", "/vpn/servers/de-1/config"},
      {"A.b_c~9", "/vpn/servers/A.b_c~9/config"},
      {"a/b", "/vpn/servers/a%2Fb/config"},
      {"../../auth", "/vpn/servers/..%2F..%2Fauth/config"},
      {"..", "/vpn/servers/%2E%2E/config"},
      {".", "/vpn/servers/%2E/config"},
      {"x?y#z %", "/vpn/servers/x%3Fy%23z%20%25/config"},
      {"é", "/vpn/servers/%C3%A9/config"},
  };
  for (const auto& c : cases) EXPECT_EQ(serverConfigPath(c.id), c.want);
}

class CatalogueTest : public testing::SandboxFixture {};

TEST_F(CatalogueTest, ListsTheSandboxCatalogue) {
  auto servers = New().ListServers();
  ASSERT_TRUE(servers) << servers.error().message();
  ASSERT_EQ(servers->size(), sandbox::Sandbox::DefaultCatalogue().size());
  // Index 1 of the default catalogue is de-2.
  const VPNServer& de2 = (*servers)[1];
  EXPECT_EQ(de2.ID.String(), "de-2");
  EXPECT_EQ(de2.Country, "Germany");
  EXPECT_EQ(de2.CountryCode, "DE");
  EXPECT_EQ(de2.City, "Berlin");
  EXPECT_TRUE(de2.IsActive);
  EXPECT_EQ(de2.PingMS, 24);
  EXPECT_EQ(de2.LoadPercentage->String(), "12.50");
  EXPECT_EQ(de2.Alias, "de-2-alias");

  auto requests = sandbox().Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  // The sandbox records the full target, with the /api/v1 prefix ahead of the client path.
  EXPECT_EQ(requests[0].target, "/api/v1/vpn/servers");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(testing::HeaderLines(requests[0]),
            (std::vector<std::string>{"Accept: application/json", "User-Agent: KovraCLI/0.1.0"}));
}

// A 503 fails before the body is read; a missing success flag fails with an empty message; missing
// or null data fails as empty; a single server and a null servers member succeed.
TEST_F(CatalogueTest, ListAnswers) {
  struct Case {
    Reply reply;
    std::string error;  // empty: success
  } cases[] = {
      {{503, R"({"success":true,"data":[]})"}, "server list: HTTP 503"},
      {{200, R"({"success":false,"message":"maintenance"})"}, "server list failed: maintenance"},
      {{200, R"({"data":[]})"}, "server list failed: "},
      {{200, R"({"success":true})"}, "empty server list data"},
      {{200, R"({"success":true,"data":null})"}, "empty server list data"},
      {{200, R"({"success":true,"data":{"id":7}})"}, ""},
      {{200, R"({"success":true,"data":{"servers":null}})"}, ""},
  };
  for (const auto& c : cases) {
    sandbox().Script("GET", "/vpn/servers", {c.reply});
    auto servers = New().ListServers();
    if (c.error.empty()) {
      EXPECT_TRUE(servers) << c.reply.body;
    } else {
      ASSERT_FALSE(servers) << c.reply.body;
      EXPECT_EQ(servers.error().message(), c.error);
    }
  }
  // A body that is not JSON fails in envelope parsing.
  sandbox().Script("GET", "/vpn/servers", {{200, "oops"}});
  EXPECT_FALSE(New().ListServers());
}

TEST_F(CatalogueTest, ProfileDownload) {
  std::string token = sandbox().IssueConfigToken(std::chrono::seconds(60));
  sandbox().SetProfile("a/b c", "client\r\nremote x 1194\n");
  auto profile = New().FetchServerConfig("a/b c", token);
  ASSERT_TRUE(profile) << profile.error().message();
  EXPECT_EQ(*profile, "client\r\nremote x 1194\n");
  auto request = sandbox().Requests().back();
  EXPECT_EQ(request.method, "POST");
  // The id "a/b c" reaches the sandbox as a%2Fb%20c.
  EXPECT_EQ(request.target, "/api/v1/vpn/servers/a%2Fb%20c/config");
  EXPECT_EQ(request.body, R"({"type":"user"})");
  // Content-Length 15 is the byte length of {"type":"user"}.
  EXPECT_EQ(testing::HeaderLines(request),
            (std::vector<std::string>{"Accept: text/plain", "Authorization: Bearer " + token,
                                      "Content-Length: 15", "Content-Type: application/json",
                                      "User-Agent: KovraCLI/0.1.0"}));
  // The built-in profile of a catalogue server.
  auto builtin = New().FetchServerConfig("de-1", token);
  ASSERT_TRUE(builtin);
  EXPECT_NE(builtin->find("remote de-1.vpn.kovravpn.test 1194"), std::string::npos);
}

TEST_F(CatalogueTest, ProfileRefusals) {
  // A 500-byte body starting with "not found " checks that only its first 200 bytes appear in the
  // message.
  std::string long_body(500, 'x');
  long_body.replace(0, 10, "not found ");
  struct Case {
    Reply reply;
    std::string want;
  } cases[] = {
      {{401, "whatever"}, "config token expired — refresh session with kovra connect"},
      {{403, R"({"message":"forbidden"})"},
       "config token expired — refresh session with kovra connect"},
      {{404, long_body}, "config fetch HTTP 404: " + long_body.substr(0, 200)},
      {{500, "short"}, "config fetch HTTP 500: short"},
      {{502, ""}, "config fetch HTTP 502: "},
  };
  for (const auto& c : cases) {
    sandbox().Script("POST", "/vpn/servers/de-1/config", {c.reply});
    auto profile = New().FetchServerConfig("de-1", "cfg-secret");
    ASSERT_FALSE(profile);
    EXPECT_EQ(profile.error().message(), c.want);
  }
  // With the scripts cleared the sandbox answers by itself: an unknown token is refused like an
  // expired one, and an unknown server gives 404.
  sandbox().ClearScripts();
  // The sandbox itself refuses unknown tokens and servers.
  EXPECT_EQ(New().FetchServerConfig("de-1", "cfg-unknown").error().message(),
            "config token expired — refresh session with kovra connect");
  std::string token = sandbox().IssueConfigToken(std::chrono::seconds(60));
  EXPECT_EQ(
      New().FetchServerConfig("zz-9", token).error().message().rfind("config fetch HTTP 404: ", 0),
      0u);
}

}  // namespace
}  // namespace kovra::api
