/*
 * Converts between instants, calendar fields and RFC 3339 text. Parsing moves a cursor over the
 * text field by field, checks the ranges, then subtracts the offset to reach UTC; formatting
 * splits the instant into calendar fields and prints them. UTC and local values break down through
 * one helper, the local one after adding its offset. Seconds are floored where an instant is
 * split, so the sub-second part and the time of day stay non-negative before 1970 too.
 */
#include "model/date_time.hpp"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <array>
#include <ctime>

namespace kestrune_core {

namespace {

using std::chrono::days;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::sys_seconds;

CivilTime civil_from_seconds(sys_seconds s, std::uint32_t nanos) {
  // Flooring keeps `in_day` within 0..86399: second -1 gives the day 1969-12-31 and 86399, hence
  // 23:59:59, where a truncating cast would give 1970-01-01 and a negative time of day.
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

// Reads the fixed fields of an RFC 3339 text one after the other. The first failure is kept
// and every later step does nothing, so the reader can be written as a straight sequence.
class Rfc3339Cursor {
 public:
  enum class Failure { None, Premature, Invalid, OutOfRange, Trailing };

  explicit Rfc3339Cursor(std::string_view text) : text_(text) {}

  // Exactly `count` decimal digits.
  std::uint32_t digits(int count) {
    if (!ok()) return 0;
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i) {
      if (at_end()) return fail(Failure::Premature);
      // The subtraction wraps for characters below '0' ('/' gives 4294967295), so the single test
      // against 9 rejects characters on both sides of the digits.
      const auto digit = static_cast<std::uint32_t>(static_cast<unsigned char>(text_[pos_]) - '0');
      if (digit > 9) return fail(Failure::Invalid);
      value = value * 10 + digit;
      ++pos_;
    }
    return value;
  }

  // One of the characters `a`, `b`, `c`; which one it was.
  char expect(char a, char b = '\0', char c = '\0') {
    if (!ok()) return '\0';
    if (at_end()) return static_cast<char>(fail(Failure::Premature));
    const char found = text_[pos_];
    if (found != a && (b == '\0' || found != b) && (c == '\0' || found != c)) {
      return static_cast<char>(fail(Failure::Invalid));
    }
    ++pos_;
    return found;
  }

  // A '.' and at least one digit, if a '.' comes next; nanoseconds (digits past nine dropped).
  std::uint32_t fraction() {
    if (!ok() || at_end() || text_[pos_] != '.') return 0;
    ++pos_;
    std::uint32_t nanos = 0;
    int count = 0;
    for (; !at_end() && text_[pos_] >= '0' && text_[pos_] <= '9'; ++pos_, ++count) {
      // Digits past the ninth are still consumed, so that the offset is found after them, but they
      // cannot overflow `nanos`.
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(text_[pos_] - '0');
    }
    if (count == 0) return fail(at_end() ? Failure::Premature : Failure::Invalid);
    // Scales to nanoseconds: ".25" leaves 25 with a count of 2, and seven more steps make it
    // 250'000'000.
    for (; count < 9; ++count) nanos *= 10;
    return nanos;
  }

  // The offset east of UTC in seconds: "Z", "z" or "+hh:mm" / "-hh:mm".
  std::int64_t offset() {
    if (!ok()) return 0;
    if (at_end()) return fail(Failure::Premature);
    if (text_[pos_] == 'Z' || text_[pos_] == 'z') {
      ++pos_;
      return 0;
    }
    const bool negative = expect('+', '-') == '-';
    const std::uint32_t hours = digits(2);
    expect(':');
    const std::uint32_t minutes = digits(2);
    if (ok() && (hours > 23 || minutes > 59)) return fail(Failure::OutOfRange);
    return (std::int64_t{hours} * 60 + minutes) * 60 * (negative ? -1 : 1);
  }

  void finish() {
    if (ok() && !at_end()) fail(Failure::Trailing);
  }
  void out_of_range() {
    if (ok()) fail(Failure::OutOfRange);
  }

  bool ok() const { return failure_ == Failure::None; }

  std::string reason() const {
    switch (failure_) {
      case Failure::Premature:
        return "premature end of input";
      case Failure::Invalid:
        return "input contains invalid characters";
      case Failure::OutOfRange:
        return "input is out of range";
      case Failure::Trailing:
        return "trailing input";
      case Failure::None:
        break;
    }
    return {};
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  // Overwrites the stored failure, so callers check `ok()` first to keep the earliest one. The
  // returned zero lets a reading step record its failure and return in one statement.
  std::uint32_t fail(Failure failure) {
    failure_ = failure;
    return 0;
  }

  // Borrowed: the characters must outlive the cursor.
  std::string_view text_;
  std::size_t pos_ = 0;
  Failure failure_ = Failure::None;
};

}  // namespace

UtcDateTime UtcDateTime::from_sys_time(std::chrono::sys_time<std::chrono::nanoseconds> t) {
  const auto whole = std::chrono::floor<std::chrono::seconds>(t);
  return UtcDateTime{whole, static_cast<std::uint32_t>((t - whole).count())};
}

UtcDateTime UtcDateTime::from_civil(const CivilTime& c) {
  // The fields are not validated: the month must be 1..12, while a day past the month's end or a
  // second of 60 carries over into the next month or minute.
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
  // The offset is added before the split so that the date can change too: 23:30 UTC with 7200
  // reads 01:30 on the next day.
  return civil_from_seconds(utc.seconds + std::chrono::seconds{offset_seconds}, utc.nanoseconds);
}

std::int64_t whole_seconds_between(const UtcDateTime& from, const UtcDateTime& to) {
  std::int64_t secs = (to.seconds - from.seconds).count();
  const std::int64_t nanos = std::int64_t{to.nanoseconds} - std::int64_t{from.nanoseconds};
  // Truncate toward zero: a partial second counts only once it completes.
  if (secs > 0 && nanos < 0) --secs;
  // From 12.1 s to 10.9 s the whole parts differ by -2 and the nanoseconds by +800'000'000, so the
  // result is -1. A whole difference of zero needs no correction.
  if (secs < 0 && nanos > 0) ++secs;
  return secs;
}

std::int32_t local_offset_at(const UtcDateTime& t) {
  const std::time_t when = static_cast<std::time_t>(t.seconds.time_since_epoch().count());
  std::tm local{};
  // `localtime_r` fills the caller's `tm` rather than a shared static one; `tm_gmtoff` counts
  // seconds east of UTC, daylight saving time included.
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

quorvel_common::Result<UtcDateTime, std::string> parse_rfc3339(std::string_view text) {
  Rfc3339Cursor in(text);
  const std::uint32_t year = in.digits(4);
  in.expect('-');
  const std::uint32_t month = in.digits(2);
  in.expect('-');
  const std::uint32_t day = in.digits(2);
  in.expect('T', 't', ' ');
  const std::uint32_t hour = in.digits(2);
  in.expect(':');
  const std::uint32_t minute = in.digits(2);
  in.expect(':');
  const std::uint32_t second = in.digits(2);
  const std::uint32_t nanos = in.fraction();
  const std::int64_t offset = in.offset();
  in.finish();

  // After a failed read some of these are zero, which can make the date invalid; `out_of_range`
  // then leaves the earlier failure in place.
  const std::chrono::year_month_day date{std::chrono::year{static_cast<int>(year)},
                                         std::chrono::month{month}, std::chrono::day{day}};
  // Checked after the whole text is read, so an invalid character or trailing input is reported
  // ahead of a month of 13.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) in.out_of_range();
  if (!in.ok()) return quorvel_common::Err{in.reason()};
  const sys_seconds local_seconds =
      sys_days{date} + seconds{std::int64_t{hour} * 3600 + minute * 60 + second};
  return UtcDateTime{local_seconds - seconds{offset}, nanos};
}

std::string format_rfc3339(const UtcDateTime& t) {
  const CivilTime c = t.civil();
  // Room for a sign and ten year digits, the fixed fields, nine fraction digits and the offset.
  std::array<char, 48> buffer;
  // `format_to` on a raw pointer does not check bounds. The longest text is 11 + 15 + 10 + 6 = 42
  // characters, so a longer format may need a larger buffer.
  char* out = buffer.data();
  if (c.year >= 0 && c.year <= 9999) {
    out = fmt::format_to(out, FMT_COMPILE("{:04}"), c.year);
  } else {
    // The width of 5 includes the sign: -1 becomes "-0001" and 10000 becomes "+10000".
    out = fmt::format_to(out, FMT_COMPILE("{:+05}"), c.year);
  }
  out = fmt::format_to(out, FMT_COMPILE("-{:02}-{:02}T{:02}:{:02}:{:02}"), c.month, c.day, c.hour,
                       c.minute, c.second);
  if (c.nanosecond != 0) {
    if (c.nanosecond % 1'000'000 == 0) {
      out = fmt::format_to(out, FMT_COMPILE(".{:03}"), c.nanosecond / 1'000'000);
    } else if (c.nanosecond % 1'000 == 0) {
      // 1'500'000 is not a whole number of milliseconds but is one of microseconds, so it is
      // written ".001500".
      out = fmt::format_to(out, FMT_COMPILE(".{:06}"), c.nanosecond / 1'000);
    } else {
      out = fmt::format_to(out, FMT_COMPILE(".{:09}"), c.nanosecond);
    }
  }
  out = fmt::format_to(out, FMT_COMPILE("+00:00"));
  return std::string(buffer.data(), out);
}

}  // namespace kestrune_core
