// The real kovra and kovrad binaries in a temporary environment; a scripted
// daemon stand-in answers where the real daemon has no such method yet.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "core/proc.h"
#include "support/client_env.h"
#include "support/fake_daemon.h"
#include "support/process.h"
#include "support/temp_env.h"

namespace kovra {
namespace {

using namespace std::chrono_literals;
using testing::FakeDaemon;
using testing::RunResult;
using testing::TempDir;
using testing::WaitFor;
namespace fs = std::filesystem;

// A file that is missing or unreadable reads as an empty string, which PidInFile treats as having
// no pid.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A copy of a built program at `to` (a hard link where the file system
// allows, which is as good as a copy for the kernel's idea of its path).
void install(const std::string& program, const std::string& to) {
  fs::create_directories(fs::path(to).parent_path());
  std::error_code ec;
  // A hard link can fail, for example across file systems or if `to` exists. Then the file is
  // copied instead, which throws if `to` already exists.
  fs::create_hard_link(testing::BinDir() + "/" + program, to, ec);
  if (ec) fs::copy_file(testing::BinDir() + "/" + program, to);
}

std::string exeOf(pid_t pid) {
  std::error_code ec;
  // Gives an empty string when the link cannot be read. The kernel adds " (deleted)" to the target
  // once the file has been replaced.
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

bool alive(pid_t pid) {
  if (kill(pid, 0) != 0) return false;
  std::optional<ProcStat> stat = ReadProcStat(pid);
  // A zombie still answers kill(pid, 0), so its state in /proc decides. A process whose stat
  // cannot be read counts as alive.
  return !stat || stat->state != 'Z';
}

class KovraTest : public ::testing::Test {
 protected:
  KovraTest() { fs::create_directories(tmp_ / "emptybin"); }
  ~KovraTest() override {
    // Whatever daemon a test left running (the pid file names the last one).
    for (pid_t pid : started_) kill(pid, SIGKILL);
    // This also ends daemons that were started but never passed to TrackDaemon.
    if (auto pid = PidInFile()) kill(*pid, SIGKILL);
  }

  testing::EnvOverrides Env() const {
    auto env = testing::ClientEnv(tmp_.path());
    // emptybin comes first on PATH, so a test can put a daemon there, while the system directories
    // keep shell tools available.
    env["PATH"] = tmp_ / "emptybin" + ":/usr/bin:/bin";
    return env;
  }
  std::string RunDir() const { return tmp_ / "run/kovravpn"; }
  std::string Socket() const { return RunDir() + "/kovrad.sock"; }
  std::string PidFile() const { return RunDir() + "/kovrad.pid"; }
  std::optional<pid_t> PidInFile() const {
    std::string text = readFile(PidFile());
    if (text.empty()) return std::nullopt;
    // std::stol reads the leading number and ignores the trailing newline.
    return static_cast<pid_t>(std::stol(text));
  }
  // Remembers the daemon in the pid file so that it is ended after the test.
  pid_t TrackDaemon() {
    // A missing pid file fails the test, and -1 is returned.
    auto pid = PidInFile();
    EXPECT_TRUE(pid);
    if (pid) started_.insert(*pid);
    return pid.value_or(-1);
  }

  RunResult Kovra(std::vector<std::string> args, const std::string& program = "") {
    // `program` lets a test run an installed copy, so the client finds its daemon relative to that
    // path.
    args.insert(args.begin(), program.empty() ? testing::BinDir() + "/kovra" : program);
    return testing::Run(args, Env());
  }
  // A fake daemon on the socket path; the directories are made first.
  std::unique_ptr<FakeDaemon> Fake() {
    fs::create_directories(RunDir());
    return std::make_unique<FakeDaemon>(Socket());
  }

  TempDir tmp_;
  std::set<pid_t> started_;
};

// --- Command tree ---------------------------------------------------------

TEST_F(KovraTest, HelpAndVersion) {
  auto root = Kovra({});
  EXPECT_EQ(root.code, 0);
  for (const char* word :
       {"login", "logout", "whoami", "countries", "connect", "disconnect", "status", "logs",
        "daemon", "completion", "kovravpn", "KovraVPN CLI for Linux", "--json"}) {
    EXPECT_NE(root.out.find(word), std::string::npos) << word;
  }
  // With no arguments, with --help and with help, the same text is printed.
  EXPECT_EQ(Kovra({"--help"}).out, root.out);
  EXPECT_EQ(Kovra({"help"}).out, root.out);

  auto daemon = Kovra({"daemon"});
  EXPECT_EQ(daemon.code, 0);
  for (const char* text :
       {"Usage: kovra daemon", "Start background daemon", "Stop daemon (disconnect first)",
        "Restart daemon (use after upgrading kovra/kovrad)"}) {
    EXPECT_NE(daemon.out.find(text), std::string::npos) << text;
  }
  EXPECT_EQ(Kovra({"help", "daemon"}).out, daemon.out);

  auto connect = Kovra({"connect", "--help"});
  EXPECT_EQ(connect.code, 0);
  for (const char* text :
       {"Connect to VPN (interactive country picker by default)", "Country name (fuzzy match)",
        "Country short code (e.g. DE, UK)", "Row number from kovra countries",
        "Return immediately without waiting for connection", "--json"}) {
    EXPECT_NE(connect.out.find(text), std::string::npos) << text;
  }
  EXPECT_NE(Kovra({"login", "--help"}).out.find("Label shown on approval page"), std::string::npos);

  auto version = Kovra({"--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, "kovra version 0.1.0\n");
  // No help command may leave a pid file behind.
  EXPECT_FALSE(fs::exists(PidFile())) << "help must not start the daemon";
}

// Every status poll starts a new kovra: the HTTPS, crypto and terminal
// libraries belong in the modules that load them on demand.
TEST(KovraStartUp, LoadsNoHttpsCryptoOrTerminalLibrary) {
  auto dynamic = testing::Run({"readelf", "--dynamic", testing::BinDir() + "/kovra"});
  ASSERT_EQ(dynamic.code, 0) << dynamic.err;
  // The NEEDED check ensures readelf listed libraries, so a missing name below is a real absence.
  // Names are matched as substrings.
  ASSERT_NE(dynamic.out.find("(NEEDED)"), std::string::npos) << dynamic.out;
  for (const char* library : {"libcurl", "libssl", "libcrypto", "libncurses", "libtinfo"}) {
    EXPECT_EQ(dynamic.out.find(library), std::string::npos) << library << " in\n" << dynamic.out;
  }
}

// Every usage error exits 1 with nothing on stdout and a message on stderr. -j is not a short form
// of --json.
TEST_F(KovraTest, UsageErrorsExitOne) {
  const std::vector<std::vector<std::string>> cases = {
      {"bogus"},
      {"status", "--bogus"},
      {"--bogus"},
      {"daemon", "bogus"},
      {"-j"},
      {"connect", "--number", "x"},
      {"connect", "--number"},
  };
  for (const auto& args : cases) {
    auto r = Kovra(args);
    EXPECT_EQ(r.code, 1) << args.back();
    EXPECT_EQ(r.out, "") << args.back();
    EXPECT_NE(r.err, "") << args.back();
  }
}

// --- status and disconnect against a stand-in -----------------------------

TEST_F(KovraTest, StatusText) {
  struct Case {
    std::string result, want;
  } cases[] = {
      {R"({"state":"connected","country":"Germany"})", "Status: connected\nCountry: Germany\n"},
      {R"({"state":"connected"})", "Status: connected\nCountry: \n"},
      {R"({"state":"connecting","country":"Japan","country_code":"JP"})",
       "Status: connecting\nCountry: Japan\n"},
      {R"({"state":"disconnected","country":"","error":"openvpn exited"})",
       "Status: disconnected\nError: openvpn exited\n"},
      {R"({"state":"disconnected","error":""})", "Status: disconnected\n"},
      {R"({"state":7,"error":"boom"})", "Status: disconnected\nError: boom\n"},
      {R"({})", "Status: disconnected\n"},
      {R"({"state":"connected","country":"Ger\u001b[2Jmany\u0007"})",
       "Status: connected\nCountry: Ger[2Jmany\n"},
      {R"("odd")", "\"odd\"\n"},
  };
  auto fake = Fake();
  for (const auto& c : cases) {
    fake->Result("status", c.result);
    auto r = Kovra({"status"});
    EXPECT_EQ(r.code, 0) << c.result << r.err;
    EXPECT_EQ(r.out, c.want) << c.result;
  }
  EXPECT_EQ(Kovra({"status", "extra", "words"}).out, cases[0 + 8].want);
}

TEST_F(KovraTest, StatusJsonIsSortedIndentedAndHtmlSafe) {
  auto fake = Fake();
  fake->Result("status",
               R"({"state":"disconnected","since":"x","openvpn_pid":0,"error":"a & b <c>",)"
               R"("country_code":"DE","country":"Germany"})");
  // Keys are sorted, indented by two spaces, and &, < and > are escaped only in JSON.
  const std::string want =
      "{\n"
      "  \"country\": \"Germany\",\n"
      "  \"country_code\": \"DE\",\n"
      "  \"error\": \"a \\u0026 b \\u003cc\\u003e\",\n"
      "  \"openvpn_pid\": 0,\n"
      "  \"since\": \"x\",\n"
      "  \"state\": \"disconnected\"\n"
      "}\n";
  // --json is found anywhere on the line, even between extra words.
  for (auto args : {std::vector<std::string>{"--json", "status"},
                    {"status", "--json"},
                    {"status", "extra", "--json", "words"}}) {
    auto r = Kovra(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, want) << args[0] << " " << args[1];
  }
  EXPECT_EQ(Kovra({"status"}).out, "Status: disconnected\nError: a & b <c>\n");
}

TEST_F(KovraTest, DaemonErrorsFailThroughStderr) {
  auto fake = Fake();
  fake->On("status", [](const json::Value&) { return FakeDaemon::Err("status", "x & y"); });
  // --json does not change how errors are reported: it is still text on stderr with exit code 1.
  auto r = Kovra({"status", "--json"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: status: x & y\n");
}

TEST_F(KovraTest, Disconnect) {
  auto fake = Fake();
  fake->Result("disconnect", R"({"state":"disconnected"})");
  auto text = Kovra({"disconnect"});
  EXPECT_EQ(text.code, 0);
  EXPECT_EQ(text.out, "Disconnected.\n");
  auto json = Kovra({"disconnect", "--json"});
  EXPECT_EQ(json.out, "{\n  \"state\": \"disconnected\"\n}\n");
  // Both forms send only disconnect and never ask for status.
  EXPECT_EQ(fake->Methods(), (std::vector<std::string>{"disconnect", "disconnect"}));
}

// --- logs ------------------------------------------------------------------

TEST_F(KovraTest, Logs) {
  // The path is under the fake home directory, and the error names it in full.
  std::string log = tmp_ / "home/.local/share/kovravpn/profiles/openvpn.log";
  auto missing = Kovra({"logs", "--json"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "error: no OpenVPN log at " + log + " (connect first)\n");

  std::ofstream(log) << "line one\nno newline at end";
  // The log is copied as it is, even with --json, and no trailing newline is added.
  auto r = Kovra({"--json", "logs"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "line one\nno newline at end");
  EXPECT_FALSE(fs::exists(PidFile())) << "logs must not start the daemon";
}

// --- daemon lifecycle with the real kovrad ----------------------------------

TEST_F(KovraTest, DaemonStartStopRestart) {
  // daemon start prints plain text even with --json.
  auto start = Kovra({"daemon", "start", "--json"});
  EXPECT_EQ(start.code, 0) << start.err;
  EXPECT_EQ(start.out, "kovrad running\n");
  // The daemon runs the kovrad found beside the client, resolved to its real path.
  pid_t first = TrackDaemon();
  EXPECT_EQ(exeOf(first), fs::canonical(testing::BinDir() + "/kovrad").string());
  // Its standard streams are closed (the daemon reopens them on /dev/null)
  // and it leads a session of its own.
  EXPECT_EQ(getsid(first), first);
  // The daemon has its own session and has stdout on /dev/null.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(first) + "/fd/1"), "/dev/null");

  // A second start leaves the same daemon running.
  EXPECT_EQ(Kovra({"daemon", "start"}).out, "kovrad running\n");
  EXPECT_EQ(PidInFile(), first) << "a current daemon is left alone";

  auto restart = Kovra({"daemon", "restart"});
  EXPECT_EQ(restart.code, 0);
  EXPECT_EQ(restart.out, "kovrad restarted.\n");
  pid_t second = TrackDaemon();
  EXPECT_NE(second, first);
  // restart starts a new pid, and the old daemon goes away.
  EXPECT_TRUE(WaitFor([&] { return !alive(first); }));
  EXPECT_EQ(Kovra({"daemon", "restart", "--json"}).out, "{\n  \"status\": \"running\"\n}\n");
  pid_t third = TrackDaemon();

  auto stop = Kovra({"daemon", "stop"});
  EXPECT_EQ(stop.code, 0);
  EXPECT_EQ(stop.out, "kovrad stopped.\n");
  EXPECT_TRUE(WaitFor([&] { return !alive(third); }));
  // stop removes both the socket and the pid file, and stopping again still succeeds.
  EXPECT_FALSE(fs::exists(Socket()));
  EXPECT_FALSE(fs::exists(PidFile()));
  auto again = Kovra({"daemon", "stop"});
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.out, "kovrad stopped.\n");
  EXPECT_EQ(Kovra({"daemon", "stop", "--json"}).out, "{\n  \"status\": \"stopped\"\n}\n");
}

TEST_F(KovraTest, DaemonStopAsksTheDaemonToDisconnectFirst) {
  auto fake = Fake();
  EXPECT_EQ(Kovra({"daemon", "stop"}).out, "kovrad stopped.\n");
  EXPECT_EQ(fake->Methods(), std::vector<std::string>{"disconnect"});
}

TEST_F(KovraTest, DaemonFromAnotherDirectoryIsReplaced) {
  std::string other = tmp_ / "other/kovrad";
  install("kovrad", other);
  // A foreign daemon is run in the foreground with "run". The test waits until it has written the
  // pid file and opened the socket.
  testing::Child old({other, "run"}, Env());
  ASSERT_TRUE(WaitFor([&] { return PidInFile() == old.pid() && fs::exists(Socket()); }));

  // Its executable path differs from the one beside the client, so start replaces it, and the old
  // one exits 0.
  EXPECT_EQ(Kovra({"daemon", "start"}).code, 0);
  pid_t now = TrackDaemon();
  EXPECT_NE(now, old.pid());
  EXPECT_EQ(exeOf(now), fs::canonical(testing::BinDir() + "/kovrad").string());
  EXPECT_EQ(old.Wait(5s), 0) << "the foreign daemon is stopped with SIGTERM";
}

TEST_F(KovraTest, ReplacedExecutableStillCountsAsCurrent) {
  std::string app = tmp_ / "app";
  install("kovra", app + "/kovra");
  install("kovrad", app + "/kovrad");
  ASSERT_EQ(Kovra({"daemon", "start"}, app + "/kovra").code, 0);
  pid_t pid = TrackDaemon();
  EXPECT_EQ(exeOf(pid), app + "/kovrad");

  // An upgrade writes a new file and renames it over the old one.
  fs::copy_file(testing::BinDir() + "/kovrad", app + "/kovrad.new");
  fs::rename(app + "/kovrad.new", app + "/kovrad");
  EXPECT_EQ(exeOf(pid), app + "/kovrad (deleted)");
  // start still counts that process as current: the pid is unchanged and it is alive.
  EXPECT_EQ(Kovra({"daemon", "start"}, app + "/kovra").code, 0);
  EXPECT_EQ(PidInFile(), pid);
  EXPECT_TRUE(alive(pid));
}

TEST_F(KovraTest, ClientThroughSymlinkFindsDaemonBesideItsTarget) {
  std::string app = tmp_ / "app";
  install("kovra", app + "/kovra");
  install("kovrad", app + "/kovrad");
  fs::create_directories(tmp_ / "links");
  fs::create_symlink(app + "/kovra", tmp_ / "links/kovra");
  // Started through the symlink, the client looks beside the link's target, not beside the link.
  ASSERT_EQ(Kovra({"daemon", "start"}, tmp_ / "links/kovra").code, 0);
  EXPECT_EQ(exeOf(TrackDaemon()), app + "/kovrad");
}

TEST_F(KovraTest, LegacyDaemonNameOnPathIsStarted) {
  std::string app = tmp_ / "app";
  install("kovra", app + "/kovra");
  // With no kovrad beside the client, a copy named zariruvo in the first PATH directory is started
  // with "run". /proc/<pid>/cmdline holds the arguments separated by NUL bytes.
  install("kovrad", tmp_ / "emptybin/zariruvo");
  ASSERT_EQ(Kovra({"daemon", "start"}, app + "/kovra").code, 0);
  pid_t pid = TrackDaemon();
  EXPECT_EQ(exeOf(pid), tmp_ / "emptybin/zariruvo");
  EXPECT_EQ(readFile("/proc/" + std::to_string(pid) + "/cmdline"),
            std::string(tmp_ / "emptybin/zariruvo") + '\0' + "run" + '\0');
}

TEST_F(KovraTest, PidFileOfUnrelatedProcessIsNeverSignalled) {
  testing::Child bystander({"sleep", "60"});
  fs::create_directories(RunDir());
  // The pid file names a live process that has nothing to do with kovra.
  std::ofstream(PidFile()) << bystander.pid() << "\n";
  auto r = Kovra({"daemon", "start"});
  EXPECT_EQ(r.code, 0) << r.err;
  pid_t pid = TrackDaemon();
  EXPECT_NE(pid, bystander.pid());
  // Wait returns false after 300 ms because the bystander is still running.
  EXPECT_FALSE(bystander.Wait(300ms)) << "the bystander was signalled";
}

TEST_F(KovraTest, DaemonThatNeverListensFailsToStart) {
  std::string app = tmp_ / "app";
  install("kovra", app + "/kovra");
  std::ofstream(app + "/kovrad") << "#!/bin/sh\necho $$ > \"$0.pid\"\nexec sleep 30\n";
  fs::permissions(app + "/kovrad", fs::perms::owner_all);
  auto r = Kovra({"status"}, app + "/kovra");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: kovrad failed to start\n");
  // The started process is left alone; end it here.
  std::string pid = readFile(app + "/kovrad.pid");
  ASSERT_FALSE(pid.empty());
  // The sleeping script is added to started_ so the destructor kills it.
  started_.insert(std::stoi(pid));
}

TEST_F(KovraTest, NoDaemonExecutableAnywhere) {
  std::string app = tmp_ / "app";
  install("kovra", app + "/kovra");
  // Commands that need the daemon all fail with the same message when none is beside the client or
  // on PATH.
  for (auto args : {std::vector<std::string>{"status"}, {"daemon", "start"}, {"disconnect"}}) {
    auto r = Kovra(args, app + "/kovra");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err,
              "error: could not find kovrad — reinstall the CLI or ensure kovrad is on PATH\n");
  }
}

TEST_F(KovraTest, ConcurrentFirstCommandsStartOneDaemon) {
  std::string app = tmp_ / "app";
  install("kovra", app + "/kovra");
  install("kovrad", app + "/kovrad");
  std::vector<std::unique_ptr<testing::Child>> clients;
  // Four clients start at the same time, each needing a daemon.
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<testing::Child>(
        std::vector<std::string>{app + "/kovra", "daemon", "start"}, Env()));
  }
  for (auto& client : clients) EXPECT_EQ(client->Wait(30s), 0) << client->Stderr();
  std::set<pid_t> daemons;
  // Every process in /proc is scanned for a live one running the installed kovrad. Anything found
  // is added to started_ before the checks, so extra daemons are killed too.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    if (exeOf(pid) == app + "/kovrad" && alive(pid)) daemons.insert(pid);
  }
  started_.insert(daemons.begin(), daemons.end());
  EXPECT_EQ(daemons.size(), 1u);
  EXPECT_EQ(daemons, std::set<pid_t>{TrackDaemon()});
}

// --- completion ------------------------------------------------------------

TEST_F(KovraTest, BashCompletionLoadsAndOffersTheTree) {
  auto script = Kovra({"completion", "bash"});
  ASSERT_EQ(script.code, 0);
  std::string file = tmp_ / "kovra.bash";
  std::ofstream(file) << script.out;
  // bash -n checks only the syntax of the script.
  EXPECT_EQ(testing::Run({"bash", "-n", file}).code, 0);

  // Completes the words typed so far; prints the candidates one a line.
  auto complete = [&](const std::string& words) {
    // complete -p prints the registration as the first line. COMP_CWORD points at the last word,
    // and printf then writes each candidate on its own line.
    std::string program = "source " + file + " && complete -p kovra && COMP_WORDS=(" + words +
                          ") && COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) && _kovra && "
                          "printf '%s\\n' \"${COMPREPLY[@]}\"";
    return testing::Run({"bash", "-c", program});
  };
  auto root = complete("kovra ''");
  EXPECT_EQ(root.code, 0) << root.err;
  // rfind(..., 0) == 0 checks that the output starts with the registration line.
  EXPECT_EQ(root.out.rfind("complete -F _kovra kovra\n", 0), 0u);
  // The newlines on both sides match whole candidates only.
  for (const char* word : {"\nconnect\n", "\ndaemon\n", "\n--json\n", "\n--version\n"}) {
    EXPECT_NE(root.out.find(word), std::string::npos) << word;
  }
  auto daemon = complete("kovra --json daemon ''");
  // The subcommands come in this order even after a global --json.
  EXPECT_NE(daemon.out.find("\nstart\nstop\nrestart\n"), std::string::npos) << daemon.out;
  auto flags = complete("kovra connect --country Germany --");
  for (const char* word : {"\n--country-code\n", "\n--number\n", "\n--background\n"}) {
    EXPECT_NE(flags.out.find(word), std::string::npos) << word;
  }
  // After connect, the candidates are connect's flags, and --version is not among them.
  EXPECT_EQ(flags.out.find("--version"), std::string::npos);
  auto value = complete("kovra connect --country ''");
  // A value for a flag gets no candidates. printf with an empty array still prints one empty line.
  EXPECT_EQ(value.out, "complete -F _kovra kovra\n\n") << "no words for a flag value";

  for (const char* shell : {"zsh", "fish"}) {
    auto other = Kovra({"completion", shell});
    EXPECT_EQ(other.code, 0);
    // The zsh and fish scripts carry the daemon restart help text too.
    EXPECT_NE(other.out.find("Restart daemon (use after upgrading kovra/kovrad)"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace kovra
