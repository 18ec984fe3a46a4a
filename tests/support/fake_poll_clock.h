#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "api/device_auth.h"

namespace kovra::testing {

/// Time that moves only when the code under test sleeps; records each sleep
/// in whole seconds.
class FakePollClock : public api::PollClock {
 public:
  std::chrono::steady_clock::time_point Now() override { return now_; }
  void Sleep(std::chrono::nanoseconds duration) override {
    sleeps.push_back(std::chrono::duration_cast<std::chrono::seconds>(duration).count());
    now_ += duration;
  }
  std::vector<int64_t> sleeps;

 private:
  std::chrono::steady_clock::time_point now_{};
};

}  // namespace kovra::testing
