#pragma once

// Two network namespaces joined by a veth pair, with a real OpenVPN server
// in one of them: the ground for tests that run a real tunnel. Needs root;
// tests that use it take the lock "kovra-test-netns" (the names are fixed)
// and "port7505".

#include <fcntl.h>
#include <sched.h>
#include <signal.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/fd.h"
#include "openvpn/process.h"
#include "support/pki.h"

namespace kovra::testing {

constexpr const char* kServerNs = "kovra-test-srv";
constexpr const char* kClientNs = "kovra-test-cli";
constexpr const char* kServerVeth = "kovra-tv0";
constexpr const char* kClientVeth = "kovra-tv1";
constexpr const char* kServerLink = "10.203.54.1";
constexpr const char* kServerTunnel = "10.203.55.1";

bool Ip(const std::vector<std::string>& args) {
  Result<openvpn::RunResult> run = openvpn::RunToCompletion("ip", args, openvpn::Capture::kNothing);
  return run && run->exit_status == 0;
}

// The two namespaces and the veth pair; removed when dropped.
class Namespaces {
 public:
  Namespaces() {
    Remove();
    ok = Ip({"netns", "add", kServerNs}) && Ip({"netns", "add", kClientNs}) &&
         Ip({"link", "add", kServerVeth, "type", "veth", "peer", "name", kClientVeth}) &&
         Ip({"link", "set", kServerVeth, "netns", kServerNs}) &&
         Ip({"link", "set", kClientVeth, "netns", kClientNs}) &&
         Ip({"-n", kServerNs, "addr", "add", std::string(kServerLink) + "/30", "dev",
             kServerVeth}) &&
         Ip({"-n", kClientNs, "addr", "add", "10.203.54.2/30", "dev", kClientVeth}) &&
         Ip({"-n", kServerNs, "link", "set", kServerVeth, "up"}) &&
         Ip({"-n", kClientNs, "link", "set", kClientVeth, "up"}) &&
         Ip({"-n", kServerNs, "link", "set", "lo", "up"}) &&
         Ip({"-n", kClientNs, "link", "set", "lo", "up"}) &&
         Ip({"-n", kClientNs, "route", "add", "default", "via", kServerLink});
  }
  ~Namespaces() { Remove(); }
  bool ok = false;

 private:
  static void Remove() {
    Ip({"netns", "del", kClientNs});
    Ip({"netns", "del", kServerNs});
    Ip({"link", "del", kServerVeth});
  }
};

// Moves the calling thread into a namespace until dropped.
class EnterNamespace {
 public:
  explicit EnterNamespace(const std::string& name)
      : original_(open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC)) {
    UniqueFd target(open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC));
    ok = target && setns(target.get(), CLONE_NEWNET) == 0;
  }
  ~EnterNamespace() { setns(original_.get(), CLONE_NEWNET); }
  bool ok = false;

 private:
  UniqueFd original_;
};

class Server {
 public:
  // `dir` holds the server's configuration and log.
  Server(const std::string& dir, const Pki& pki, const std::string& extra) {
    log = dir + "/server.log";
    std::ofstream(dir + "/server.conf")
        << ("dev tun\nproto udp\nlocal " + std::string(kServerLink) +
            "\nport 1194\ntopology subnet\nserver 10.203.55.0 255.255.255.0\ndh none\n"
            "keepalive 2 10\nverb 3\nlog " +
            log + "\n" + extra + "<ca>\n" + pki.ca + "</ca>\n<cert>\n" + pki.server_cert +
            "</cert>\n<key>\n" + pki.server_key + "</key>\n");
    Result<pid_t> started = openvpn::Spawn(
        {"ip",
         {"netns", "exec", kServerNs, "/usr/sbin/openvpn", "--config", dir + "/server.conf"},
         dir});
    pid = started ? *started : 0;
  }
  ~Server() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    openvpn::WaitForChild(pid);
  }
  bool Listening() const {
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    return text.find("Initialization Sequence Completed") != std::string::npos;
  }
  pid_t pid = 0;
  std::string log;
};

}  // namespace kovra::testing
