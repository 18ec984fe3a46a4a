#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "sandbox/sandbox.h"
#include "support/temp_env.h"

namespace kovra::testing {

/// libcurl's one-time initialisation, as each program's main does it.
class CurlEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { curl_global_init(CURL_GLOBAL_DEFAULT); }
  void TearDown() override { curl_global_cleanup(); }
};

inline ::testing::Environment* const kCurlEnvironment =
    ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

/// Every header of a recorded request as "Name: value", sorted by name,
/// without Host (its port changes from run to run).
inline std::vector<std::string> HeaderLines(const sandbox::RecordedRequest& request) {
  std::vector<std::string> lines;
  for (const auto& [name, value] : request.headers) {
    if (name != "Host") lines.push_back(name + ": " + value);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

/// A sandbox service for one test, with the environment pointing clients at
/// it (KOVRA_API_URL, KOVRA_WEB_URL, SSL_CERT_FILE) until the test ends.
class SandboxFixture : public ::testing::Test {
 protected:
  void SetUp() override { StartSandbox({}); }

  void StartSandbox(sandbox::Options options) {
    sandbox_.reset();
    auto started = sandbox::Sandbox::Start(std::move(options));
    ASSERT_TRUE(started) << started.error().message();
    sandbox_ = std::move(*started);
    env_.Set("KOVRA_API_URL", sandbox_->BaseURL());
    env_.Set("KOVRA_WEB_URL", sandbox_->Origin());
    env_.Set("SSL_CERT_FILE", sandbox_->CertFile());
    env_.Set("SSL_CERT_DIR", std::nullopt);
  }

  sandbox::Sandbox& sandbox() { return *sandbox_; }

  ScopedEnv env_;
  std::unique_ptr<sandbox::Sandbox> sandbox_;
};

}  // namespace kovra::testing
