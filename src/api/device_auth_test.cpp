/*
 * Drives the device-login calls of the API client against a scripted local sandbox. The fixture
 * gives every client a fake poll clock, so waits are recorded in clock_->sleeps instead of
 * passing, and tests check each wait in seconds. AnswerPolls queues replies for the token
 * endpoint, and Polls counts how many token requests reached it. LoginThroughSandbox runs start
 * and wait end to end against a sandbox with chosen behaviour.
 */
#include "api/device_auth.h"

#include <gtest/gtest.h>

#include <limits>

#include "api/client.h"
#include "support/fake_poll_clock.h"
#include "support/sandbox_env.h"

namespace kovra::api {
namespace {

using sandbox::Reply;
using std::chrono::seconds;

using FakeClock = testing::FakePollClock;

class DeviceAuthTest : public testing::SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    client_ = New();
    // Without the fake clock WaitForDeviceToken would really sleep between polls, and every wait
    // test reads the recorded sleeps.
    client_.Clock = clock_;
  }
  void AnswerPolls(std::vector<Reply> replies) {
    sandbox().Script("POST", "/auth/device/token", std::move(replies));
  }
  // The whole device login against a sandbox started with `options`.
  Result<LoginData> LoginThroughSandbox(const sandbox::Options& options) {
    StartSandbox(options);
    // The client is built again after StartSandbox and given the fake clock again, because the one
    // from SetUp was made before the restart.
    client_ = New();
    client_.Clock = clock_;
    auto start = client_.StartDeviceAuth("box");
    EXPECT_TRUE(start);
    // A failed start is reported once by EXPECT_TRUE and its error is passed on, so callers see
    // why no login came back.
    if (!start) return Fail(start.error());
    return client_.WaitForDeviceToken(start->DeviceCode, start->Interval, start->ExpiresIn);
  }
  size_t Polls() {
    size_t n = 0;
    // Recorded targets carry the /api/v1 prefix that the scripted path leaves out; each matching
    // request adds one through bool-to-integer conversion.
    for (const auto& r : sandbox().Requests()) n += r.target == "/api/v1/auth/device/token";
    return n;
  }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  Client client_;
};

// A pending answer, a bare 429 that the poll reads as slow_down, and a successful login whose
// numeric user id is kept as its JSON text.
const Reply kPending{400, R"({"success":false,"data":{"error":"authorization_pending"}})"};
const Reply kSlowDown{429, ""};
const Reply kLogin{200,
                   R"({"success":true,"data":{"token":"tok","user":{"email":"e@x.y","id":5}}})"};

TEST_F(DeviceAuthTest, StartSendsClientAndDeviceName) {
  auto start = client_.StartDeviceAuth("my <laptop>");
  ASSERT_TRUE(start) << start.error().message();
  EXPECT_FALSE(start->DeviceCode.empty());
  EXPECT_EQ(start->VerificationURIComplete,
            sandbox().Origin() + "/activate?code=" + start->UserCode);
  EXPECT_EQ(start->Interval, 1);
  auto requests = sandbox().Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/v1/auth/device");
  EXPECT_EQ(requests[0].body, R"({"client_id":"kovra-cli","device_name":"my \u003claptop\u003e"})");
  EXPECT_EQ(
      testing::HeaderLines(requests[0]),
      (std::vector<std::string>{"Accept: application/json", "Content-Length: 63",
                                "Content-Type: application/json", "User-Agent: KovraCLI/0.1.0"}));
}

