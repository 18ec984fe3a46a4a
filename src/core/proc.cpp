#include "core/proc.h"

#include <charconv>
#include <string>

#include "core/file.h"

namespace kovra {

std::optional<ProcStat> ParseProcStat(std::string_view text) {
  // The command name may hold blanks and parentheses; fields follow the last ')'.
  size_t close = text.rfind(')');
  if (close == std::string_view::npos || close + 2 >= text.size()) return std::nullopt;
  std::string_view rest = text.substr(close + 2);
  ProcStat stat;
  stat.state = rest.front();
  // starttime is field 22 of the line; the state is field 3.
  for (int field = 3; field < 22; ++field) {
    size_t blank = rest.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(blank + 1);
  }
  auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), stat.start_time);
  if (error != std::errc() || end == rest.data()) return std::nullopt;
  return stat;
}

std::optional<ProcStat> ReadProcStat(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto text = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  return ParseProcStat(*text);
}

}  // namespace kovra
