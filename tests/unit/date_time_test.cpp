/*
 * Checks how timestamps are read, written, compared and moved to local time. Reading turns RFC
 * 3339 text with any offset into a UTC instant with nanoseconds, and writing gives that instant
 * one fixed form, so text in that form survives a round trip. The local time tests first set a
 * fixed time zone, because their expected offsets depend on it.
 */
#include "model/date_time.hpp"

#include <gtest/gtest.h>

#include "test_time.hpp"

namespace kestrune_core {
namespace {

using kestrune_test::utc;

// Serves both directions: the reader tests parse text and compare with expected, and the writer
// test formats expected and compares with text.
struct ParseCase {
  const char* text;
  UtcDateTime expected;
};

TEST(Rfc3339Reader, AcceptsEveryOffsetFormAndFraction) {
  // The offset is subtracted to reach UTC, so 14:30 at +02:00 becomes 12:30. That can carry the
  // year out of the four-digit range at either end. Fraction digits after the ninth are cut, not
  // rounded, and second 60 rolls over to the start of the next minute.
  const ParseCase cases[] = {
      {"2024-03-05T14:30:00+02:00", utc(2024, 3, 5, 12, 30, 0)},
      {"2024-03-05T12:30:00Z", utc(2024, 3, 5, 12, 30, 0)},
      {"2024-03-05t12:30:00z", utc(2024, 3, 5, 12, 30, 0)},
      {"2024-03-05 12:30:00Z", utc(2024, 3, 5, 12, 30, 0)},
      {"2024-03-05T07:00:00-05:30", utc(2024, 3, 5, 12, 30, 0)},
      {"2024-03-05T12:30:00.25Z", utc(2024, 3, 5, 12, 30, 0, 250'000'000)},
      {"2024-03-05T12:30:00.123456789Z", utc(2024, 3, 5, 12, 30, 0, 123'456'789)},
      {"2024-03-05T12:30:00.1234567891234Z", utc(2024, 3, 5, 12, 30, 0, 123'456'789)},
      {"2024-02-29T00:00:00Z", utc(2024, 2, 29, 0, 0, 0)},
      {"2016-12-31T23:59:60Z", utc(2017, 1, 1, 0, 0, 0)},
      {"0000-01-01T00:00:00+01:00", utc(-1, 12, 31, 23, 0, 0)},
      {"9999-12-31T23:59:59-01:00", utc(10000, 1, 1, 0, 59, 59)},
      {"1960-06-01T00:00:00.5Z", utc(1960, 6, 1, 0, 0, 0, 500'000'000)},
  };
  for (const auto& c : cases) {
    auto parsed = parse_rfc3339(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

TEST(Rfc3339Reader, RefusesTextsWithoutOffsetOrOutOfRange) {
  // The reason depends on where reading stops: a missing offset is a premature end, while a
  // character after a complete timestamp is trailing input. Second 61 is out of range although 60
  // is accepted.
  const std::pair<const char*, const char*> cases[] = {
      {"2024-03-05T14:30:00", "premature end of input"},
      {"2024-03-05", "premature end of input"},
      {"", "premature end of input"},
      {"2024-03-05T14:30:00.Z", "input contains invalid characters"},
      {"2024-03-05T14:30:00+0200", "input contains invalid characters"},
      {"2024-03-05X14:30:00Z", "input contains invalid characters"},
      {"24-03-05T14:30:00Z", "input contains invalid characters"},
      {"2024-03-05T14:30:00Z ", "trailing input"},
      {"2024-02-30T00:00:00Z", "input is out of range"},
      {"2023-02-29T00:00:00Z", "input is out of range"},
      {"2024-13-01T00:00:00Z", "input is out of range"},
      {"2024-03-05T24:00:00Z", "input is out of range"},
      {"2024-03-05T23:60:00Z", "input is out of range"},
      {"2024-03-05T23:00:61Z", "input is out of range"},
      {"2024-03-05T23:00:00+24:00", "input is out of range"},
  };
  for (const auto& [text, reason] : cases) {
    auto parsed = parse_rfc3339(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), reason) << text;
  }
}

TEST(Rfc3339Writer, UsesNumericZeroOffsetAndFewestFractionDigits) {
  // Fractions are written with zero, three, six or nine digits, whichever is the fewest that loses
  // nothing: 1'000 ns needs six, and 123'456'700 ns needs nine. Years outside 0 to 9999 carry a
  // sign.
  const ParseCase cases[] = {
      {"2024-03-05T12:30:00+00:00", utc(2024, 3, 5, 12, 30, 0)},
      {"2024-03-05T12:30:00.250+00:00", utc(2024, 3, 5, 12, 30, 0, 250'000'000)},
      {"2024-03-05T12:30:00.000001+00:00", utc(2024, 3, 5, 12, 30, 0, 1'000)},
      {"2024-03-05T12:30:00.123456700+00:00", utc(2024, 3, 5, 12, 30, 0, 123'456'700)},
      {"1960-06-01T00:00:00.500+00:00", utc(1960, 6, 1, 0, 0, 0, 500'000'000)},
      {"0000-01-01T00:00:00+00:00", utc(0, 1, 1, 0, 0, 0)},
      {"-0001-12-31T23:00:00+00:00", utc(-1, 12, 31, 23, 0, 0)},
      {"+10000-01-01T00:59:59+00:00", utc(10000, 1, 1, 0, 59, 59)},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339(c.expected), c.text);
}

TEST(Rfc3339Writer, RoundTripsThroughTheReader) {
  // These texts are already in the writer's form; one ending in "Z" would come back with "+00:00".
  for (const char* text : {"2024-03-05T12:30:00+00:00", "1999-12-31T23:59:59.999999999+00:00",
                           "1970-01-01T00:00:00.001+00:00", "2262-04-12T00:00:00.000002+00:00"}) {
    auto parsed = parse_rfc3339(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(format_rfc3339(*parsed), text);
  }
}

TEST(DateTime, WholeSecondsBetweenTruncateTowardZero) {
  const UtcDateTime t0 = utc(2024, 3, 5, 12, 0, 0);
  EXPECT_EQ(whole_seconds_between(t0, utc(2024, 3, 5, 12, 0, 30)), 30);
  EXPECT_EQ(whole_seconds_between(t0, utc(2024, 3, 5, 12, 0, 30, 999'999'999)), 30);
  EXPECT_EQ(whole_seconds_between(utc(2024, 3, 5, 11, 59, 59, 1), t0), 0);
  // The gap is -1.5 seconds, which gives -1; rounding down would give -2.
  EXPECT_EQ(whole_seconds_between(t0, utc(2024, 3, 5, 11, 59, 58, 500'000'000)), -1);
  EXPECT_EQ(whole_seconds_between(t0, t0), 0);
}

TEST(DateTime, FromSysTimeKeepsNanosecondsBeforeTheEpoch) {
  using namespace std::chrono;
  // One nanosecond before the epoch falls in the previous second, so it is stored as second 59
  // plus 999'999'999 ns, not as a negative fraction.
  const auto t = UtcDateTime::from_sys_time(sys_time<nanoseconds>(nanoseconds(-1)));
  EXPECT_EQ(t, utc(1969, 12, 31, 23, 59, 59, 999'999'999));
}

// Central European time: UTC+1 in winter, UTC+2 from the last Sunday of March to the last
// Sunday of October.
class LocalTime : public ::testing::Test {
 protected:
  void SetUp() override { kestrune_test::use_fixed_time_zone(); }
};

TEST_F(LocalTime, HoldsTheOffsetOfTheZoneAtThatInstant) {
  const LocalDateTime winter = to_local(utc(2024, 3, 5, 12, 30, 0));
  EXPECT_EQ(winter.offset_seconds, 3600);
  EXPECT_EQ(winter.utc, utc(2024, 3, 5, 12, 30, 0));
  EXPECT_EQ(winter.civil(), (CivilTime{2024, 3, 5, 13, 30, 0, 0}));

  // Two hours after 23:15 is 01:15 on the next day, so the date has to move along with the hour.
  const LocalDateTime summer = to_local(utc(2024, 7, 1, 23, 15, 0, 42));
  EXPECT_EQ(summer.offset_seconds, 7200);
  EXPECT_EQ(summer.civil(), (CivilTime{2024, 7, 2, 1, 15, 0, 42}));
}

TEST_F(LocalTime, NowCarriesTheLocalOffset) {
  const LocalDateTime now = local_now();
  // The result depends on the day the test runs, so either the winter or the summer offset is
  // accepted.
  EXPECT_TRUE(now.offset_seconds == 3600 || now.offset_seconds == 7200);
}

}  // namespace
}  // namespace kestrune_core
