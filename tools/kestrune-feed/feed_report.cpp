/*
 * Turns the counters of a run into text and writes it to standard error. ProgressMeter::tick
 * compares the current totals with those kept from its previous report, has progress_text format a
 * line and passes it to say, while summary_text words the closing line from totals since the
 * start. The two modes count different things, so both formatters branch on the mode first.
 */
#include "feed_report.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

namespace kestrune_feed {

namespace {
std::string plural(std::uint64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}
}  // namespace

std::string progress_text(FeedMode mode, const FeedCounters& c, double per_second) {
  if (mode == FeedMode::amqp) {
    return fmt::format("published {} ({:.0f}/s), {} malformed, {} confirmed",
                       c.alerts + c.malformed, per_second, c.malformed, c.confirmed);
  }
  return fmt::format("{} ({:.0f}/s), {} news, {}, {}, {} connected",
                     plural(c.alerts, "alert", "alerts"), per_second, c.news,
                     plural(c.pings, "ping", "pings"), plural(c.pongs, "pong", "pongs"),
                     plural(c.open_clients, "client", "clients"));
}

std::string summary_text(FeedMode mode, const FeedCounters& c) {
  if (mode == FeedMode::amqp) {
    auto text = fmt::format("summary: published {} ({} well-formed, {} malformed), {} confirmed",
                            plural(c.alerts + c.malformed, "message", "messages"), c.alerts,
                            c.malformed, c.confirmed);
    if (c.rejected > 0) text += fmt::format(", {} refused by the broker", c.rejected);
    return text;
  }
  return fmt::format(
      "summary: sent {}, {} news, {}; received {} and {}; clients: {} served, {} refused",
      plural(c.alerts, "alert", "alerts"), c.news, plural(c.pings, "ping", "pings"),
      plural(c.pongs, "pong", "pongs"), plural(c.other_messages, "other message", "other messages"),
      c.clients, c.refused);
}

void say(std::string_view text) {
  const auto line = fmt::format("kestrune-feed: {}\n", text);
  std::string_view rest = line;
  while (!rest.empty()) {
    // write may take only part of the line, so the loop sends the remainder until nothing is left.
    // A signal that arrives before any byte is taken gives EINTR, and the same bytes are tried
    // again.
    const auto n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // standard error is gone; nothing better to do
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void ProgressMeter::tick(const FeedCounters& c, std::chrono::steady_clock::time_point now) {
  if (quiet_) return;
  // A default time point means no call has come yet. The first call only sets the starting time,
  // because a rate needs an interval.
  if (last_ == std::chrono::steady_clock::time_point{}) {
    last_ = now;
    return;
  }
  const auto elapsed = std::chrono::duration<double>(now - last_).count();
  if (elapsed < 1.0) return;
  const auto alerts = c.alerts + c.malformed;
  const auto total =
      alerts + c.news + c.pings + c.pongs + c.clients + c.refused + c.open_clients + c.confirmed;
  if (total != last_total_) {
    // The rate covers the last interval, not the whole run: 250 alerts before and 290 now, 2
    // seconds apart, print as 20/s.
    say(progress_text(mode_, c, static_cast<double>(alerts - last_alerts_) / elapsed));
  }
  // The baseline moves on even when no line was printed, so an idle stretch does not dilute the
  // next rate.
  last_ = now;
  last_total_ = total;
  last_alerts_ = alerts;
}

}  // namespace kestrune_feed
