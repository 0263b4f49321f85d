// FeedStatus: how the alert feed is doing, as the main loop hears it.
//
// One small value, owned by the main loop and fed from the events it receives (each with the
// time it was applied): what the source is, whether it is live and since when, how often it
// came back, when an alert (admitted or not) was last heard, how many alerts came each second
// of the last minute and each minute of the last half hour, how late the last 100 alerts were,
// and how many documents could not be read or alerts fell below the tier minimum. The footer's
// staleness and the feed line are pure functions of it and the time.
//
//     FeedStatus feed{.source = "websocket alerts.example:443"};
//     feed.on_connected(now);
//     feed.on_alert(now, 400ms, true);
//     display.set_quiet(quiet_age(feed, later, std::chrono::seconds{60}));
//     display.set_feed_line(feed_line(feed, later));
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "model/date_time.hpp"

namespace kestrune {

using SteadyTime = std::chrono::steady_clock::time_point;

/// A duration as the footer and the feed line show it: "42s" under a minute, "12m" under an
/// hour, "1h05m" from an hour on (whole units, cut toward zero; negative counts as 0).
std::string format_duration(std::chrono::seconds duration);

/// A time of day as the screen shows it: "14:31:02".
std::string format_time_of_day(const kestrune_core::CivilTime& time);

/// Counts per unit of time (a second, a minute) over the last `N` units, units numbered from
/// 0 at a start.
template <std::size_t N>
class CountWindow {
 public:
  CountWindow() { units_.fill(-1); }

  /// Adds one to unit `unit`.
  void add(std::int64_t unit) {
    const std::size_t s = slot(unit);
    if (units_[s] != unit) {
      units_[s] = unit;
      counts_[s] = 0;
    }
    ++counts_[s];
  }
  /// The count of unit `unit` as seen at unit `now`: 0 outside the window of `now`.
  std::uint32_t at(std::int64_t unit, std::int64_t now) const {
    if (unit < 0 || unit > now || unit <= now - static_cast<std::int64_t>(N)) return 0;
    const std::size_t s = slot(unit);
    return units_[s] == unit ? counts_[s] : 0;
  }

 private:
  static std::size_t slot(std::int64_t unit) { return static_cast<std::size_t>(unit) % N; }

  std::array<std::int64_t, N> units_{};  // which unit each slot counts; -1: none
  std::array<std::uint32_t, N> counts_{};
};

struct FeedStatus {
  /// How many alerts the delivery lag is measured over.
  static constexpr std::size_t kLagAlerts = 100;
  /// Minutes of the alert-rate history.
  static constexpr std::size_t kHistoryMinutes = 30;

  std::string source;       // "rabbitmq", "websocket {host}:{port}", "replay {file}"
  std::string where;        // where the source connected, when it says: "{host}:{port} {queue}"
  bool measure_lag = true;  // false: alerts carry no delivery lag (a replay)
  SteadyTime started{};     // when the main loop began: the history starts here
  bool live = false;
  bool ever_live = false;
  std::optional<SteadyTime> since;  // the state began (the first connection attempt at start)
  std::uint64_t reconnections = 0;  // connections after the first
  std::optional<SteadyTime> heard;  // the newest alert, or the connection when none came since
  std::uint64_t unreadable = 0;     // documents the source could not read
  std::uint64_t below_tier = 0;     // alerts under the tier minimum
  std::uint64_t repeats = 0;        // redelivered alerts already shown
  CountWindow<60> per_second;       // alerts in each second since `started`
  CountWindow<kHistoryMinutes> per_minute;  // alerts in each minute since `started`
  std::array<std::chrono::milliseconds, kLagAlerts> lags{};  // of the newest alerts, a ring
  std::size_t lag_count = 0;                                 // alerts measured in all

  /// An alert arrived at `now`, `lag` after its own time (nothing: not measured), admitted or
  /// below the tier minimum.
  void on_alert(SteadyTime now, std::optional<std::chrono::milliseconds> lag = std::nullopt,
                bool admitted = true);
  void on_connected(SteadyTime now);
  void on_disconnected(SteadyTime now);
};

/// How long the live source has been silent, once that is `quiet_after` or more; nothing while
/// it is not live, before anything was heard, or when `quiet_after` is zero (off).
std::optional<std::chrono::seconds> quiet_age(const FeedStatus& feed, SteadyTime now,
                                              std::chrono::seconds quiet_after);

/// The alerts per minute of the last `FeedStatus::kHistoryMinutes` minutes, oldest first, one
/// cell each (▁ to █, scaled to the largest minute), a space for a minute before the start.
std::string rate_sparkline(const FeedStatus& feed, SteadyTime now);

/// The feed line: the source, its state and for how long, the reconnections, the alerts of the
/// last minute with the sparkline, the delivery lag (median and largest of the last alerts),
/// and the counts of unreadable documents, repeats and alerts below the tier minimum, e.g.
/// "websocket h:443 - live 2h13m, 1 reconnect - 120/min ▁▂█ - lag 0.4s/2.1s - 3 unreadable,
/// 120 below tier". The frame cuts it to the box's width.
std::string feed_line(const FeedStatus& feed, SteadyTime now);

}  // namespace kestrune
