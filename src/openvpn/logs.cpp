/*
 * Reads OpenVPN log files and cuts them down to a short tail. readLogContent reads the file
 * directly, and only when permission is denied does it fall back to readRootOwnedFile, which asks
 * the sudo wrapper to print the file. tailLog trims the text and joins its last lines with " | ".
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "openvpn/internal.h"
#include "openvpn/launch.h"
#include "openvpn/process.h"

namespace kovra::openvpn {
namespace {

std::string_view Trim(std::string_view text) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string readRootOwnedFile(const std::string& path, const Host& host) {
  std::string wrapper = resolveOpenVPNWrapper(host);
  if (wrapper.empty() || !SudoWrapperAvailable(host)) return "";
  // Each sudo location is tried in turn and the first zero exit returns its stdout; if all fail
  // the result is empty, the same as with no wrapper.
  for (const char* sudo : {"/usr/bin/sudo", "/bin/sudo", "sudo"}) {
    Result<RunResult> run =
        RunToCompletion(sudo, {"-n", wrapper, "--cat-log", path}, Capture::kStdout);
    if (run && run->exit_status == 0) return run->output;
  }
  return "";
}

std::string readLogContent(const std::string& path, const Host& host) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // Only EACCES leads to the wrapper; any other open error, such as a missing file, gives empty
  // text.
  if (!fd.valid()) return errno == EACCES ? readRootOwnedFile(path, host) : "";
  std::string text;
  char buffer[8192];
  while (true) {
    ssize_t n = read(fd.get(), buffer, sizeof buffer);
    // An interrupted read is retried. A permission error during reading also falls back to the
    // wrapper and drops what was already read.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EACCES ? readRootOwnedFile(path, host) : "";
    if (n == 0) return text;
    text.append(buffer, static_cast<size_t>(n));
  }
}

std::string tailLog(const std::string& path, int lines, const Host& host) {
  std::string text = readLogContent(path, host);
  std::string_view trimmed = Trim(text);
  if (trimmed.empty()) return "";
  if (lines <= 0) lines = 10;
  std::vector<std::string_view> all;
  size_t start = 0;
  while (true) {
    size_t end = trimmed.find('\n', start);
    // Splits on '\n', with the last piece running to the end, so "a\nb" gives two lines.
    all.push_back(trimmed.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // Keeps the last `lines` pieces, so 15 lines with lines=10 start at index 5; shorter text is
  // kept whole.
  size_t first = all.size() > static_cast<size_t>(lines) ? all.size() - lines : 0;
  std::string out;
  for (size_t i = first; i < all.size(); ++i) {
    if (i > first) out += " | ";
    out += all[i];
  }
  return out;
}

}  // namespace kovra::openvpn
