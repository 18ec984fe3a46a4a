#include "core/text.h"

#include <gtest/gtest.h>

namespace kovra {
namespace {

TEST(TrimSpace, RemovesUnicodeBlanksAtBothEnds) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  NO_ACTIVE_SUBSCRIPTION  ", "NO_ACTIVE_SUBSCRIPTION"},
      {"\u00a0x\u3000", "x"},
      {"\u2007 45.5 \u202f", "45.5"},
      {"\u0085a b\u2028", "a b"},
      {"é", "é"},                          // two-byte letter, not a blank
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
      {"x\xa0", "x\xa0"},                  // a stray continuation byte stays
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kovra
