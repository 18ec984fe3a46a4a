#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "core/file.h"

/// Helpers for fuzz harnesses.
namespace kovra::testing {

/// Most a harness feeds through a socket: well below the socket buffer, so
/// that one write never blocks.
inline constexpr size_t kMaxFuzzStream = 64 * 1024;

/// The reading end of a connected stream socket that has received `data`
/// and then end of input, as from a peer that wrote it all and closed.
inline UniqueFd StreamWith(std::string_view data) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
  UniqueFd reader(ends[0]);
  UniqueFd writer(ends[1]);
  if (data.size() > kMaxFuzzStream) data = data.substr(0, kMaxFuzzStream);
  while (!data.empty()) {
    ssize_t n = send(writer.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) std::abort();
    data.remove_prefix(static_cast<size_t>(n));
  }
  return reader;
}

/// Ends the run the way libFuzzer and the replay driver notice: a broken
/// property of the code under test, with its description.
[[noreturn]] inline void PropertyBroken(const char* what) {
  (void)!write(2, what, __builtin_strlen(what));
  (void)!write(2, "\n", 1);
  std::abort();
}

}  // namespace kovra::testing
