#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kovra {

/// A wall-clock instant with nanosecond precision that remembers the zone
/// offset it was written or taken in, so that it prints back the same way.
///
/// The default value is the zero time (year 1, January 1, 00:00:00 UTC). It
/// lies outside the nanosecond range of `TimePoint`, so it is kept as a
/// sentinel and must be tested with `IsZero` before any arithmetic.
struct Timestamp {
  using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
  static constexpr TimePoint kZero = TimePoint::min();

  TimePoint time = kZero;
  int offset_seconds = 0;  // east of UTC

  /// The current time in the local zone.
  static Timestamp Now();

  bool IsZero() const { return time == kZero; }
  /// The same zone, `d` later.
  Timestamp Add(std::chrono::nanoseconds d) const { return {time + d, offset_seconds}; }

  /// Compares instants, whatever their offsets.
  friend bool operator<(const Timestamp& a, const Timestamp& b) { return a.time < b.time; }
  friend bool operator==(const Timestamp& a, const Timestamp& b) { return a.time == b.time; }
};

/// RFC 3339 with up to nine fraction digits, trailing zeros dropped, and the
/// value's own offset ("Z" for UTC): 2025-01-31T08:00:00.5+01:00.
std::string FormatRFC3339(const Timestamp& t);

/// Reads RFC 3339 ("T" separator, optional fraction of any length of which
/// nine digits are kept, "Z" or a ±hh:mm offset).
Result<Timestamp> ParseRFC3339(std::string_view text);

}  // namespace kovra
