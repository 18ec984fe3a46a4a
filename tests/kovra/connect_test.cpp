// kovra countries and kovra connect against a scripted daemon stand-in:
// through pipes, on a pseudo-terminal, and in tmux for the picker.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/client_env.h"
#include "support/fake_daemon.h"
#include "support/process.h"
#include "support/temp_env.h"

namespace kovra {
namespace {

using namespace std::chrono_literals;
using testing::FakeDaemon;
using testing::RunResult;
using testing::WaitFor;
namespace fs = std::filesystem;

const std::string kRows = R"([
  {"number":1,"country_code":"AT","country_name":"Austria","flag":"🇦🇹","status":"unavailable"},
  {"number":2,"country_code":"DE","country_name":"Germany","flag":"🇩🇪","status":"connected"},
  {"number":3,"country_code":"FR","country_name":"France","flag":"🇫🇷","status":"available"},
  {"number":4,"country_code":"JP","country_name":"Japan","flag":"🇯🇵","status":"available"}])";

const std::string kTable =
    "  #  Country              Status\n"
    "  1  🇦🇹  Austria            unavailable\n"
    "  2  🇩🇪  Germany            connected\n"
    "  3  🇫🇷  France             available\n"
    "  4  🇯🇵  Japan              available\n"
    "\n"
    "Connect with: kovra connect --number N  or  --country \"Name\"\n";

std::string Connecting(const std::string& country) {
  return R"({"country":")" + country + R"(","country_code":"XX","state":"connecting"})";
}

class ConnectTest : public ::testing::Test {
 protected:
  ConnectTest() {
    fs::create_directories(RunDir());
    fake_ = std::make_unique<FakeDaemon>(RunDir() + "/kovrad.sock");
    fake_->Result("countries.list", kRows);
    fake_->Result("status", R"({"state":"disconnected","country":""})");
  }

  std::string RunDir() const { return tmp_ / "run/kovravpn"; }
  // Both no-interactive variables are set to no value, so the picker is on unless a case sets one
  // of them.
  testing::EnvOverrides Env() const {
    auto env = testing::ClientEnv(tmp_.path());
    env["KOVRA_NO_INTERACTIVE"] = std::nullopt;
    env["KOVRAVPN_NO_INTERACTIVE"] = std::nullopt;
    return env;
  }
  std::vector<std::string> Argv(std::vector<std::string> args) const {
    args.insert(args.begin(), testing::BinDir() + "/kovra");
    return args;
  }
  // The extra overrides are applied after Env(), so they win over it. A nullopt in them is copied
  // too.
  RunResult Kovra(const std::vector<std::string>& args, testing::EnvOverrides extra = {}) {
    auto env = Env();
    for (auto& [k, v] : extra) env[k] = v;
    return testing::Run(Argv(args), env);
  }
  // Status answers in order; the last one repeats.
  void StatusSequence(std::vector<std::string> results) {
    // The counter lives in a shared_ptr so the copy held by the handler sees every call. With
    // three answers, calls 0, 1 and 2 get answers 0 to 2, and call 3 gets min(3, 2) = 2, and so
    // on. An empty list would make size() - 1 wrap around, so callers always pass at least one
    // answer.
    auto calls = std::make_shared<std::atomic<size_t>>(0);
    fake_->On("status", [results, calls](const json::Value&) {
      size_t i = std::min(calls->fetch_add(1), results.size() - 1);
      return FakeDaemon::Ok(results[i]);
    });
  }
  std::vector<json::Value> ConnectParams() const {
    std::vector<json::Value> params;
    for (const auto& r : fake_->Requests()) {
      if (r["method"] == "connect") params.push_back(r["params"]);
    }
    return params;
  }

  testing::TempDir tmp_;
  std::unique_ptr<FakeDaemon> fake_;
};

// --- countries -------------------------------------------------------------

