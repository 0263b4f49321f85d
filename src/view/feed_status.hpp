// FeedStatus: how the alert feed is doing, as the main loop hears it.
//
// One small value, owned by the main loop and fed from the events it receives (each with the
// time it was applied): whether the source is live and since when, and when an alert (admitted
// or not) was last heard. The footer's staleness is a pure function of it and the time.
//
//     FeedStatus feed;
//     feed.on_connected(now);
//     feed.on_alert(now);
//     display.set_quiet(quiet_age(feed, later, std::chrono::seconds{60}));
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace kestrune {

using SteadyTime = std::chrono::steady_clock::time_point;

/// A duration as the footer and the feed line show it: "42s" under a minute, "12m" under an
/// hour, "1h05m" from an hour on (whole units, cut toward zero; negative counts as 0).
std::string format_duration(std::chrono::seconds duration);

struct FeedStatus {
  bool live = false;
  std::optional<SteadyTime> heard;  // the newest alert, or the connection when none came since

  void on_alert(SteadyTime now) { heard = now; }
  void on_connected(SteadyTime now) {
    live = true;
    heard = now;
  }
  void on_disconnected(SteadyTime /*now*/) { live = false; }
};

/// How long the live source has been silent, once that is `quiet_after` or more; nothing while
/// it is not live, before anything was heard, or when `quiet_after` is zero (off).
std::optional<std::chrono::seconds> quiet_age(const FeedStatus& feed, SteadyTime now,
                                              std::chrono::seconds quiet_after);

}  // namespace kestrune
