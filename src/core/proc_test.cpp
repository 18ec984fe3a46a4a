#include "core/proc.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace kovra {
namespace {

const std::string kTail = " 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 4242 19 20\n";

TEST(ParseProcStat, Fields) {
  struct Case {
    std::string text;
    std::optional<char> state;  // nullopt: the text must be refused
  };
  const Case cases[] = {
      {"123 (openvpn) S" + kTail, 'S'},
      {"123 (a) (b) ) Z" + kTail, 'Z'},   // a command name with ") " in it
      {"123 (x) R 1 2 3", std::nullopt},  // cut short before the start time
      {"123 (x) R 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 soon 19\n", std::nullopt},
      {"123 (x)", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto stat = ParseProcStat(c.text);
    ASSERT_EQ(stat.has_value(), c.state.has_value()) << c.text;
    if (!stat) continue;
    EXPECT_EQ(stat->state, *c.state) << c.text;
    EXPECT_EQ(stat->start_time, 4242u) << c.text;
  }
}

TEST(ReadProcStat, LiveZombieAndGone) {
  auto self = ReadProcStat(getpid());
  ASSERT_TRUE(self);
  EXPECT_FALSE(self->Exited());
  EXPECT_GT(self->start_time, 0u);

  pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  siginfo_t info{};
  // Wait for the exit without reaping, so that the child is a zombie.
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  auto zombie = ReadProcStat(child);
  ASSERT_TRUE(zombie);
  EXPECT_TRUE(zombie->Exited());
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(ReadProcStat(child));
  EXPECT_FALSE(ReadProcStat(0));
}

}  // namespace
}  // namespace kovra
