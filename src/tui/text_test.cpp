#include "tui/text.h"

#include <gtest/gtest.h>

namespace kovra::tui {
namespace {

TEST(Printable, DropsEveryControlAndKeepsText) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Germany", "Germany"},
      {"🇩🇪  Deutschland — Ü", "🇩🇪  Deutschland — Ü"},
      {"Ger\x1b[2Jmany", "Ger[2Jmany"},          // ESC: no screen clear
      {"\x1b]0;owned\x07Name", "]0;ownedName"},  // no window title
      {"a\rb\nc\td\x7f"
       "e",
       "abcde"},  // CR, LF, TAB, DEL
      {"x\xc2\x9b"
       "31my",
       "x31my"},  // C1 CSI as UTF-8
      {"x\x9b"
       "31my\xff",
       "x31my"},  // raw C1 byte, stray byte
      {std::string("nul\0end", 7), "nulend"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Printable(c.in), c.want) << c.in;
}

TEST(CodePoints, CountsCodePointsNotBytes) {
  EXPECT_EQ(CodePoints("abc"), 3u);
  EXPECT_EQ(CodePoints("🇩🇪"), 2u);  // two regional indicators, 8 bytes
  EXPECT_EQ(CodePoints("✓ "), 2u);
  EXPECT_EQ(CodePoints("\xf0\x9f"), 2u);  // a cut sequence: each byte counts
}

}  // namespace
}  // namespace kovra::tui
