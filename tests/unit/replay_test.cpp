#include "sources/replay.hpp"

#include <gtest/gtest.h>

#include "test_time.hpp"

namespace kestrune_core::replay {
namespace {

using namespace std::chrono_literals;
using kestrune_test::utc;
using std::chrono::steady_clock;

TEST(ReplayPace, RecordsAreDueAtTheRecordedDistanceOverTheSpeed) {
  const UtcDateTime first = utc(2026, 12, 15, 10, 0, 0, 500'000'000);
  const struct {
    UtcDateTime received;
    double speed;
    steady_clock::duration due;
  } cases[] = {
      {first, 1, 0s},
      {utc(2026, 12, 15, 10, 0, 2, 0), 1, 1500ms},
      {utc(2026, 12, 15, 10, 0, 2, 0), 3, 500ms},
      {utc(2026, 12, 15, 10, 0, 2, 0), 0.5, 3s},
      {utc(2026, 12, 15, 11, 0, 0, 500'000'000), 1, 1h},
      {utc(2026, 12, 15, 11, 0, 0, 500'000'000), 0, 0s},  // as fast as possible
      {utc(2026, 12, 15, 9, 0, 0, 0), 1, 0s},             // before the first: at once
      {utc(2026, 12, 16, 10, 0, 0, 500'000'000), 1e-300, 1'000'000'000s},  // capped
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::chrono::round<std::chrono::microseconds>(due_after(first, c.received, c.speed)),
              std::chrono::round<std::chrono::microseconds>(c.due))
        << format_rfc3339(c.received) << " at speed " << c.speed;
  }
}

TEST(ReplayPace, RecordedTimeRunsAtTheRate) {
  const UtcDateTime from = utc(2026, 12, 15, 10, 0, 0, 900'000'000);
  EXPECT_EQ(advance(from, 2500ms, 1), utc(2026, 12, 15, 10, 0, 3, 400'000'000));
  EXPECT_EQ(advance(from, 2s, 1800), utc(2026, 12, 15, 11, 0, 0, 900'000'000));
  EXPECT_EQ(advance(from, 1h, 0), from);
}

TEST(ReplayPace, ClockFollowsItsLastSetting) {
  ReplayClock clock;
  const steady_clock::time_point start{};
  EXPECT_FALSE(clock.at(start));
  clock.set(utc(2026, 12, 15, 10, 0, 0), start, 2);
  EXPECT_EQ(clock.at(start + 30s), utc(2026, 12, 15, 10, 1, 0));
  clock.set(utc(2026, 12, 15, 11, 0, 0), start + 40s, 0);  // the end: the clock stands
  EXPECT_EQ(clock.at(start + 1h), utc(2026, 12, 15, 11, 0, 0));
}

}  // namespace
}  // namespace kestrune_core::replay
