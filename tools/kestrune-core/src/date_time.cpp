/*
 * Converts between instants, calendar fields and RFC 3339 text. An instant is a count of whole
 * seconds plus a separate nanosecond part, and splitting rounds down so that the nanoseconds never
 * go negative. A local time is the same UTC instant paired with an offset, which is added only
 * when calendar fields are requested. Parsing moves a cursor from left to right and returns at the
 * first error, while formatting always writes UTC.
 */
#include "date_time.hpp"

#include <fmt/format.h>

#include <ctime>

namespace kestrune_core {

namespace {

using std::chrono::days;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::sys_seconds;

// Rounding down to the day keeps the time of day between 0 and 86399 even before 1970: second -1
// gives day -1 and 86399, which is 1969-12-31 23:59:59. Truncation would yield negative hours.
CivilTime civil_from_seconds(sys_seconds s, std::uint32_t nanos) {
  const sys_days day = std::chrono::floor<days>(s);
  const std::chrono::year_month_day ymd{day};
  const auto in_day = (s - day).count();
  return CivilTime{static_cast<int>(ymd.year()),
                   static_cast<unsigned>(ymd.month()),
                   static_cast<unsigned>(ymd.day()),
                   static_cast<std::uint32_t>(in_day / 3600),
                   static_cast<std::uint32_t>(in_day / 60 % 60),
                   static_cast<std::uint32_t>(in_day % 60),
                   nanos};
}

// A small cursor over the text being read.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }
  // Does no bounds check, so at_end() must be tested before each call.
  char peek() const { return text_[pos_]; }
  void advance() { ++pos_; }

  // Reads exactly `count` decimal digits.
  quorvel_common::Result<std::uint32_t, std::string> digits(int count) {
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i) {
      // Running out of text is reported apart from a wrong character: for two digits, "2" is a
      // premature end and "2x" is invalid.
      if (at_end()) return quorvel_common::Err{std::string("premature end of input")};
      const char c = peek();
      if (c < '0' || c > '9') return invalid();
      // No overflow check is needed because the callers ask for two or four digits, at most 9999.
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      advance();
    }
    return value;
  }

  // Consumes one of `accepted`.
  quorvel_common::Status<std::string> expect(std::string_view accepted) {
    if (at_end()) return quorvel_common::Err{std::string("premature end of input")};
    // `accepted` is a set of alternatives, not a sequence: "Tt " consumes a single character that
    // may be any of the three.
    if (accepted.find(peek()) == std::string_view::npos) return invalid();
    advance();
    return quorvel_common::Unit{};
  }

