/*
 * Implements the output helpers every handler shares: JSON on standard output, the error exit, the
 * daemon check and lookup of string fields.
 */
#include "output.h"

#include <cstdlib>
#include <iostream>

#include "daemon/lifecycle.h"
#include "tui/text.h"

namespace kovra::cli {

void emit(const json::Value& value) { std::cout << json::Indented(value) << '\n' << std::flush; }

void emit(const json::Record& value) { std::cout << json::Indented(value) << '\n' << std::flush; }

void fail(const Error& error) { fail(error.message()); }

void fail(const std::string& message) {
  // Flushes standard output first, so anything a handler already printed comes before the error
  // line.
  std::cout << std::flush;
  // Messages can carry text from the network: no control characters.
  std::cerr << "error: " << tui::Printable(message) << '\n' << std::flush;
  std::exit(1);
}

void mustDaemon() {
  if (auto status = daemon::EnsureDaemonRunning(); !status) fail(status.error());
}

std::string textField(const json::Value& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  // A key holding a non-string, such as the number 5, also yields "".
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace kovra::cli
