// Date-times of the alert model: UTC instants and local instants, with RFC 3339 text.
//
// `UtcDateTime` is an instant with nanosecond precision: whole seconds on the system clock plus
// a sub-second part. The seconds are kept apart from the nanoseconds so that every year an
// RFC 3339 text can name (0000 to 9999, and one year either side once an offset is applied)
// is representable; a single 64-bit nanosecond count only reaches the years 1677 to 2262.
// `LocalDateTime` is the same instant together with the UTC offset that the machine's time
// zone has at that instant. Both are plain values; every function here is pure except
// `to_local` and `local_now`, which consult the process's time zone (the TZ variable, read once
// by the C library; call tzset() after changing it).
//
//     auto t = parse_rfc3339("2024-03-05T14:30:00+02:00");   // 12:30:00 UTC
//     format_rfc3339(*t) == "2024-03-05T12:30:00+00:00";
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace kestrune_core {

/// A calendar date and time of day, broken down.
struct CivilTime {
  std::int32_t year = 1970;
  std::uint32_t month = 1;   // 1..12
  std::uint32_t day = 1;     // 1..31
  std::uint32_t hour = 0;    // 0..23
  std::uint32_t minute = 0;  // 0..59
  std::uint32_t second = 0;  // 0..59
  std::uint32_t nanosecond = 0;
  friend bool operator==(const CivilTime&, const CivilTime&) = default;
};

/// An instant in UTC with nanosecond precision.
struct UtcDateTime {
  std::chrono::sys_seconds seconds{};  // whole seconds since 1970-01-01T00:00:00Z (floor)
  std::uint32_t nanoseconds = 0;       // 0..999'999'999, added to `seconds`

  /// The instant `t`, which must lie within the range of sys_time<nanoseconds>.
  static UtcDateTime from_sys_time(std::chrono::sys_time<std::chrono::nanoseconds> t);
  static UtcDateTime from_civil(const CivilTime& c);
  /// The date and time of day in UTC.
  CivilTime civil() const;

  friend auto operator<=>(const UtcDateTime&, const UtcDateTime&) = default;
};

/// An instant held with the UTC offset of the machine's time zone at that instant.
struct LocalDateTime {
  UtcDateTime utc;
  std::int32_t offset_seconds = 0;  // local time = UTC + offset

  /// The date and time of day in this value's own offset.
  CivilTime civil() const;

  friend bool operator==(const LocalDateTime&, const LocalDateTime&) = default;
};

/// Whole seconds from `from` to `to`, truncated toward zero (negative when `to` is earlier).
std::int64_t whole_seconds_between(const UtcDateTime& from, const UtcDateTime& to);

/// The machine's UTC offset, in seconds, at the instant `t` (0 if the C library cannot tell).
std::int32_t local_offset_at(const UtcDateTime& t);

/// `t` held with the machine's local offset at that instant.
LocalDateTime to_local(const UtcDateTime& t);

/// The current instant, held with the machine's local offset.
LocalDateTime local_now();

/// Reads an RFC 3339 date-time: "YYYY-MM-DD", "T" (or "t" or a space), "hh:mm:ss", an optional
/// fraction of any length (digits beyond the ninth are dropped), then "Z" (or "z") or
/// "+hh:mm"/"-hh:mm". The offset is required. A second of 60 (a leap second) is read as the
/// start of the next minute. On failure the error is a short reason such as
/// "premature end of input".
quorvel_common::Result<UtcDateTime, std::string> parse_rfc3339(std::string_view text);

/// Writes `t` as RFC 3339 in UTC with the numeric zero offset: "2024-03-05T12:30:00.250+00:00".
/// The fraction is left out when zero, else written with 3, 6 or 9 digits, the fewest that hold
/// it exactly. Years outside 0..9999 are written with a sign and at least four digits.
std::string format_rfc3339(const UtcDateTime& t);

}  // namespace kestrune_core
