// The kovra-sandbox program as the demo runs it: settings in a file, a
// profile file served for every server, automatic approval, stop on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>

#include "api/client.h"
#include "core/file.h"
#include "support/fake_poll_clock.h"
#include "support/process.h"
#include "support/sandbox_env.h"
#include "support/temp_env.h"

namespace kovra::sandbox {
namespace {

// Splits on newlines and keeps each line at its first '=', so "A=b=c" gives A -> "b=c"; lines
// without '=' are skipped, a final line without a newline is still read, and a repeated key keeps
// its last value.
std::map<std::string, std::string> ParseInfo(const std::string& text) {
  std::map<std::string, std::string> values;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    if (auto eq = line.find('='); eq != std::string::npos)
      values[line.substr(0, eq)] = line.substr(eq + 1);
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return values;
}

TEST(SandboxProgram, ServesTheNamedProfileUntilTerminated) {
  kovra::testing::TempDir dir;
  // The test profile has no ca contents worth checking; it only has to come back byte for byte.
  const std::string profile = "client\nremote 10.200.0.1 1194\n<ca>\nx\n</ca>\n";
  ASSERT_TRUE(WriteFileAtomic(dir / "client.ovpn", profile, 0600));
  // "--approve-after 0" makes the first poll return the approval, and --cert-dir puts the
  // certificate in dir.
  kovra::testing::Child child({kovra::testing::BinDir() + "/kovra-sandbox", "--profile",
                               dir / "client.ovpn", "--approve-after", "0", "--info-file",
                               dir / "info", "--cert-dir", dir.path()});
  // The file is written before the same lines go to standard output.
  ASSERT_TRUE(kovra::testing::WaitFor([&] { return ParseInfo(child.Stdout()).size() == 3; }));
  // value() throws when the info file cannot be read, which fails the test.
  auto info = ParseInfo(ReadFile(dir / "info").value());
  EXPECT_EQ(ParseInfo(child.Stdout()), info);
  ASSERT_TRUE(info["KOVRA_API_URL"].ends_with("/api/v1"));
  // The certificate file is named sandbox-ca.pem inside --cert-dir.
  EXPECT_EQ(info["SSL_CERT_FILE"], dir / "sandbox-ca.pem");

  kovra::testing::ScopedEnv env;
  // The client is built only after all three settings are in the environment.
  for (const auto& [name, value] : info) env.Set(name, value);
  api::Client client = api::New();
  client.Clock = std::make_shared<kovra::testing::FakePollClock>();
  auto start = client.StartDeviceAuth("demo");
  ASSERT_TRUE(start) << start.error().message();
  auto login = client.WaitForDeviceToken(start->DeviceCode, start->Interval, start->ExpiresIn);
  ASSERT_TRUE(login) << login.error().message();
  auto session = client.ExchangeVPNSession(login->Token, "linux", "0.1.0");
  ASSERT_TRUE(session) << session.error().message();
  // Both ids are in the default catalogue, and each returns the file named by --profile.
  for (const char* id : {"de-1", "us-2"}) {
    auto served = client.FetchServerConfig(id, session->ConfigToken);
    ASSERT_TRUE(served) << served.error().message();
    EXPECT_EQ(*served, profile);
  }

  // SIGTERM must end the program through its sigwait path with exit status 0.
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(), 0);
}

}  // namespace
}  // namespace kovra::sandbox
