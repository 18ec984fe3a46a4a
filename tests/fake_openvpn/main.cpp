// fake-openvpn: a stand-in for OpenVPN in tests. It takes OpenVPN's argument
// list, writes a log and serves a scripted management interface with a
// password prompt. It ends on SIGTERM or SIGINT.
//
// Environment:
//   KOVRA_FAKE_OPENVPN_SCRIPT    connect (default) | auth_failed | reconnecting | exiting |
//                                exit_early | tun_fatal (logs the fatal TUN error, then
//                                waits to be signalled) | silent
//   KOVRA_FAKE_OPENVPN_DELAY_MS  time before the scripted state is reached (default 100)
//   KOVRA_FAKE_OPENVPN_HOLD      1: announce ">HOLD:" and wait for "hold release" first
//   KOVRA_FAKE_OPENVPN_REPLY     numeric (default, as OpenVPN 2.6) | prefixed | none:
//                                the form of the state line in the reply to "state"
//   KOVRA_FAKE_OPENVPN_NOTIFY    none (default) | stream | bare: push the reached state to
//                                clients as ">STATE:..." or as a bare "CONNECTED" line
//   KOVRA_FAKE_OPENVPN_LOG_READY 0: do not log "Initialization Sequence Completed"
//   KOVRA_FAKE_OPENVPN_PASSWORD  the password it expects instead of the file's
//   KOVRA_FAKE_OPENVPN_RECORD    file that receives the arguments (one per line), then
//                                "LD_LIBRARY_PATH=..." and "cwd=..."
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

// The main loops poll this flag, so a signal ends them within one sleep or serve period.
volatile std::sig_atomic_t g_stop = 0;  // set by the signal handler only

void OnSignal(int) { g_stop = 1; }

// An empty variable counts as unset and yields the fallback.
std::string Env(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

struct Args {
  std::string log, status, config, auth, management_password;
  int port = 0;
};

// Only the options the fake acts on are picked out. Any other argument, with its value, is skipped
// as a plain word.
Args Parse(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Consumes the next argument, or gives "" when the list is exhausted, so a trailing option
    // never reads past argv.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--log") {
      args.log = next();
    } else if (arg == "--status") {
      args.status = next();
    } else if (arg == "--config") {
      args.config = next();
    } else if (arg == "--auth-user-pass") {
      args.auth = next();
    } else if (arg == "--management") {
      // --management takes an address (ignored), a port and, when the next word is not an option,
      // a password file.
      next();
      args.port = std::atoi(next().c_str());
      if (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0)
        args.management_password = next();
    }
  }
  return args;
}

void Record(int argc, char** argv) {
  std::string path = Env("KOVRA_FAKE_OPENVPN_RECORD", "");
  if (path.empty()) return;
  // Writes to a ".tmp" file and renames it into place, so a reader sees either no file or the
  // complete record.
  std::ofstream out(path + ".tmp");
  for (int i = 1; i < argc; ++i) out << argv[i] << "\n";
  char cwd[4096] = "";
  if (!getcwd(cwd, sizeof cwd)) cwd[0] = 0;
  out << "LD_LIBRARY_PATH=" << Env("LD_LIBRARY_PATH", "") << "\ncwd=" << cwd << "\n";
  out.close();
  std::rename((path + ".tmp").c_str(), path.c_str());
}

class Log {
 public:
  explicit Log(const std::string& path) : out_(path, std::ios::trunc) {}
  // Flushes each line, so the daemon can read the log while the fake is still running.
  void Line(const std::string& text) { out_ << text << "\n" << std::flush; }

 private:
  std::ofstream out_;
};

struct Client {
  // Bytes received from this client that do not yet form a complete line.
  std::string in;
  bool logged_in = false;
};