// 200 and 201 start a flow whatever "success" says, while 202 and 500 fail with the status. An
// interval of zero or less becomes 5 and a positive one is kept. A missing data member fails as
// empty response data.
TEST_F(DeviceAuthTest, StartAnswers) {
  struct Case {
    Reply reply;
    std::string error;  // empty: success
    int64_t interval;
  } cases[] = {
      {{201, R"({"data":{"device_code":"d","interval":0,"expires_in":60}})"}, "", 5},
      {{200, R"({"success":false,"data":{"device_code":"d","interval":-3}})"}, "", 5},
      {{200, R"({"data":{"device_code":"d","interval":7}})"}, "", 7},
      {{202, R"({"data":{"device_code":"d"}})"}, "device auth start failed: HTTP 202", 0},
      {{500, ""}, "device auth start failed: HTTP 500", 0},
      {{200, R"({"success":true})"}, "empty response data", 0},
  };
  for (const auto& c : cases) {
    sandbox().Script("POST", "/auth/device", {c.reply});
    auto start = client_.StartDeviceAuth("x");
    if (c.error.empty()) {
      ASSERT_TRUE(start) << c.reply.body;
      EXPECT_EQ(start->Interval, c.interval);
    } else {
      ASSERT_FALSE(start) << c.reply.body;
      EXPECT_EQ(start.error().message(), c.error);
    }
  }
  sandbox().Script("POST", "/auth/device", {{200, "{"}});
  EXPECT_FALSE(client_.StartDeviceAuth("x"));
}

// A poll ends in a state word, an error or a login. A 400 reads data.error when it is a string and
// otherwise falls back to authorization_pending. 403 means access_denied whatever the body, 410
// means expired_token and 429 means slow_down. A bodiless 500 becomes http_500, while one with a
// message becomes an error. A 200 is judged by success and data.token.
TEST_F(DeviceAuthTest, PollOutcomes) {
  struct Case {
    Reply reply;
    std::string state;
    std::string error;
  } cases[] = {
      {{400, ""}, "authorization_pending", ""},
      {{400, "<html>"}, "authorization_pending", ""},
      {{400, R"({"data":{"error":"slow_down"}})"}, "slow_down", ""},
      {{400, R"({"data":{"error":"access_denied"}})"}, "access_denied", ""},
      {{400, R"({"data":{"error":7}})"}, "authorization_pending", ""},
      {{403, R"({"message":"ignored"})"}, "access_denied", ""},
      {{410, ""}, "expired_token", ""},
      {{429, ""}, "slow_down", ""},
      {{401, R"({"message":"","data":{"error":"authorization_pending"}})"},
       "authorization_pending",
       ""},
      {{500, ""}, "http_500", ""},
      {{500, R"({"message":"boom"})"}, "", "device auth HTTP 500: boom"},
      {{200, R"({"success":false,"message":"nope"})"}, "", "device auth: nope"},
      {{200, R"({"success":false})"}, "", "device auth failed"},
      {{200, R"({"success":true,"data":{"user":{"email":"e"}}})"},
       "",
       "device auth: missing data.token"},
      {{200, R"({"success":true})"}, "", "empty response data"},
  };
  for (const auto& c : cases) {
    AnswerPolls({c.reply});
    auto outcome = client_.PollDeviceToken("dev-code");
    if (!c.error.empty()) {
      ASSERT_FALSE(outcome) << c.reply.body;
      EXPECT_EQ(outcome.error().message(), c.error);
    } else {
      ASSERT_TRUE(outcome) << c.reply.status << c.reply.body;
      EXPECT_FALSE(outcome->Login);
      EXPECT_EQ(outcome->State, c.state) << c.reply.status << c.reply.body;
    }
  }
  AnswerPolls({kLogin});
  auto login = client_.PollDeviceToken("dev-code");
  ASSERT_TRUE(login && login->Login);
  EXPECT_EQ(login->Login->Token, "tok");
  EXPECT_EQ(login->Login->User.Email, "e@x.y");
  EXPECT_EQ(login->Login->User.ID, "5");
  EXPECT_EQ(sandbox().Requests().back().body, R"({"device_code":"dev-code"})");
  // The device code goes in the body, and the poll carries no bearer header.
  EXPECT_FALSE(sandbox().Requests().back().HasHeader("Authorization"));
}

TEST_F(DeviceAuthTest, SlowDownRaisesTheIntervalForGood) {
  // The first poll is immediate, so five polls make four sleeps. From an interval of 3, each
  // slow_down raises the wait: 5, 7, 9. The pending answer after them keeps 9, so the rise is
  // never undone.
  AnswerPolls({kSlowDown, kSlowDown, kSlowDown, kPending, kLogin});
  auto login = client_.WaitForDeviceToken("d", 3, 600);
  ASSERT_TRUE(login) << login.error().message();
  EXPECT_EQ(clock_->sleeps, (std::vector<int64_t>{5, 7, 9, 9}));
  EXPECT_EQ(Polls(), 5u);
}

