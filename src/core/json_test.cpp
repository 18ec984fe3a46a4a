/*
 * Tests for the JSON facility. They cover key order in generic values and in records, HTML-safe
 * compact and indented output, and how the field readers treat absent, null, zero and wrong-typed
 * values. They also cover raw member and element text, stream scanning and the 64-bit limits of
 * AsInt64.
 */
#include "core/json.h"

#include <gtest/gtest.h>

namespace kovra::json {
namespace {

// Byte order puts upper-case letters before lower-case ones, so "Zed" comes first, and "country"
// sorts before "country_code" because it is a prefix of it.
TEST(Json, GenericObjectsComeOutInByteOrder) {
  auto v = Parse(R"({"state":"x","country_code":"DE","Zed":1,"country":"G"})");
  ASSERT_TRUE(v);
  EXPECT_EQ(Compact(*v), R"({"Zed":1,"country":"G","country_code":"DE","state":"x"})");
}

TEST(Json, RecordsKeepDeclaredOrder) {
  Record r;
  r["number"] = 1;
  r["country_code"] = "DE";
  r["flag"] = "x";
  EXPECT_EQ(Compact(r), R"({"number":1,"country_code":"DE","flag":"x"})");
}

TEST(Json, GenericValueInsideRecordStaysSorted) {
  Record r;
  r["id"] = "1";
  r["result"] = Value{{"b", 1}, {"a", 2}};
  EXPECT_EQ(Compact(r), R"({"id":"1","result":{"a":2,"b":1}})");
}

TEST(Json, IndentedUsesTwoSpaces) {
  Value v = {{"a", Value::array({1})}};
  EXPECT_EQ(Indented(v), "{\n  \"a\": [\n    1\n  ]\n}");
}

TEST(Json, HtmlCharactersAreEscapedAndUtf8Kept) {
  Value v = {{"m", "a<b>&c — ✓"}};
  EXPECT_EQ(Compact(v), "{\"m\":\"a\\u003cb\\u003e\\u0026c — ✓\"}");
  // And they read back unchanged.
  auto back = Parse(Compact(v));
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["m"], "a<b>&c — ✓");
}

// Zero and false read into optionals as values, while null and a missing key both leave them
// empty. A null read into a plain string keeps its old contents.
TEST(Json, AbsentNullAndZeroStayApart) {
  auto v = Parse(R"({"zero":0,"null":null,"f":false})");
  ASSERT_TRUE(v);
  std::optional<int64_t> zero, null, absent;
  std::optional<bool> f;
  ASSERT_TRUE(Read(*v, "zero", zero));
  ASSERT_TRUE(Read(*v, "null", null));
  ASSERT_TRUE(Read(*v, "absent", absent));
  ASSERT_TRUE(Read(*v, "f", f));
  EXPECT_EQ(zero, 0);
  EXPECT_FALSE(null.has_value());
  EXPECT_FALSE(absent.has_value());
  EXPECT_EQ(f, false);
  std::string s = "kept";
  ASSERT_TRUE(Read(*v, "null", s));
  EXPECT_EQ(s, "kept");
}

// Each read here fails for its own reason: 20.0 is a float, "true" is a string, and the largest
// unsigned 64-bit value does not fit int64_t. The error message must quote the key.
TEST(Json, WrongTypesAreErrors) {
  auto v = Parse(R"({"s":1,"i":20.0,"b":"true","big":18446744073709551615})");
  ASSERT_TRUE(v);
  std::string s;
  int64_t i = 0;
  bool b = false;
  EXPECT_FALSE(Read(*v, "s", s));
  EXPECT_FALSE(Read(*v, "i", i));
  EXPECT_FALSE(Read(*v, "b", b));
  EXPECT_FALSE(Read(*v, "big", i));
  auto err = Read(*v, "s", s);
  EXPECT_NE(err.error().message().find("\"s\""), std::string::npos);
}

// The raw text keeps the number's trailing zero and the spacing inside nested values. The
// delimiters inside the string do not end the member, and only the blanks around each value are
// dropped.
TEST(Json, MembersKeepRawTextAsWritten) {
  auto m = Members(R"( { "id" : 12.50, "s":"a,}]\"x", "n":null, "o":{"k":[1, {}]}, "e":[] } )");
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->size(), 5u);
  EXPECT_EQ((*m)[0].key, "id");
  EXPECT_EQ((*m)[0].raw, "12.50");
  EXPECT_EQ((*m)[1].raw, R"("a,}]\"x")");
  EXPECT_EQ((*m)[2].raw, "null");
  EXPECT_EQ((*m)[3].raw, R"({"k":[1, {}]})");
  EXPECT_EQ((*m)[4].raw, "[]");
}

TEST(Json, MembersOfEscapedKeysAndEmptyObject) {
  auto m = Members(R"({"a\u0062":1e3})");
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)[0].key, "ab");
  EXPECT_EQ((*m)[0].raw, "1e3");
  auto empty = Members("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(Members("[1]"));
  EXPECT_FALSE(Members("{\"a\":}"));
}

TEST(Json, ElementsKeepRawText) {
  auto e = Elements(R"([ 1.0 , "x]", {"a":[2]}, [] ])");
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (std::vector<std::string>{"1.0", R"("x]")", R"({"a":[2]})", "[]"}));
  auto empty = Elements("[ ]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// The brace inside the string does not close the object, so the first value ends at 9. Leading
// blanks count toward end, which gives 13. A bare number at the end of the text could still
// continue, so it is complete only when at_eof.
TEST(Json, ScanFindsTheFirstValueOfAStream) {
  struct Case {
    std::string text;
    bool at_eof;
    Scan state;
    size_t end;
  } cases[] = {
      {R"({"a":"}"} trailing)", false, Scan::kComplete, 9},
      {R"(  {"a":[1,2]})", false, Scan::kComplete, 13},
      {R"({"a":"x)", false, Scan::kIncomplete, 0},
      {"", false, Scan::kIncomplete, 0},
      {"123", false, Scan::kIncomplete, 0},
      {"123", true, Scan::kComplete, 3},
      {"]", true, Scan::kMalformed, 0},
  };
  for (const auto& c : cases) {
    auto r = ScanValue(c.text, c.at_eof);
    EXPECT_EQ(r.state, c.state) << c.text;
    if (c.state == Scan::kComplete) {
      EXPECT_EQ(r.end, c.end) << c.text;
    }
  }
}

// INT64_MAX is the largest unsigned value accepted, and one more is refused. A float and a string
// are refused even when they hold a whole number.
TEST(Json, AsInt64Bounds) {
  EXPECT_EQ(AsInt64(Value(-5)), -5);
  EXPECT_EQ(AsInt64(Value(uint64_t{9223372036854775807ull})), INT64_MAX);
  EXPECT_FALSE(AsInt64(Value(uint64_t{9223372036854775808ull})));
  EXPECT_FALSE(AsInt64(Value(2.0)));
  EXPECT_FALSE(AsInt64(Value("2")));
}

}  // namespace
}  // namespace kovra::json
