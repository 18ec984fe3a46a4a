/*
 * Checks that FlexString keeps strings and numbers as written and rejects other JSON, and that
 * LoadPercentFloat turns unreadable loads into 999.
 */
#include "api/flex_string.h"

#include <gtest/gtest.h>

namespace kovra::api {
namespace {

TEST(FlexString, ReadsStringsAndNumbersAsWritten) {
  struct Case {
    const char* raw;
    const char* want;
  } cases[] = {
      {"12", "12"},          {R"("12")", "12"}, {"12.50", "12.50"}, {"-0.0e+3", "-0.0e+3"},
      {R"("a\"b")", "a\"b"}, {R"("")", ""},     {"null", ""},       {"", ""},
      {R"("\u00e9")", "é"},
  };
  for (const auto& c : cases) {
    // Starting from "previous" shows that each read replaces the text and that null or empty input
    // clears it.
    FlexString value("previous");
    ASSERT_TRUE(value.UnmarshalJSON(c.raw)) << c.raw;
    EXPECT_EQ(value.String(), c.want) << c.raw;
  }
}

TEST(FlexString, RejectsOtherValues) {
  for (const char* raw : {"true", "{}", "[1]", "12x", R"("unterminated)"}) {
    FlexString value;
    auto status = value.UnmarshalJSON(raw);
    ASSERT_FALSE(status) << raw;
    // Only non-string errors carry the flexString prefix; an unterminated string fails with the
    // parser's own message.
    if (raw[0] != '"') {
      EXPECT_EQ(status.error().message().rfind("flexString: ", 0), 0u) << raw;
    }
  }
}

TEST(LoadPercentFloat, UnreadableLoadsRankLast) {
  // Whitespace, including no-break spaces, is trimmed and one leading plus is allowed. Text with a
  // suffix, an out-of-range exponent or nothing left gives 999.
  struct Case {
    std::optional<FlexString> value;
    double want;
  } cases[] = {
      {std::nullopt, 999},
      {FlexString("45.5"), 45.5},
      {FlexString("  45.5\t"), 45.5},
      {FlexString("\u00a045.5\u00a0"), 45.5},
      {FlexString("+7"), 7},
      {FlexString("0"), 0},
      {FlexString("-3"), -3},
      {FlexString("1e2"), 100},
      {FlexString(""), 999},
      {FlexString("   "), 999},
      {FlexString("high"), 999},
      {FlexString("45.5%"), 999},
      {FlexString("+-1"), 999},
      {FlexString("1e999"), 999},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(LoadPercentFloat(c.value), c.want) << (c.value ? c.value->String() : "none");
  }
}

}  // namespace
}  // namespace kovra::api
