// kovra-sandbox: runs the stand-in service until SIGTERM or SIGINT.
//
// It prints the settings that point a client at it, one per line:
//   KOVRA_API_URL=https://127.0.0.1:<port>/api/v1
//   KOVRA_WEB_URL=https://127.0.0.1:<port>
//   SSL_CERT_FILE=<certificate path>
// and writes the same lines to --info-file when given.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "core/file.h"
#include "sandbox/sandbox.h"

namespace {

// Printed to stderr whenever ParseArgs rejects the command line.
constexpr char kUsage[] =
    "Usage: kovra-sandbox [options]\n"
    "  --port N              listen on 127.0.0.1:N (default: any free port)\n"
    "  --profile FILE        serve FILE as every server's profile\n"
    "  --userpass            built-in profiles ask for user name and password\n"
    "  --approve-after N     pending polls before the outcome (default 1);\n"
    "                        -1: wait for approval at <origin>/activate?code=...\n"
    "  --device OUTCOME      approve (default), deny or expire\n"
    "  --slow-down N         answer the first N polls with 429\n"
    "  --interval S          device poll interval in seconds (default 1)\n"
    "  --expires-in S        device code lifetime in seconds (default 600)\n"
    "  --refuse REASON       refuse every session with this reason code\n"
    "  --session-lifetime S  session lifetime in seconds (default 3600)\n"
    "  --email ADDRESS       account e-mail (default demo@kovravpn.test)\n"
    "  --vpn-username NAME   VPN user name (default kovra-demo)\n"
    "  --cert-dir DIR        write the certificate there (default: a temporary folder)\n"
    "  --info-file PATH      also write the settings lines to PATH\n";

// Accepts only a whole decimal string: "12" and "-1" pass, while "", "12x" and " " fail because
// end must reach the terminating NUL.
bool ParseInt(const std::string& text, int64_t& out) {
  char* end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0') return false;
  out = value;
  return true;
}

// Every flag except --userpass takes the next argument as its value. An unknown flag, a missing
// value, a non-numeric value for a numeric flag, or a --device value other than approve, deny or
// expire falls to the final else and returns false. A repeated flag overrides the earlier one, so
// "--port 1 --port 2" ends with port 2.
bool ParseArgs(int argc, char** argv, kovra::sandbox::Options& options, std::string& info_file) {
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--userpass") {
      options.userpass_profiles = true;
      continue;
    }
    // A value-taking flag in the last position has no value to read, so parsing fails.
    if (i + 1 >= argc) return false;
    std::string value = argv[++i];
    int64_t number = 0;
    // Parsed for every value but only consulted by the numeric flags; "--port abc" therefore
    // fails, while "--email 5" is accepted as text.
    bool numeric = ParseInt(value, number);
    if (flag == "--port" && numeric) {
      options.port = static_cast<int>(number);
    } else if (flag == "--profile") {
      options.profile_file = value;
    } else if (flag == "--approve-after" && numeric) {
      options.approve_after_polls = static_cast<int>(number);
    } else if (flag == "--device" && value == "approve") {
      options.device_outcome = kovra::sandbox::DeviceOutcome::kApprove;
    } else if (flag == "--device" && value == "deny") {
      options.device_outcome = kovra::sandbox::DeviceOutcome::kDeny;
    } else if (flag == "--device" && value == "expire") {
      options.device_outcome = kovra::sandbox::DeviceOutcome::kExpire;
    } else if (flag == "--slow-down" && numeric) {
      options.slow_down_polls = static_cast<int>(number);
    } else if (flag == "--interval" && numeric) {
      options.device_interval = number;
    } else if (flag == "--expires-in" && numeric) {
      options.device_expires_in = number;
    } else if (flag == "--refuse") {
      options.refusal_reason = value;
    } else if (flag == "--session-lifetime" && numeric) {
      options.session_lifetime = number;
    } else if (flag == "--email") {
      options.email = value;
    } else if (flag == "--vpn-username") {
      options.vpn_username = value;
    } else if (flag == "--cert-dir") {
      options.cert_dir = value;
    } else if (flag == "--info-file") {
      info_file = value;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

// Exit status 2 means bad arguments, 1 means the sandbox or the info file failed, and 0 means a
// stop signal arrived.
int main(int argc, char** argv) {
  kovra::sandbox::Options options;
  std::string info_file;
  if (!ParseArgs(argc, argv, options, info_file)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // Block the stop signals before any thread starts, then wait for one.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Threads inherit this mask, so the server thread cannot take SIGTERM or SIGINT, and the default
  // action never ends the process before sigwait sees the signal.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  // The returned object owns the running server; it is destroyed when main returns, which stops
  // serving and removes any temporary certificate folder.
  auto sandbox = kovra::sandbox::Sandbox::Start(options);
  if (!sandbox) {
    std::cerr << "kovra-sandbox: " << sandbox.error().message() << "\n";
    return 1;
  }
  // BaseURL is the origin plus /api/v1, so the first two lines differ only by that suffix.
  std::string info = "KOVRA_API_URL=" + (*sandbox)->BaseURL() + "\n" +
                     "KOVRA_WEB_URL=" + (*sandbox)->Origin() + "\n" +
                     "SSL_CERT_FILE=" + (*sandbox)->CertFile() + "\n";
  // The info file is written atomically and before anything goes to stdout, so anyone who has read
  // the lines from stdout can also read the complete file.
  if (!info_file.empty()) {
    if (auto written = kovra::WriteFileAtomic(info_file, info, 0644); !written) {
      std::cerr << "kovra-sandbox: " << written.error().message() << "\n";
      return 1;
    }
  }
  // The flush makes the lines visible at once to a reader on a pipe, where stdout would otherwise
  // be buffered.
  std::cout << info << std::flush;
  int signal = 0;
  // Blocks until SIGTERM or SIGINT arrives; which one it was is not used.
  sigwait(&stop, &signal);
  return 0;
}
