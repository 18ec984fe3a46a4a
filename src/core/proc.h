#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

namespace kovra {

/// The fields of /proc/<pid>/stat that the programs look at.
struct ProcStat {
  char state = 0;                     // 'R', 'S', 'Z', ...
  unsigned long long start_time = 0;  // clock ticks since boot
  bool Exited() const { return state == 'Z' || state == 'X' || state == 'x'; }
};

/// Parses the text of a stat file; nullopt when it is cut short or malformed.
std::optional<ProcStat> ParseProcStat(std::string_view text);

/// Reads and parses /proc/<pid>/stat. A process that goes away while it is
/// read gives nullopt, never an exception.
std::optional<ProcStat> ReadProcStat(pid_t pid);

}  // namespace kovra
