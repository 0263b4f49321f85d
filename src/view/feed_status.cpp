/*
 * Keeps the feed's counters up to date as events arrive and turns them into the silence age and
 * the feed line's text. The `on_` methods write a `FeedStatus`; the free functions only read it
 * for a given time. Seconds and minutes are numbered from `started`, which must therefore be set
 * before the first alert and not moved afterwards.
 */
#include "view/feed_status.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace kestrune {

std::string format_time_of_day(const kestrune_core::CivilTime& time) {
  return fmt::format("{:02}:{:02}:{:02}", time.hour, time.minute, time.second);
}

// Units are cut, not rounded: 7384 s is 2 hours and 184 s over, shown as "2h03m".
std::string format_duration(std::chrono::seconds duration) {
  const long long total = duration.count() < 0 ? 0 : duration.count();
  if (total < 60) return fmt::format("{}s", total);
  if (total < 3600) return fmt::format("{}m", total / 60);
  return fmt::format("{}h{:02}m", total / 3600, total % 3600 / 60);
}

std::optional<std::chrono::seconds> quiet_age(const FeedStatus& feed, SteadyTime now,
                                              std::chrono::seconds quiet_after) {
  if (!feed.live || !feed.heard || quiet_after <= std::chrono::seconds::zero()) {
    return std::nullopt;
  }
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - *feed.heard);
  if (age < quiet_after) return std::nullopt;
  return age;
}

namespace {

std::int64_t seconds_since(SteadyTime start, SteadyTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t - start).count();
}

std::int64_t minutes_since(SteadyTime start, SteadyTime t) {
  return std::chrono::duration_cast<std::chrono::minutes>(t - start).count();
}

// A lag as the feed line shows it: "0.4s" under ten seconds, then as durations are.
std::string format_lag(std::chrono::milliseconds lag) {
  // A negative lag, from clocks that disagree, shows as 0. Tenths are cut: 450 ms gives "0.4s",
  // 9999 ms "9.9s" and 10000 ms "10s".
  const auto ms = std::max<std::int64_t>(lag.count(), 0);
  if (ms < 10'000) return fmt::format("{}.{}s", ms / 1000, ms % 1000 / 100);
  return format_duration(std::chrono::seconds{ms / 1000});
}

std::string counted(std::uint64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

}  // namespace

void FeedStatus::on_alert(SteadyTime now, std::optional<std::chrono::milliseconds> lag,
                          bool admitted) {
  // Set for alerts below the tier too, so a filtered feed does not look silent.
  heard = now;
  if (!admitted) ++below_tier;
  per_second.add(seconds_since(started, now));
  per_minute.add(minutes_since(started, now));
  // `lag_count` keeps growing past the ring's size: the 101st measured alert lands in slot 0, over
  // the oldest.
  if (lag) lags[lag_count++ % kLagAlerts] = *lag;
}

void FeedStatus::on_connected(SteadyTime now) {
  if (live) return;
  // Tested before `ever_live` is set, so the first connection is not counted as a reconnection.
  if (ever_live) ++reconnections;
  live = ever_live = true;
  since = now;
  heard = now;
}

void FeedStatus::on_disconnected(SteadyTime now) {
  // Repeated calls while down keep the first time, so the outage is measured from its start.
  if (live || !since) since = now;
  live = false;
}

std::string rate_sparkline(const FeedStatus& feed, SteadyTime now) {
  static constexpr std::string_view kLevels[] = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
  constexpr auto kMinutes = static_cast<std::int64_t>(FeedStatus::kHistoryMinutes);
  const std::int64_t current = minutes_since(feed.started, now);
  std::uint32_t largest = 0;
  for (std::int64_t m = current - kMinutes + 1; m <= current; ++m) {
    largest = std::max(largest, feed.per_minute.at(m, current));
  }
  std::string cells;
  for (std::int64_t m = current - kMinutes + 1; m <= current; ++m) {
    // In the first minute `current` is 0, which gives 29 spaces and one bar.
    if (m < 0) {
      cells += ' ';
      continue;
    }
    const std::uint32_t count = feed.per_minute.at(m, current);
    // Rounds to the nearest of eight levels: 5 of a largest 10 gives (35 + 5) / 10 = 4. The 64-bit
    // product cannot overflow, and a history without alerts avoids dividing by zero.
    const std::size_t level = largest == 0 ? 0 : (std::uint64_t{count} * 7 + largest / 2) / largest;
    cells += kLevels[level];
  }
  return cells;
}

std::string feed_line(const FeedStatus& feed, SteadyTime now) {
  std::vector<std::string> parts;
  std::string source = feed.source;
  if (!feed.where.empty()) source += (source.empty() ? "" : " ") + feed.where;
  if (!source.empty()) parts.push_back(std::move(source));

  const auto since =
      std::chrono::duration_cast<std::chrono::seconds>(now - feed.since.value_or(feed.started));
  const char* state = feed.live ? "live" : feed.ever_live ? "down" : "connecting";
  parts.push_back(fmt::format("{} {}, {}", state, format_duration(since),
                              counted(feed.reconnections, "reconnect", "reconnects")));

  const std::int64_t second = seconds_since(feed.started, now);
  std::uint64_t last_minute = 0;
  // Sums the current second and the 59 before it, so the rate slides instead of restarting with
  // each minute.
  for (std::int64_t s = second - 59; s <= second; ++s) last_minute += feed.per_second.at(s, second);
  parts.push_back(fmt::format("{}/min {}", last_minute, rate_sparkline(feed, now)));

  if (feed.lag_count > 0) {
    // Only filled slots are copied, as unused ones would count as zero lags. Sorting the copy
    // leaves the ring intact; with four lags the median is the third smallest.
    std::vector<std::chrono::milliseconds> lags(
        feed.lags.begin(), feed.lags.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                   feed.lag_count, FeedStatus::kLagAlerts)));
    std::sort(lags.begin(), lags.end());
    parts.push_back(
        fmt::format("lag {}/{}", format_lag(lags[lags.size() / 2]), format_lag(lags.back())));
  }

  std::string counts = fmt::format("{} unreadable", feed.unreadable);
  if (feed.repeats > 0) counts += ", " + counted(feed.repeats, "repeat", "repeats");
  counts += fmt::format(", {} below tier", feed.below_tier);
  parts.push_back(std::move(counts));
  return fmt::format("{}", fmt::join(parts, " - "));
}

}  // namespace kestrune