TEST_F(ConnectTest, CountriesTextAndJsonWhileConnected) {
  auto text = Kovra({"countries"});
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out, kTable);
  // The text form asks for status first and then countries.list, with nothing else in between.
  EXPECT_EQ(fake_->Methods(), (std::vector<std::string>{"status", "countries.list"}));

  // Rows keep their field order; keys a row lacks and wrong types are dropped.
  fake_->Result("countries.list",
                R"([{"status":"connected","server_id":"s1","flag":"<&>","country_name":"Germany",)"
                R"("country_code":"DE","number":2,"extra":1},{"number":"3","country_name":7}])");
  auto json = Kovra({"countries", "--json"});
  EXPECT_EQ(json.code, 0);
  EXPECT_EQ(json.out,
            "[\n"
            "  {\n"
            "    \"number\": 2,\n"
            "    \"country_code\": \"DE\",\n"
            "    \"country_name\": \"Germany\",\n"
            "    \"flag\": \"\\u003c\\u0026\\u003e\",\n"
            "    \"status\": \"connected\"\n"
            "  },\n"
            "  {\n"
            "    \"number\": 0,\n"
            "    \"country_code\": \"\",\n"
            "    \"country_name\": \"\",\n"
            "    \"flag\": \"\",\n"
            "    \"status\": \"\"\n"
            "  }\n"
            "]\n");

  fake_->Result("countries.list", "[]");
  EXPECT_EQ(Kovra({"countries", "--json"}).out, "[]\n");
  // A null result is echoed as null, and --json works before the subcommand as well as after it.
  fake_->Result("countries.list", "null");
  EXPECT_EQ(Kovra({"--json", "countries"}).out, "null\n");
  fake_->On("countries.list",
            [](const json::Value&) { return FakeDaemon::Err("servers", "fetch failed"); });
  // A daemon error gives exit code 1 and "error: <first argument of Err>: <message>" on stderr.
  auto failed = Kovra({"countries"});
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.err, "error: servers: fetch failed\n");
}

// --- connect with flags, into a pipe -----------------------------------------