  static quorvel_common::Err<std::string> invalid() {
    return quorvel_common::Err{std::string("input contains invalid characters")};
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

quorvel_common::Err<std::string> out_of_range() {
  return quorvel_common::Err{std::string("input is out of range")};
}

}  // namespace

// Expands to several statements and declares both `var` and `var_result` in the enclosing block,
// so it cannot be the unbraced body of an `if`. The enclosing function must return a Result with a
// string error.
#define KESTRUNE_TRY_ASSIGN(var, expr)                                            \
  auto var##_result = (expr);                                                     \
  if (!var##_result) return quorvel_common::Err{std::move(var##_result).error()}; \
  const auto var = *var##_result

// `status_` lives only inside the `if`, which lets the macro be used repeatedly in one block.
#define KESTRUNE_TRY(expr)                                          \
  if (auto status_ = (expr); !status_) return quorvel_common::Err { \
      std::move(status_).error()                                    \
    }

UtcDateTime UtcDateTime::from_sys_time(std::chrono::sys_time<std::chrono::nanoseconds> t) {
  // One nanosecond before the epoch becomes second -1 with 999999999 nanoseconds; truncation would
  // leave -1, which the unsigned cast would wrap.
  const auto whole = std::chrono::floor<std::chrono::seconds>(t);
  return UtcDateTime{whole, static_cast<std::uint32_t>((t - whole).count())};
}

UtcDateTime UtcDateTime::from_civil(const CivilTime& c) {
  // The date is not validated here. A day past the end of its month rolls over, so April 31
  // becomes May 1, but a month outside 1 to 12 gives an unspecified result.
  const sys_days day{std::chrono::year{c.year} / std::chrono::month{c.month} /
                     std::chrono::day{c.day}};
  return UtcDateTime{
      day + std::chrono::seconds{std::int64_t{c.hour} * 3600 + c.minute * 60 + c.second},
      c.nanosecond};
}

CivilTime UtcDateTime::civil() const {
  return civil_from_seconds(seconds, nanoseconds);
}

CivilTime LocalDateTime::civil() const {
  // The offset is added before splitting so that the date can change too: 23:30 UTC with an offset
  // of 3600 is 00:30 on the next day.
  return civil_from_seconds(utc.seconds + std::chrono::seconds{offset_seconds}, utc.nanoseconds);
}

std::int64_t whole_seconds_between(const UtcDateTime& from, const UtcDateTime& to) {
  std::int64_t secs = (to.seconds - from.seconds).count();
  // Widened to signed 64 bits first, since subtracting the unsigned parts would wrap. From 10.5 s
  // to 12.2 s, secs is 2 and nanos is negative, giving 1; the reverse gives -2, then -1.
  const std::int64_t nanos = std::int64_t{to.nanoseconds} - std::int64_t{from.nanoseconds};
  // Truncate toward zero: a partial second counts only once it completes.
  if (secs > 0 && nanos < 0) --secs;
  if (secs < 0 && nanos > 0) ++secs;
  return secs;
}

// Looks up the offset in force at `t` itself, so summer and winter instants can differ. If the
// conversion fails, the offset is 0 and local time equals UTC.
std::int32_t local_offset_at(const UtcDateTime& t) {
  const std::time_t when = static_cast<std::time_t>(t.seconds.time_since_epoch().count());
  std::tm local{};
  if (localtime_r(&when, &local) == nullptr) return 0;
  return static_cast<std::int32_t>(local.tm_gmtoff);
}

LocalDateTime to_local(const UtcDateTime& t) {
  return LocalDateTime{t, local_offset_at(t)};
}

LocalDateTime local_now() {
  return to_local(UtcDateTime::from_sys_time(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now())));
}

// Reads the complete text before checking the date and time ranges, so a bad month followed by
// stray text is reported as trailing input.
quorvel_common::Result<UtcDateTime, std::string> parse_rfc3339(std::string_view text) {
  Cursor in(text);
  KESTRUNE_TRY_ASSIGN(year, in.digits(4));
  KESTRUNE_TRY(in.expect("-"));
  KESTRUNE_TRY_ASSIGN(month, in.digits(2));
  KESTRUNE_TRY(in.expect("-"));
  KESTRUNE_TRY_ASSIGN(day, in.digits(2));
  KESTRUNE_TRY(in.expect("Tt "));
  KESTRUNE_TRY_ASSIGN(hour, in.digits(2));
  KESTRUNE_TRY(in.expect(":"));
  KESTRUNE_TRY_ASSIGN(minute, in.digits(2));
  KESTRUNE_TRY(in.expect(":"));
  KESTRUNE_TRY_ASSIGN(second, in.digits(2));

  std::uint32_t nanos = 0;
  if (!in.at_end() && in.peek() == '.') {
    in.advance();
    int count = 0;
    while (!in.at_end() && in.peek() >= '0' && in.peek() <= '9') {
      // Digits past the ninth are consumed but dropped, not rounded. Shorter fractions are padded
      // below: ".5" is read as 5 and multiplied by ten eight times, giving 500000000.
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(in.peek() - '0');
      ++count;
      in.advance();
    }
    if (count == 0) {
      if (in.at_end()) return quorvel_common::Err{std::string("premature end of input")};
      return Cursor::invalid();
    }
    for (; count < 9; ++count) nanos *= 10;
  }

  std::int64_t offset = 0;
  if (in.at_end()) return quorvel_common::Err{std::string("premature end of input")};
  if (in.peek() == 'Z' || in.peek() == 'z') {
    in.advance();
  } else {
    // The sign has to be noted before expect() consumes it.
    const bool negative = in.peek() == '-';
    KESTRUNE_TRY(in.expect("+-"));
    KESTRUNE_TRY_ASSIGN(offset_hours, in.digits(2));
    KESTRUNE_TRY(in.expect(":"));
    KESTRUNE_TRY_ASSIGN(offset_minutes, in.digits(2));
    if (offset_hours > 23 || offset_minutes > 59) return out_of_range();
    // The sign covers hours and minutes together: "-02:30" gives -9000 seconds.
    offset = (std::int64_t{offset_hours} * 60 + offset_minutes) * 60 * (negative ? -1 : 1);
  }
  if (!in.at_end()) return quorvel_common::Err{std::string("trailing input")};

  const std::chrono::year_month_day date{std::chrono::year{static_cast<int>(year)},
                                         std::chrono::month{month}, std::chrono::day{day}};
  // Second 60 is accepted for leap seconds and lands on the next minute, so 23:59:60 equals
  // 00:00:00 of the following day. The date must pass ok() before it is converted to days.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return out_of_range();
  const sys_seconds local_seconds =
      sys_days{date} + seconds{std::int64_t{hour} * 3600 + minute * 60 + second};
  // Local time is ahead of UTC for a positive offset, hence the subtraction: 12:00:00+02:00 is
  // stored as 10:00:00.
  return UtcDateTime{local_seconds - seconds{offset}, nanos};
}

std::string format_rfc3339(const UtcDateTime& t) {
  const CivilTime c = t.civil();
  std::string out;
  if (c.year >= 0 && c.year <= 9999) {
    out = fmt::format("{:04}", c.year);
  } else {
    // Years outside 0 to 9999 carry a sign, as in "+10000" or "-0005"; parse_rfc3339 does not read
    // these back because it expects four digits first.
    out = fmt::format("{:+05}", c.year);
  }
  fmt::format_to(std::back_inserter(out), "-{:02}-{:02}T{:02}:{:02}:{:02}", c.month, c.day, c.hour,
                 c.minute, c.second);
  if (c.nanosecond != 0) {
    // Picks the shortest of three, six or nine digits that loses nothing: 500000000 prints as
    // ".500", 120000 as ".000120" and 1500 as ".000001500".
    if (c.nanosecond % 1'000'000 == 0) {
      fmt::format_to(std::back_inserter(out), ".{:03}", c.nanosecond / 1'000'000);
    } else if (c.nanosecond % 1'000 == 0) {
      fmt::format_to(std::back_inserter(out), ".{:06}", c.nanosecond / 1'000);
    } else {
      fmt::format_to(std::back_inserter(out), ".{:09}", c.nanosecond);
    }
  }
  out += "+00:00";
  return out;
}

}  // namespace kestrune_core
