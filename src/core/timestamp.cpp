/*
 * Converts between Timestamp and RFC 3339 text. Formatting splits the nanosecond count into whole
 * seconds and a fraction, shifts by the stored offset and lets gmtime_r produce the fields.
 * Parsing checks each field at its fixed position, builds UTC seconds with timegm and then
 * subtracts the offset. The zero Timestamp is mapped to and from year 1 by hand, because it lies
 * outside the nanosecond range.
 */
#include "core/timestamp.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>

namespace kovra {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Unix seconds of 0001-01-01T00:00:00Z.
constexpr int64_t kZeroUnixSeconds = -62135596800;
constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Rounds toward negative infinity. FloorDiv(-1, 1000000000) is -1 where plain division gives 0, so
// times before 1970 still get a fraction in 0..999999999.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

std::string FormatOffset(int offset_seconds) {
  if (offset_seconds == 0) return "Z";
  char sign = offset_seconds < 0 ? '-' : '+';
  int minutes = std::abs(offset_seconds) / 60;
  char buf[16];
  // Seconds beyond whole minutes are dropped: an offset of 3630 prints as +01:00.
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, minutes / 60, minutes % 60);
  return buf;
}

std::string FormatFraction(int64_t nanos) {
  if (nanos == 0) return "";
  char buf[16];
  std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
  std::string fraction = buf;
  while (fraction.back() == '0') fraction.pop_back();
  return fraction;
}

// Reads exactly `count` digits at `pos`.
bool Digits(std::string_view text, size_t pos, size_t count, int& out) {
  if (pos + count > text.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

bool Expect(std::string_view text, size_t pos, char c) {
  return pos < text.size() && text[pos] == c;
}

}  // namespace

Timestamp Timestamp::Now() {
  auto now = std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
  time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<seconds>(now));
  struct tm local {};
  localtime_r(&secs, &local);
  // tm_gmtoff is the local zone's offset east of UTC at this instant.
  return {now, static_cast<int>(local.tm_gmtoff)};
}

std::string FormatRFC3339(const Timestamp& t) {
  int64_t unix_seconds = kZeroUnixSeconds;
  int64_t nanos = 0;
  int offset = 0;
  if (!t.IsZero()) {
    int64_t total = t.time.time_since_epoch().count();
    unix_seconds = FloorDiv(total, kNanosPerSecond);
    nanos = total - unix_seconds * kNanosPerSecond;
    offset = t.offset_seconds;
  }
  // Adding the offset before gmtime_r gives the wall-clock fields of that zone. For example, 07:00
  // UTC with offset 3600 prints as 08:00.
  time_t wall = static_cast<time_t>(unix_seconds + offset);
  struct tm tm {};
  gmtime_r(&wall, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf + FormatFraction(nanos) + FormatOffset(offset);
}

Result<Timestamp> ParseRFC3339(std::string_view text) {
  auto bad = [&] { return Fail("parsing time \"" + std::string(text) + "\": not RFC 3339"); };
  int year, month, day, hour, minute, second;
  if (!Digits(text, 0, 4, year) || !Expect(text, 4, '-') || !Digits(text, 5, 2, month) ||
      !Expect(text, 7, '-') || !Digits(text, 8, 2, day) || !Expect(text, 10, 'T') ||
      !Digits(text, 11, 2, hour) || !Expect(text, 13, ':') || !Digits(text, 14, 2, minute) ||
      !Expect(text, 16, ':') || !Digits(text, 17, 2, second)) {
    return bad();
  }
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > DaysIn(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return Fail("parsing time \"" + std::string(text) + "\": value out of range");
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (Expect(text, pos, '.')) {
    size_t start = ++pos;
    // Each digit's weight is a tenth of the one before it, so ".25" gives 200000000 + 50000000.
    // After nine digits the scale is 0, and further digits are read but add nothing.
    int64_t scale = kNanosPerSecond / 10;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    // A dot must be followed by at least one digit.
    if (pos == start) return bad();
  }
  int offset = 0;
  if (Expect(text, pos, 'Z')) {
    ++pos;
  } else if (Expect(text, pos, '+') || Expect(text, pos, '-')) {
    int sign = text[pos] == '-' ? -1 : 1;
    int oh, om;
    if (!Digits(text, pos + 1, 2, oh) || !Expect(text, pos + 3, ':') ||
        !Digits(text, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = sign * (oh * 3600 + om * 60);
    // Skips the sign, the two hour digits, the colon and the two minute digits.
    pos += 6;
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();

  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  int64_t unix_seconds = static_cast<int64_t>(timegm(&tm)) - offset;
  // Year 1 at midnight UTC with no fraction becomes the zero sentinel, which matches what
  // FormatRFC3339 prints for it.
  if (unix_seconds == kZeroUnixSeconds && nanos == 0) return Timestamp{};
  // The nanosecond clock spans roughly the years 1678 to 2262.
  constexpr int64_t kLimit = INT64_MAX / kNanosPerSecond - 1;
  // Keeps unix_seconds * kNanosPerSecond + nanos within int64_t. Year 1000, for one, is refused
  // here.
  if (unix_seconds < -kLimit || unix_seconds > kLimit) {
    return Fail("parsing time \"" + std::string(text) + "\": year out of range");
  }
  return Timestamp{Timestamp::TimePoint(nanoseconds(unix_seconds * kNanosPerSecond + nanos)),
                   offset};
}

}  // namespace kovra