TEST_F(DeviceAuthTest, ZeroIntervalPollsAtOnceThenEveryFiveSeconds) {
  AnswerPolls({kPending, kPending, kLogin});
  ASSERT_TRUE(client_.WaitForDeviceToken("d", 0, 600));
  // An interval of 0 is replaced by 5 for the sleeps, while the first poll still happens at once.
  EXPECT_EQ(clock_->sleeps, (std::vector<int64_t>{5, 5}));
}

TEST_F(DeviceAuthTest, HugeFiguresFromTheServiceAreBounded) {
  constexpr int64_t kHuge = std::numeric_limits<int64_t>::max();
  AnswerPolls({kSlowDown, kPending, kLogin});
  ASSERT_TRUE(client_.WaitForDeviceToken("d", kHuge, kHuge));
  // Neither the interval nor the slow_down raise on top of it overflows: both waits are cut to
  // 3600 seconds, and the huge expiry still lets the login finish.
  EXPECT_EQ(clock_->sleeps, (std::vector<int64_t>{3600, 3600}));
}

TEST_F(DeviceAuthTest, WaitEndings) {
  struct Case {
    std::vector<Reply> replies;
    int64_t expires_in;
    std::string error;
    size_t polls;
  } cases[] = {
      {{kPending}, 0, "device authorization timed out", 0},
      {{kPending}, 10, "device authorization timed out", 4},  // polls at 0, 3, 6, 9 s
      {{kPending, {403, ""}}, 600, "access denied in browser", 2},
      {{{410, ""}}, 600, "device code expired — run kovra login again", 1},
      {{{400, R"({"data":{"error":"invalid_grant"}})"}}, 600, "device auth: invalid_grant", 1},
      {{{200, R"({"success":true,"data":{}})"}}, 600, "device auth: missing data.token", 1},
  };
  for (const auto& c : cases) {
    // Polls counts all recorded requests, so each case must start from none.
    sandbox().ClearRequests();
    AnswerPolls(c.replies);
    // With interval 3, an expiry of 0 ends before any poll, and an expiry of 10 polls at 0, 3, 6
    // and 9 seconds. Terminal states stop at once, and an unknown state word such as invalid_grant
    // becomes an error naming it.
    auto login = client_.WaitForDeviceToken("d", 3, c.expires_in);
    ASSERT_FALSE(login);
    EXPECT_EQ(login.error().message(), c.error);
    EXPECT_EQ(Polls(), c.polls) << c.error;
  }
}

TEST_F(DeviceAuthTest, SandboxFlowSlowsDownThenApproves) {
  sandbox::Options options;
  options.slow_down_polls = 2;
  options.approve_after_polls = 2;
  auto login = LoginThroughSandbox(options);
  ASSERT_TRUE(login) << login.error().message();
  EXPECT_EQ(login->User.Email, "demo@kovravpn.test");
  // The sandbox's two slow_down answers lift the wait to 5 and then 7 seconds, and it stays at 7
  // until approval.
  EXPECT_EQ(clock_->sleeps, (std::vector<int64_t>{5, 7, 7, 7}));
  // The token it handed out is one the session exchange accepts.
  EXPECT_TRUE(client_.ExchangeVPNSession(login->Token, "linux", "0.1.0"));
}

TEST_F(DeviceAuthTest, SandboxFlowDeniesOrExpires) {
  // Both endings the sandbox can force arrive as the same messages as the scripted 403 and 410
  // answers.
  for (auto [outcome, message] :
       {std::pair{sandbox::DeviceOutcome::kDeny, "access denied in browser"},
        std::pair{sandbox::DeviceOutcome::kExpire,
                  "device code expired — run kovra login again"}}) {
    sandbox::Options options;
    options.device_outcome = outcome;
    auto login = LoginThroughSandbox(options);
    ASSERT_FALSE(login);
    EXPECT_EQ(login.error().message(), message);
  }
}

}  // namespace
}  // namespace kovra::api
