// Many clients at once against one kovrad (with the sandbox service and the
// fake OpenVPN) while connects and disconnects run: every request answered,
// no deadlock, and the state's lock never held across the service's network
// work.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <iostream>
#include <thread>

#include "daemon/daemon_world.h"
#include "stress/stress.h"

namespace kovra::testing {
namespace {

using namespace std::chrono_literals;

class ConcurrencyTest : public DaemonWorld {};

TEST_F(ConcurrencyTest, HundredClientsAreAllAnsweredWhileConnectsRun) {
  const int clients = 100;
  // With KOVRA_STRESS_LONG=1 both counts are 100, otherwise 10.
  const int requests_each = StressCount(10, 100);
  const int cycles = StressCount(10, 100);
  LogIn();
  StartDaemon();

  std::atomic<bool> clients_done{false};
  auto churn = std::async(std::launch::async, [&] {
    int failures = 0;
    // Runs at least `cycles` rounds and keeps going until the clients finish, so connects overlap
    // every client request.
    for (int i = 0; i < cycles || !clients_done; ++i) {
      // Each failed call adds 1, so a return of 0 means every call succeeded.
      failures += !Call("connect", json::Value{{"country_code", "DE"}});
      failures += !Call("disconnect");
    }
    return failures;
  });

  std::atomic<int> answered{0};
  // One slot per client lets each thread keep its first error without a lock.
  std::vector<std::string> errors(clients);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      for (int r = 0; r < requests_each; ++r) {
        // Even rounds ask for status, odd rounds ping.
        auto reply = Call(r % 2 == 0 ? "status" : "ping");
        if (reply) {
          ++answered;
        } else if (errors[c].empty()) {
          errors[c] = reply.error().message();
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Set only after every client has joined; churn stops after its current round.
  clients_done = true;
  EXPECT_EQ(churn.get(), 0);

  for (int c = 0; c < clients; ++c) EXPECT_EQ(errors[c], "") << "client " << c;
  // In the bounded run 100 clients times 10 requests gives 1000.
  EXPECT_EQ(answered.load(), clients * requests_each);
  std::cout << clients << " clients x " << requests_each << " requests, " << answered
            << " answered, during at least " << cycles << " connect/disconnect cycles\n";
  EXPECT_TRUE(Call("ping"));
}

TEST_F(ConcurrencyTest, StatusIsAnsweredWhileAConnectWaitsForTheService) {
  sandbox::Options slow;
  // The sandbox holds the server list for 10 s, keeping the connect inside its network work.
  slow.server_list_delay = 10s;
  StartSandbox(slow);
  LogIn();
  StartDaemon();

  std::atomic<bool> connect_returned{false};
  auto connect = std::async(std::launch::async, [&] {
    auto result = Call("connect", json::Value{{"country_code", "DE"}});
    connect_returned = true;
    return result.has_value();
  });
  // The connect is now inside its network work: the service holds the list.
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const auto& request : sandbox().Requests()) {
          if (request.target.ends_with("/vpn/servers")) return true;
        }
        return false;
      },
      20s));
  auto status = Call("status");
  ASSERT_TRUE(status) << status.error().message();
  // The connect has not returned, so status did not wait for it.
  EXPECT_FALSE(connect_returned) << "status waited for the connect's network work";
  // The state stays "disconnected" while the connect is still in progress.
  EXPECT_EQ(status->value("state", ""), "disconnected");
  EXPECT_TRUE(Call("ping"));
  // The connect succeeds once the 10 s delay ends.
  EXPECT_TRUE(connect.get());
}

}  // namespace
}  // namespace kovra::testing