TEST_F(ConnectTest, FlagsBecomeConnectParams) {
  // Every status answer is connected, so each run ends at its first poll with no progress line.
  fake_->Result("connect", Connecting("Germany"));
  StatusSequence({R"({"state":"connected","country":"Germany"})"});
  struct Case {
    std::vector<std::string> args;
    std::string params;
  } cases[] = {
      {{"connect", "--number", "2"}, R"({"number":2})"},
      {{"connect", "--country-code", "DE"}, R"({"country_code":"DE"})"},
      {{"connect", "--country", "germ"}, R"({"country_name":"germ"})"},
      {{"connect", "--country", "Germany", "--country-code", "DE", "--number", "-1"},
       R"({"country_code":"DE","country_name":"Germany"})"},
  };
  // In the last case, number -1 is taken as a flag value but is not sent, while name and code are
  // both sent. "germ" is passed through as it was typed.
  for (const auto& c : cases) {
    auto before = ConnectParams().size();
    auto r = Kovra(c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Connected to Germany\n");
    auto params = ConnectParams();
    // ASSERT first, so that params.back() is known to come from this run.
    ASSERT_EQ(params.size(), before + 1);
    EXPECT_EQ(json::Compact(params.back()), c.params);
  }
}

TEST_F(ConnectTest, Background) {
  fake_->Result("connect", R"({"state":"connecting","country_code":"JP","country":"Japan"})");
  // --background returns on the connect answer alone and names the country that answer gives.
  auto text = Kovra({"connect", "--number", "4", "--background"});
  EXPECT_EQ(text.code, 0);
  EXPECT_EQ(text.out, "Connecting to Japan… (background)\n");
  auto json = Kovra({"--json", "connect", "--background", "--country-code", "JP"});
  EXPECT_EQ(json.out,
            "{\n  \"country\": \"Japan\",\n  \"country_code\": \"JP\",\n"
            "  \"state\": \"connecting\"\n}\n");
  // Neither background run polls status.
  for (const auto& r : fake_->Requests()) EXPECT_NE(r["method"], "status");

  // With no country in the answer, the text falls back to "VPN".
  fake_->Result("connect", R"({"state":"connecting"})");
  EXPECT_EQ(Kovra({"connect", "--number", "4", "--background"}).out,
            "Connecting to VPN… (background)\n");
}

TEST_F(ConnectTest, ProgressLinesIntoAPipe) {
  fake_->Result("connect", Connecting("Germany"));
  // Six unfinished answers give only five lines, so the disconnected answer without an error
  // prints nothing and does not end the wait. The spinner cycles through four frames, and the
  // fifth line reuses the first.
  StatusSequence({R"({"state":"connecting"})", R"({"state":"connecting"})",
                  R"({"state":"disconnected"})", R"({"state":"connecting"})",
                  R"({"state":"connecting"})", R"({"state":"connecting"})",
                  R"({"state":"connected","country":"Germany","since":"t"})"});
  auto r = Kovra({"connect", "--country-code", "DE"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "| Connecting to Germany…\n"
            "/ Connecting to Germany…\n"
            "- Connecting to Germany…\n"
            "\\ Connecting to Germany…\n"
            "| Connecting to Germany…\n"
            "Connected to Germany\n");
}

TEST_F(ConnectTest, JsonEmitsTheLastStatusAfterTheProgress) {
  fake_->Result("connect", R"({"state":"connecting"})");
  StatusSequence({R"({"state":"connecting"})", R"({"state":"connected","country":"X & Y"})"});
  // Even with --json, the progress line goes to stdout. It is followed by the last status as
  // indented JSON, with & escaped.
  auto r = Kovra({"connect", "--number", "3", "--json"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "| Connecting to VPN…\n"
            "{\n  \"country\": \"X \\u0026 Y\",\n  \"state\": \"connected\"\n}\n");
}

TEST_F(ConnectTest, Failures) {
  // The ESC characters in the country and the error are dropped, while the rest of each sequence
  // stays as plain text. The failing status goes to stderr, and stdout keeps only the one progress
  // line.
  fake_->Result("connect", Connecting("Ger\\u001b[2Jmany"));
  StatusSequence({R"({"state":"connecting"})",
                  R"({"state":"disconnected","error":"auth failed \u001b[8mhidden"})"});
  auto reported = Kovra({"connect", "--number", "2"});
  EXPECT_EQ(reported.code, 1);
  EXPECT_EQ(reported.out, "| Connecting to Ger[2Jmany…\n");
  EXPECT_EQ(reported.err, "error: auth failed [8mhidden\n");

  // Once status fails, no progress line is written at all.
  fake_->On("status", [](const json::Value&) { return FakeDaemon::Err("x", "gone"); });
  auto status_failed = Kovra({"connect", "--number", "2"});
  EXPECT_EQ(status_failed.code, 1);
  EXPECT_EQ(status_failed.out, "");
  EXPECT_EQ(status_failed.err, "error: x: gone\n");

  // A refused connect passes the daemon's message through unchanged.
  fake_->On("connect", [](const json::Value&) {
    return FakeDaemon::Err("connect", "country not found — use codes from 'kovra countries'");
  });
  auto refused = Kovra({"connect", "--country-code", "ZZ"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "error: connect: country not found — use codes from 'kovra countries'\n");
}

// --- where the picker cannot run -------------------------------------------

TEST_F(ConnectTest, PickerRefusalsPrintTheTable) {
  // Every refusal prints the country table to stdout before the error.
  struct Case {
    testing::EnvOverrides env;
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{{"KOVRA_NO_INTERACTIVE", "1"}},
       {"connect"},
       "interactive picker disabled (set country flags or unset KOVRA_NO_INTERACTIVE)"},
      {{{"KOVRAVPN_NO_INTERACTIVE", "1"}},
       {"connect", "--json"},
       "interactive picker disabled (set country flags or unset KOVRA_NO_INTERACTIVE)"},
      // "true" is not "1": the picker stays on and finds no terminal.
      {{{"KOVRA_NO_INTERACTIVE", "true"}}, {"connect"}, "not a TTY"},
      {{}, {"connect", "--number", "0"}, "not a TTY"},
  };
  for (const auto& c : cases) {
    auto r = Kovra(c.args, c.env);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, kTable);
    EXPECT_EQ(r.err, "error: " + c.error + "\n");
  }
  // None of the four refusals sent a connect request.
  EXPECT_TRUE(ConnectParams().empty());
}

// --- on a terminal ---------------------------------------------------------

// Runs a program with a pseudo-terminal (raw mode) as its standard output.
RunResult RunOnPty(const std::vector<std::string>& argv, const testing::EnvOverrides& env) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  grantpt(master);
  unlockpt(master);
  // The pty is opened in raw mode, so output processing is off and "\n" is not turned into "\r\n".
  // This lets the expected strings match byte for byte.
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios raw;
  tcgetattr(slave, &raw);
  cfmakeraw(&raw);
  tcsetattr(slave, TCSANOW, &raw);
  // stderr goes to a temporary file instead of the terminal. Unlinking it at once leaves the open
  // descriptor usable and no file behind.
  char err_tpl[] = "/tmp/kovra-pty-err-XXXXXX";
  int err = mkstemp(err_tpl);
  unlink(err_tpl);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only stdout is the terminal; stdin reads /dev/null.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, slave, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto env_strings = testing::MergedEnv(env);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's copy of the slave closed, nothing holds the slave once the child exits. A
  // read on the master then fails, which ends the loop below.
  close(slave);

  RunResult result;
  char buf[4096];
  while (true) {
    pollfd pfd{master, POLLIN, 0};
    // Waits at most 30 s for each chunk, so a hung child cannot block the test forever.
    if (poll(&pfd, 1, 30000) <= 0) break;
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has closed its side
    result.out.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child that was killed by a signal reports -1.
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // The child shares this descriptor's file offset, which its writes moved to the end, so the
  // offset is reset before reading back.
  lseek(err, 0, SEEK_SET);
  result.err = testing::ReadAllFd(err);
  close(err);
  close(master);
  return result;
}

TEST_F(ConnectTest, ProgressIsWipedInPlaceOnATerminal) {
  // A carriage return, 72 spaces and another carriage return blank out the progress line. Each
  // frame starts with "\r" and is followed by a wipe, and the final line is written after the last
  // wipe.
  const std::string wipe = "\r" + std::string(72, ' ') + "\r";
  fake_->Result("connect", Connecting("Germany"));
  StatusSequence(
      {R"({"state":"connecting"})", R"({"state":"connecting"})", R"({"state":"connected"})"});
  auto ok = RunOnPty(Argv({"connect", "--number", "2"}), Env());
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.out, "\r| Connecting to Germany…" + wipe + "\r/ Connecting to Germany…" + wipe +
                        "Connected to Germany\n");

  // This installs a new status handler with its own counter starting from zero.
  StatusSequence({R"({"state":"connecting"})", R"({"state":"disconnected","error":"boom"})"});
  auto failed = RunOnPty(Argv({"connect", "--number", "2"}), Env());
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.out, "\r| Connecting to Germany…" + wipe);
  EXPECT_EQ(failed.err, "error: boom\n");
}

// --- the picker in tmux ------------------------------------------------------

// A tmux server of our own, killed at scope end whatever happens.
class Tmux {
 public:
  // The socket name is made unique per process and per instance, so each Tmux has a server of its
  // own. done_ is the same path for every instance in one directory.
  explicit Tmux(const std::string& dir)
      : dir_(dir),
        socket_("kovra-test-" + std::to_string(getpid()) + "-" + std::to_string(++count_)),
        done_(dir + "/done") {}
  ~Tmux() { tmux({"kill-server"}); }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  // Runs `argv` in an 80x24 pane; the exit status lands in done_ and the
  // pane stays open so its last screen can be read.
  bool Start(const std::vector<std::string>& argv, const testing::EnvOverrides& env) {
    // The two no-interactive variables are removed first, then the given values are set. Values
    // that are nullopt are skipped.
    std::string command = "env -u KOVRA_NO_INTERACTIVE -u KOVRAVPN_NO_INTERACTIVE";
    for (const auto& [name, value] : env) {
      if (value) command += " " + name + "=" + Quote(*value);
    }
    command += " TERM=tmux-256color";
    for (const auto& a : argv) command += " " + Quote(a);
    // The exit status is written to done_, and the shell then becomes a long sleep so the pane and
    // its screen stay up.
    command += "; echo $? > " + Quote(done_) + "; exec sleep 600";
    // True only means tmux created the detached session, not that the program has started.
    return tmux({"new-session", "-d", "-x", "80", "-y", "24", command}).code == 0;
  }
  // With escapes, the capture includes the sequences that change attributes, which StyleAt reads.
  std::string Screen(bool escapes = false) {
    std::vector<std::string> args = {"capture-pane", "-p"};
    if (escapes) args.push_back("-e");
    return tmux(args).out;
  }
  // tmux's alternate_on format prints 1 while the program has the alternate screen active.
  bool Alternate() { return tmux({"display-message", "-p", "#{alternate_on}"}).out == "1\n"; }
  void Keys(const std::string& key) { tmux({"send-keys", key}); }
  // Stays nullopt until done_ holds a number, which happens only after the program has exited.
  std::optional<int> ExitCode() {
    std::ifstream in(done_);
    int code;
    if (in >> code) return code;
    return std::nullopt;
  }

 private:
  // Wraps the text in single quotes for the shell, and each ' becomes '\''. For example, it's
  // becomes 'it'\''s'.
  static std::string Quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }
  RunResult tmux(std::vector<std::string> args) {
    // -f /dev/null keeps any user configuration out, and each call is limited to 20 s.
    args.insert(args.begin(), {"tmux", "-L", socket_, "-f", "/dev/null"});
    // The server's socket file goes to our temporary directory.
    return testing::Run(args, {{"TMUX_TMPDIR", dir_}}, 20s);
  }

  static inline int count_ = 0;
  std::string dir_;
  std::string socket_;
  std::string done_;
};

