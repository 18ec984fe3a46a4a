/*
 * Tests that RFC 3339 text round-trips and that parsing keeps both the instant and the offset.
 * They also check that the zero time maps to year 1, that fraction digits beyond nine are cut, and
 * that malformed text is refused.
 */
#include "core/timestamp.h"

#include <gtest/gtest.h>

namespace kovra {
namespace {

using std::chrono::nanoseconds;

TEST(Timestamp, RoundTripsThroughText) {
  // Each text is already in canonical form, so it must print back unchanged.
  for (const char* text : {
           "2025-01-31T08:00:00Z",
           "2025-01-31T08:00:00.5+01:00",
           "2025-01-31T08:00:00.123456789-05:30",
           "2024-02-29T23:59:59.000000001Z",
           "1969-12-31T23:59:59.999999999Z",
           "0001-01-01T00:00:00Z",
       }) {
    auto parsed = ParseRFC3339(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error().message();
    EXPECT_EQ(FormatRFC3339(*parsed), text);
  }
}

TEST(Timestamp, KeepsInstantAndOffset) {
  auto t = ParseRFC3339("2025-01-31T08:00:00.25+01:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->offset_seconds, 3600);
  // 07:00:00.25 UTC.
  EXPECT_EQ(t->time.time_since_epoch(), nanoseconds(1738306800'250000000));
  auto utc = ParseRFC3339("2025-01-31T07:00:00.25Z");
  ASSERT_TRUE(utc);
  // Equality compares instants only, so two offsets naming the same moment are equal.
  EXPECT_TRUE(*t == *utc);
}

TEST(Timestamp, ZeroTimeIsYearOne) {
  EXPECT_TRUE(Timestamp{}.IsZero());
  EXPECT_EQ(FormatRFC3339(Timestamp{}), "0001-01-01T00:00:00Z");
  auto parsed = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->IsZero());
}

TEST(Timestamp, FractionBeyondNineDigitsIsCut) {
  auto t = ParseRFC3339("2025-01-31T08:00:00.1234567891Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(FormatRFC3339(*t), "2025-01-31T08:00:00.123456789Z");
}

TEST(Timestamp, RejectsMalformedText) {
  // Among these texts, 2025 has no February 29, a bare dot has no digits and the offset lacks its
  // colon. Year 1000 lies outside the nanosecond range, and a five-digit year puts a digit where
  // the dash belongs.
  for (const char* text : {
           "", "2025-01-31", "2025-01-31 08:00:00Z", "2025-01-31T08:00:00", "2025-13-01T00:00:00Z",
           "2025-02-29T00:00:00Z", "2025-01-31T24:00:00Z", "2025-01-31T08:00:00.Z",
           "2025-01-31T08:00:00+0100", "2025-01-31T08:00:00Zjunk", "1000-01-01T00:00:00Z",
           "10000-01-01T00:00:00Z",
       }) {
    EXPECT_FALSE(ParseRFC3339(text)) << text;
  }
}

TEST(Timestamp, NowCarriesLocalOffsetAndPrints) {
  Timestamp now = Timestamp::Now();
  auto back = ParseRFC3339(FormatRFC3339(now));
  ASSERT_TRUE(back);
  // The offset is not compared, so this checks that the instant survives formatting with up to
  // nine fraction digits.
  EXPECT_TRUE(*back == now);
}

}  // namespace
}  // namespace kovra
