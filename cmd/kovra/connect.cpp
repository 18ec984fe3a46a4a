/*
 * Implements `kovra connect`. Parameters come from the flags or, when none is set, from the
 * interactive picker over the daemon's countries.list. Connect is then sent to the daemon; unless
 * --background is set, status is polled every 300 ms for up to 120 s while a ProgressLine shows a
 * spinner. The watch ends on connected, on disconnected with an error, on a failed call or at the
 * deadline, and every failure leaves through fail.
 */
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "commands.h"
#include "daemonrpc/rpc.h"
#include "output.h"
#include "paths/paths.h"
#include "rows.h"
#include "tui/picker.h"
#include "tui/text.h"

namespace kovra::cli {
namespace {

constexpr std::chrono::seconds kConnectWatch{120};
constexpr std::chrono::milliseconds kPollInterval{300};
constexpr const char* kFrames[] = {"|", "/", "-", "\\"};
// A carriage return, 72 spaces and another carriage return: blanks up to 72 columns of the earlier
// progress text and puts the cursor back at column zero.
const std::string kWipe = "\r" + std::string(72, ' ') + "\r";

// tcgetattr succeeds only on a terminal descriptor, which makes it a terminal test for standard
// output.
bool stdoutIsTerminal() {
  termios attributes;
  return tcgetattr(STDOUT_FILENO, &attributes) == 0;
}

// The one-line progress display: redrawn in place on a terminal, one line
// per update anywhere else.
class ProgressLine {
 public:
  explicit ProgressLine(bool terminal) : terminal_(terminal) {}

  void Show(const std::string& text) {
    if (terminal_) {
      // Wipes only after something was drawn, so the first update does not print a blank line of
      // spaces.
      if (shown_) std::cout << kWipe;
      std::cout << "\r" << text;
      shown_ = true;
    } else {
      std::cout << text << "\n";
    }
    std::cout << std::flush;
    fsync(STDOUT_FILENO);
  }

  void Clear() {
    // Off a terminal each update already ended with a newline, so there is nothing to erase.
    if (!terminal_ || !shown_) return;
    std::cout << kWipe << std::flush;
    shown_ = false;
  }

 private:
  bool terminal_;
  bool shown_ = false;
};

std::string displayName(const json::Value& connect_result) {
  std::string name = tui::Printable(textField(connect_result, "country"));
  // An absent, non-string or empty country field shows as "VPN".
  return name.empty() ? "VPN" : name;
}

// Follows the daemon's status until the tunnel is up, a failure is reported
// or the watch times out; returns the last status object on success.
kovra::Result<json::Value> watchConnectProgress(const json::Value& connect_result,
                                                bool json_output) {
  std::string name = displayName(connect_result);
  auto deadline = std::chrono::steady_clock::now() + kConnectWatch;
  ProgressLine progress(stdoutIsTerminal());
  size_t frame = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    auto status = daemonrpc::Call(paths::DaemonSocketPath(), "status");
    if (!status) {
      progress.Clear();
      return Fail(status.error());
    }
    std::string state = textField(*status, "state");
    if (state == "connected") {
      progress.Clear();
      if (!json_output) std::cout << "Connected to " << name << "\n" << std::flush;
      return *status;
    }
    if (state == "connecting") {
      // frame % 4 cycles the spinner; the sixth update, with frame 5, shows "/".
      progress.Show(std::string(kFrames[frame % 4]) + " Connecting to " + name + "…");
      ++frame;
    } else if (state == "disconnected") {
      if (std::string error = textField(*status, "error"); !error.empty()) {
        progress.Clear();
        return Fail(error);
      }
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  progress.Clear();
  return Fail("timed out waiting for connection — run: kovra status");
}

json::Value connectParams(const Flags& flags) {
  json::Value params = json::Value::object();
  if (!flags.country.empty()) params["country_name"] = flags.country;
  if (!flags.countryCode.empty()) params["country_code"] = flags.countryCode;
  // Zero, the default, and negative numbers are left out of the parameters.
  if (flags.number > 0) params["number"] = flags.number;
  return params;
}

// The picker's choice as connect parameters; returns false when cancelled.
bool pickCountry(json::Value& params) {
  auto list = daemonrpc::Call(paths::DaemonSocketPath(), "countries.list");
  if (!list) fail(list.error());
  // A result that is not an array becomes an empty list for the picker.
  auto rows = decodeRows(*list).value_or(std::vector<country::Row>{});
  auto picked = tui::RunCountryPicker(rows);
  if (!picked) {
    // When the picker cannot run, the numbered list is still printed before the exit.
    tui::PrintNumberedCountries(rows);
    fail(picked.error());
  }
  if (picked->Cancelled) return false;
  params["country_code"] = picked->Row.CountryCode;
  // Ends the picker's line only on a terminal.
  if (stdoutIsTerminal()) std::cout << "\n";
  return true;
}

void runConnect(const Flags& flags) {
  mustDaemon();
  json::Value params = connectParams(flags);
  // The picker runs only when no flag gave a parameter; cancelling returns before connect is sent.
  if (params.empty() && !pickCountry(params)) return;
  auto result = daemonrpc::Call(paths::DaemonSocketPath(), "connect", params);
  if (!result) fail(result.error());
  if (flags.background) {
    if (flags.jsonOutput) return emit(*result);
    std::cout << "Connecting to " << displayName(*result) << "… (background)\n";
    return;
  }
  // With --json the watch prints nothing, and the final status object is emitted instead.
  auto last = watchConnectProgress(*result, flags.jsonOutput);
  if (!last) fail(last.error());
  if (flags.jsonOutput) emit(*last);
}

}  // namespace

void connectCmd(CLI::App& root, Flags& flags) {
  CLI::App* cmd =
      addLeaf(root, "connect", "Connect to VPN (interactive country picker by default)", flags);
  cmd->add_option("--country", flags.country, "Country name (fuzzy match)");
  cmd->add_option("--country-code", flags.countryCode, "Country short code (e.g. DE, UK)");
  cmd->add_option("--number", flags.number, "Row number from kovra countries");
  cmd->add_flag("--background", flags.background,
                "Return immediately without waiting for connection");
  cmd->callback([&flags] { runConnect(flags); });
}

}  // namespace kovra::cli
