#pragma once

// Counting what a process holds, and the sizes of the stress runs.

#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace kovra::testing {

/// Open descriptors, threads and child processes (zombies among them) of
/// one process, from /proc.
struct Resources {
  size_t descriptors = 0;
  size_t threads = 0;
  size_t children = 0;
  size_t zombies = 0;

  friend bool operator==(const Resources&, const Resources&) = default;
  std::string Text() const {
    return std::to_string(descriptors) + " descriptors, " + std::to_string(threads) + " threads, " +
           std::to_string(children) + " children (" + std::to_string(zombies) + " zombies)";
  }
};

inline size_t EntriesIn(const std::string& dir) {
  std::error_code error;
  auto it = std::filesystem::directory_iterator(dir, error);
  if (error) return 0;
  return static_cast<size_t>(std::distance(it, std::filesystem::directory_iterator()));
}

inline Resources CountResources(pid_t pid) {
  Resources out;
  std::string proc = "/proc/" + std::to_string(pid);
  out.descriptors = EntriesIn(proc + "/fd");
  out.threads = EntriesIn(proc + "/task");
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    // After ") ": the state letter, then the parent's pid.
    char state = stat[close + 2];
    if (std::atol(stat.c_str() + close + 4) != pid) continue;
    ++out.children;
    if (state == 'Z') ++out.zombies;
  }
  return out;
}

/// The long local mode (KOVRA_STRESS_LONG=1) runs the full counts; CI runs
/// the bounded ones.
inline bool LongStress() {
  const char* value = std::getenv("KOVRA_STRESS_LONG");
  return value && std::string(value) == "1";
}

inline int StressCount(int bounded, int full) { return LongStress() ? full : bounded; }

}  // namespace kovra::testing
