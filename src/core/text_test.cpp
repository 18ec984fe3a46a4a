/*
 * Table tests for the UTF-8 helpers: which code points count as white space, case mapping by code
 * point including invalid bytes, rune counting and encoding, and hex output.
 */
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

TEST(Case, MapsByCodePoint) {
  EXPECT_EQ(ToLower("ÄBC Ünited"), "äbc ünited");
  // ß is left as it is, while é becomes É.
  EXPECT_EQ(ToUpper("gb ß é"), "GB ß É");
  EXPECT_EQ(ToLower("DE\xff"), "de\xef\xbf\xbd") << "an invalid byte becomes U+FFFD";
  const std::tuple<const char*, const char*, bool> folds[] = {
      {"uk", "UK", true}, {"Ärger", "äRGER", true}, {"de", "d", false},
      {"", "", true},     {"k", "\u212a", true},  // Kelvin sign folds to k
  };
  for (const auto& [a, b, want] : folds) EXPECT_EQ(EqualFold(a, b), want) << a << " " << b;
}

TEST(Runes, CountAndEncode) {
  // The flag is two code points; with two spaces and seven letters that makes 2 + 2 + 7 = 11.
  EXPECT_EQ(RuneCount("🇩🇪  Germany"), 11u);
  EXPECT_EQ(RuneCount("\xff\xfe"), 2u);
  std::string out;
  for (char32_t r : {U'A', U'é', U'€', U'🌍'}) AppendRune(out, r);
  EXPECT_EQ(out, "Aé€🌍");
}

TEST(Hex, EncodesEveryByteLowerCase) {
  EXPECT_EQ(HexEncode(""), "");
  // The explicit length keeps the leading zero byte in the view.
  EXPECT_EQ(HexEncode(std::string_view("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(HexEncode("Kv"), "4b76");
}

}  // namespace
}  // namespace kovra