class Management {
 public:
  Management(const Args& args, Log& log) : log_(log) {
    std::ifstream file(args.management_password);
    // The password is the first line of the file named by --management.
    if (!args.management_password.empty()) std::getline(file, password_);
    // The environment variable, when set and not empty, replaces the password read from the file.
    password_ = Env("KOVRA_FAKE_OPENVPN_PASSWORD", password_.c_str());
    // The prompt is governed by whether a password file was named, not by whether a password was
    // read.
    protected_ = !args.management_password.empty();
    hold_ = Env("KOVRA_FAKE_OPENVPN_HOLD", "0") == "1";
    reply_ = Env("KOVRA_FAKE_OPENVPN_REPLY", "numeric");
    notify_ = Env("KOVRA_FAKE_OPENVPN_NOTIFY", "none");
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(args.port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed bind or listen is only logged, and the process keeps running, so clients fail to
    // connect instead of the fake exiting.
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 8) != 0) {
      log_.Line("fake: cannot listen on management port " + std::to_string(args.port));
    }
  }

  bool held() const { return hold_; }

  void SetState(const std::string& state, const std::string& reason) {
    state_ = state;
    reason_ = reason;
    if (notify_ == "none") return;
    // "bare" pushes only the state word; "stream" (or any value other than none and bare) pushes
    // the full ">STATE:" record.
    std::string line = notify_ == "bare" ? state : ">STATE:" + StateFields();
    for (auto& [fd, client] : clients_) {
      // Clients still at the password prompt get no pushed state.
      if (client.logged_in) Send(fd, line + "\r\n");
    }
  }

  // Serves for up to `wait_ms`.
  void Serve(int wait_ms) {
    // The poll set is rebuilt on every call, because Accept and Close change the clients map.
    std::vector<pollfd> fds{{listener_, POLLIN, 0}};
    for (auto& [fd, client] : clients_) fds.push_back({fd, POLLIN, 0});
    // A timeout or a poll error returns without serving anyone.
    if (poll(fds.data(), fds.size(), wait_ms) <= 0) return;
    if (fds[0].revents & POLLIN) Accept();
    for (size_t i = 1; i < fds.size(); ++i) {
      // On a hang-up or an error, read returns 0 or less, and Receive closes the client.
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) Receive(fds[i].fd);
    }
  }

 private:
  std::string StateFields() const {
    return std::to_string(std::time(nullptr)) + "," + state_ + "," + reason_ + ",10.8.0.2,,,,";
  }

  void Send(int fd, const std::string& text) {
    (void)!send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  }

  void Accept() {
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    clients_[fd] = Client{};
    if (protected_) {
      // The prompt has no line ending, as the fake's reply to the password line follows it.
      Send(fd, "ENTER PASSWORD:");
    } else {
      Welcome(fd);
    }
  }

  void Welcome(int fd) {
    clients_[fd].logged_in = true;
    Send(fd, ">INFO:OpenVPN Management Interface Version 5 -- type 'help' for more info\r\n");
    if (hold_) Send(fd, ">HOLD:Waiting for hold release:0\r\n");
  }

  void Receive(int fd) {
    char buffer[1024];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) {
      Close(fd);
      return;
    }
    Client& client = clients_[fd];
    client.in.append(buffer, static_cast<size_t>(n));
    size_t end;
    // The map is checked again on each pass because Command may close the client after a bad
    // password, which erases its entry and leaves `client` dangling.
    while (clients_.count(fd) && (end = clients_[fd].in.find('\n')) != std::string::npos) {
      std::string line = clients_[fd].in.substr(0, end);
      clients_[fd].in.erase(0, end + 1);
      // Accepts both "\n" and "\r\n" line endings.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      Command(fd, line);
    }
  }

  void Command(int fd, const std::string& line) {
    // Any line, including the first, is taken as the password until one matches. A wrong password
    // closes the connection.
    if (!clients_[fd].logged_in) {
      if (line == password_) {
        Send(fd, "SUCCESS: password is correct\r\n");
        Welcome(fd);
      } else {
        Send(fd, "ERROR: bad password\r\n");
        Close(fd);
      }
      return;
    }
    if (line == "state") {
      // With "none", the reply holds only END, with no state line.
      if (reply_ == "numeric") Send(fd, StateFields() + "\r\n");
      if (reply_ == "prefixed") Send(fd, ">STATE:" + StateFields() + "\r\n");
      Send(fd, "END\r\n");
    } else if (line == "hold release") {
      // Clearing the hold lets main reach the scripted state on its next loop.
      hold_ = false;
      log_.Line("fake: hold released");
      Send(fd, "SUCCESS: hold release succeeded\r\n");
    } else {
      Send(fd, "ERROR: unknown command, enter 'help' for more options\r\n");
    }
  }

  void Close(int fd) {
    close(fd);
    clients_.erase(fd);
  }

  Log& log_;
  int listener_ = -1;
  std::map<int, Client> clients_;
  std::string password_;
  bool protected_ = false;
  bool hold_ = false;
  std::string reply_, notify_;
  // "state" queries report CONNECTING until main sets the scripted outcome.
  std::string state_ = "CONNECTING", reason_;
};