// Bold and 256-colour foreground in effect where `needle` starts in a
// `capture-pane -e` dump, which only writes the changes of attributes.
struct Sgr {
  bool bold = false;
  // -1 stands for the default foreground colour.
  int fg = -1;
  bool operator==(const Sgr&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Sgr& sgr) {
  return out << "{bold " << sgr.bold << ", fg " << sgr.fg << "}";
}
// Replays every escape sequence that starts before the first occurrence of needle, in order. For
// example, "\x1b[1m\x1b[38;5;205mX" gives bold with colour 205, and a later "\x1b[0m" resets both.
Sgr StyleAt(const std::string& styled, const std::string& needle) {
  size_t end = styled.find(needle);
  // A needle that is not found gives a colour of -999, which no real style has, so the comparison
  // fails.
  if (end == std::string::npos) return {false, -999};
  Sgr sgr;
  for (size_t at = styled.find("\x1b["); at < end; at = styled.find("\x1b[", at + 1)) {
    size_t m = styled.find('m', at);
    std::vector<int> params;
    std::stringstream list(styled.substr(at + 2, m - at - 2));
    // Parameters are split on ';', and an empty one counts as 0, as does an empty list below.
    for (std::string p; std::getline(list, p, ';');) params.push_back(p.empty() ? 0 : std::stoi(p));
    if (params.empty()) params.push_back(0);
    for (size_t i = 0; i < params.size(); ++i) {
      if (params[i] == 0) sgr = {};
      if (params[i] == 1) sgr.bold = true;
      if (params[i] == 22) sgr.bold = false;
      if (params[i] == 39) sgr.fg = -1;
      // 38;5;N sets colour N, and its two extra parameters are skipped.
      if (params[i] == 38 && i + 2 < params.size() && params[i + 1] == 5) {
        sgr.fg = params[i + 2];
        i += 2;
      }
    }
  }
  return sgr;
}

class PickerTest : public ConnectTest {
 protected:
  // Starts kovra connect in tmux and waits for the picker's screen.
  void Open(Tmux& tmux) {
    ASSERT_TRUE(tmux.Start(Argv({"connect"}), Env()));
    // Waits up to 20 s for the title, and prints the last screen if it never shows.
    ASSERT_TRUE(
        WaitFor([&] { return tmux.Screen().find("Select a country") != std::string::npos; }, 20s))
        << tmux.Screen();
  }
};

TEST_F(PickerTest, ShowsTitleAndHighlightsTheFirstAvailableRow) {
  Tmux tmux(tmp_.path());
  Open(tmux);
  EXPECT_TRUE(tmux.Alternate());
  std::string screen = tmux.Screen();
  // Unavailable rows are left out, the connected row is marked ✓, and other rows get spaces in
  // place of the mark.
  EXPECT_EQ(screen.find("Austria"), std::string::npos) << "unavailable rows are left out";
  EXPECT_NE(screen.find("✓ 🇩🇪  Germany"), std::string::npos) << screen;
  EXPECT_NE(screen.find("   🇫🇷  France"), std::string::npos) << screen;

  std::string styled = tmux.Screen(true);
  // The highlighted first row is bold in colour 205. Other rows and the title use the default
  // colour, and only the title is bold.
  EXPECT_EQ(StyleAt(styled, "✓ 🇩🇪  Germany"), (Sgr{true, 205}));
  EXPECT_EQ(StyleAt(styled, "🇫🇷  France"), (Sgr{false, -1}));
  EXPECT_EQ(StyleAt(styled, "Select a country"), (Sgr{true, -1}));
  // Quits and waits for the exit before the server is killed at scope end.
  tmux.Keys("q");
  ASSERT_TRUE(WaitFor([&] { return tmux.ExitCode().has_value(); }, 20s));
}

TEST_F(PickerTest, DownThenEnterConnectsToTheSecondAvailableRow) {
  fake_->Result("connect", Connecting("France"));
  StatusSequence({R"({"state":"connecting"})", R"({"state":"connected","country":"France"})"});
  Tmux tmux(tmp_.path());
  Open(tmux);
  tmux.Keys("Down");
  // Down moves the colour 205 highlight to France before Enter is sent.
  ASSERT_TRUE(WaitFor([&] { return StyleAt(tmux.Screen(true), "France").fg == 205; }));
  tmux.Keys("Enter");
  ASSERT_TRUE(WaitFor([&] { return tmux.ExitCode().has_value(); }, 20s)) << tmux.Screen();
  EXPECT_EQ(tmux.ExitCode(), 0);
  // After Enter the program has left the alternate screen, and the pane shows its result. The
  // connect request carries only the country code.
  EXPECT_FALSE(tmux.Alternate());
  EXPECT_NE(tmux.Screen().find("Connected to France"), std::string::npos) << tmux.Screen();
  auto params = ConnectParams();
  ASSERT_EQ(params.size(), 1u);
  EXPECT_EQ(json::Compact(params[0]), R"({"country_code":"FR"})");
}

TEST_F(PickerTest, QEscAndCtrlCCancel) {
  for (const char* key : {"q", "Escape", "C-c"}) {
    Tmux tmux(tmp_.path());
    // done_ is the same path for every instance, so a stale exit code would end the wait at once.
    fs::remove(tmp_ / "done");
    Open(tmux);
    tmux.Keys("Down");
    tmux.Keys(key);
    ASSERT_TRUE(WaitFor([&] { return tmux.ExitCode().has_value(); }, 20s)) << key;
    EXPECT_EQ(tmux.ExitCode(), 0) << key;
    EXPECT_FALSE(tmux.Alternate());
    std::string screen = tmux.Screen();
    // Cancelling with any of the three keys exits 0 without connecting and prints neither a
    // Connect… line nor an error.
    EXPECT_EQ(screen.find("Connect"), std::string::npos) << key << "\n" << screen;
    EXPECT_EQ(screen.find("error"), std::string::npos) << key << "\n" << screen;
  }
  EXPECT_TRUE(ConnectParams().empty());
}

// With no available row there is no picker, so the test waits for the exit, not for the title. The
// table and the error end up on the pane.
TEST_F(PickerTest, NoAvailableCountry) {
  fake_->Result("countries.list",
                R"([{"number":1,"country_code":"AT","country_name":"Austria","flag":"🇦🇹",)"
                R"("status":"unavailable"}])");
  Tmux tmux(tmp_.path());
  ASSERT_TRUE(tmux.Start(Argv({"connect"}), Env()));
  ASSERT_TRUE(WaitFor([&] { return tmux.ExitCode().has_value(); }, 20s));
  EXPECT_EQ(tmux.ExitCode(), 1);
  std::string screen = tmux.Screen();
  EXPECT_NE(screen.find("  1  🇦🇹  Austria            unavailable"), std::string::npos) << screen;
  EXPECT_NE(screen.find("error: no available countries"), std::string::npos) << screen;
}

}  // namespace
}  // namespace kovra