struct Outcome {
  std::string state, reason, log_line;
};

// Any script name not matched here, including "connect", ends in CONNECTED.
Outcome ScriptOutcome(const std::string& script) {
  if (script == "auth_failed") {
    return {"AUTH_FAILED", "", "AUTH: Received control message: AUTH_FAILED"};
  }
  if (script == "reconnecting") return {"RECONNECTING", "tls-error", "fake: restarting"};
  if (script == "exiting") return {"EXITING", "exit-with-notification", "fake: exiting"};
  // Setting the variable to 0 keeps the CONNECTED state but replaces the log's ready line.
  bool ready = Env("KOVRA_FAKE_OPENVPN_LOG_READY", "1") != "0";
  return {"CONNECTED", "SUCCESS", ready ? "Initialization Sequence Completed" : "fake: connected"};
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGINT, OnSignal);
  Args args = Parse(argc, argv);
  Record(argc, argv);
  // With no --log, the log lines are written to /dev/null.
  Log log(args.log.empty() ? "/dev/null" : args.log);
  if (!args.status.empty()) std::ofstream(args.status) << "OpenVPN STATISTICS\n";
  log.Line("OpenVPN 2.6 fake-openvpn [stand-in for tests]");
  std::string script = Env("KOVRA_FAKE_OPENVPN_SCRIPT", "connect");
  // A value atoi cannot read gives 0, so the scripted state is reached on the first loop.
  int delay_ms = std::atoi(Env("KOVRA_FAKE_OPENVPN_DELAY_MS", "100").c_str());
  auto start = std::chrono::steady_clock::now();
  auto elapsed_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
  };

  // Neither script opens a management port; both wait for the delay, or for a signal, and then
  // exit with status 1.
  if (script == "exit_early" || script == "tun_fatal") {
    while (!g_stop && elapsed_ms() < delay_ms) usleep(10'000);
    if (script == "tun_fatal") {
      // Stays until signalled, so that the log and not the exit decides.
      log.Line("Cannot ioctl TUNSETIFF tun: Operation not permitted (errno=1)");
      log.Line("Exiting due to fatal error");
      while (!g_stop) usleep(20'000);
    } else {
      log.Line("fake: giving up before connecting");
    }
    return 1;
  }
  // Silent runs with no management port and no scripted state until signalled, then exits with
  // status 0.
  if (script == "silent") {
    while (!g_stop) usleep(20'000);
    log.Line("SIGTERM[hard,] received, process exiting");
    return 0;
  }

  Management management(args, log);
  bool reached = false;
  while (!g_stop) {
    management.Serve(20);
    // The delay is measured from start, so a hold released after the delay has passed reaches the
    // state on the next loop. The state is set at most once.
    if (!reached && !management.held() && elapsed_ms() >= delay_ms) {
      reached = true;
      Outcome outcome = ScriptOutcome(script);
      log.Line(outcome.log_line);
      management.SetState(outcome.state, outcome.reason);
    }
  }
  log.Line("SIGTERM[hard,] received, process exiting");
  return 0;
}
