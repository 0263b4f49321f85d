/*
 * Tests what is remembered about the feed connection and how it is shown: quiet time, the feed
 * line with its rate history, gaps in the tape and repeated alerts. Times are handed in as offsets
 * from a fixed start, so nothing waits on a real clock. Some tests drive `FeedStatus` directly
 * through `on_connected`, `on_alert` and `on_disconnected`; others go through `apply_event`, which
 * updates the display and the status together.
 */
#include "view/feed_status.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "display_fixtures.hpp"
#include "frame_lines.hpp"
#include "main_loop.hpp"
#include "test_time.hpp"
#include "view/display.hpp"
#include "view/text_cells.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using kestrune_core::ConsumerEvent;
using kestrune_test::at;
using kestrune_test::lines_of;
using kestrune_test::sample_row;
using kestrune_test::settings;

// Durations are cut down, never rounded up: 12 min 59 s is "12m". Negative values read as "0s",
// and hours run on past a day, as in "100h01m".
TEST(FormatDuration, SecondsMinutesThenHoursWithTwoDigitMinutes) {
  const std::pair<std::chrono::seconds, std::string> cases[] = {
      {0s, "0s"},
      {-5s, "0s"},
      {42s, "42s"},
      {59s, "59s"},
      {60s, "1m"},
      {12min + 59s, "12m"},
      {59min + 59s, "59m"},
      {1h, "1h00m"},
      {1h + 5min, "1h05m"},
      {2h + 13min + 59s, "2h13m"},
      {100h + 1min, "100h01m"},
  };
  for (const auto& [duration, text] : cases) {
    EXPECT_EQ(format_duration(duration), text) << duration.count();
  }
}

TEST(QuietAge, CountsFromTheNewestAlertOrTheConnectionWhileLive) {
  const SteadyTime t0{};
  FeedStatus feed;
  EXPECT_EQ(quiet_age(feed, t0 + 1h, 60s), std::nullopt) << "never connected";
  feed.on_connected(t0);
  EXPECT_EQ(quiet_age(feed, t0 + 59s, 60s), std::nullopt);
  // The limit itself counts as quiet: 59 s gives nothing, 60 s gives the age.
  EXPECT_EQ(quiet_age(feed, t0 + 60s, 60s), 60s) << "from the connection";
  feed.on_alert(t0 + 70s);
  EXPECT_EQ(quiet_age(feed, t0 + 100s, 60s), std::nullopt) << "an alert brings it back";
  // 135 - 70 = 65 s since the alert; from the connection it would be 135 s.
  EXPECT_EQ(quiet_age(feed, t0 + 135s, 60s), 65s) << "from the newest alert";
  EXPECT_EQ(quiet_age(feed, t0 + 135s, 0s), std::nullopt) << "0 turns it off";
  feed.on_disconnected(t0 + 140s);
  EXPECT_EQ(quiet_age(feed, t0 + 300s, 60s), std::nullopt) << "not live";
  feed.on_connected(t0 + 400s);
  // The alert at 70 s is older than this connection and must not be used: it would give 360 s,
  // while the connection at 400 s gives 30 s, under the limit.
  EXPECT_EQ(quiet_age(feed, t0 + 430s, 60s), std::nullopt) << "counted afresh from the connection";
}

TEST(QuietAge, AlertsBelowTheTierMinimumCountAsHeard) {
  DisplaySettings s = settings();
  s.min_tier = kestrune_core::QualityTier::A;
  AlertDisplay display(s);
  FeedStatus feed;
  const SteadyTime t0{};
  apply_event(display, ConsumerEvent::Connected{}, &feed, t0);
  apply_event(display, ConsumerEvent::Row{sample_row("LOW", kestrune_core::QualityTier::C)}, &feed,
              t0 + 50s);
  EXPECT_TRUE(display.rows().empty()) << "not admitted";
  // The hidden alert came 20 s earlier. Were it ignored, the 70 s since the connection would
  // already count as quiet.
  EXPECT_EQ(quiet_age(feed, t0 + 70s, 60s), std::nullopt);
  EXPECT_EQ(quiet_age(feed, t0 + 110s, 60s), 60s);
  apply_event(display, ConsumerEvent::Error{"gone"}, &feed, t0 + 120s);
  // An error takes the feed off live by itself, without a `Disconnected` event after it.
  EXPECT_FALSE(feed.live);
}

std::string footer_of(AlertDisplay& display) {
  return lines_of(build_frame(display, at(9, 5, 3))).back();
}

TEST(QuietFooter, TakesTheStatePartInYellowAndRedrawsOnChange) {
  AlertDisplay display(settings());
  display.set_terminal_size(TerminalSize{110, 30});
  const std::string live = build_frame(display, at(9, 5, 3));
  display.set_quiet(125s);
  // A change of quiet state must ask for a redraw, since on a silent feed no alert arrives to
  // cause one.
  EXPECT_TRUE(display.frame_owed());
  // The codes end the dim text, show the state in yellow, reset, and turn dim on again for the
  // rest of the footer. 125 s is shown as "2m".
  EXPECT_NE(footer_of(display).find(
                " 09:05:03 - 0 alerts (standard) - \x1b[0m\x1b[93mquiet 2m\x1b[0m\x1b[2m - q "),
            std::string::npos);
  display.set_quiet(std::nullopt);
  EXPECT_EQ(build_frame(display, at(9, 5, 3)), live) << "back to the live footer";

  display.set_source_state(SourceState::Disconnected);
  display.set_quiet(125s);
  EXPECT_NE(footer_of(display).find("\x1b[91mdisconnected\x1b[0m\x1b[2m - q "), std::string::npos)
      << "quiet only while live";
}

TEST(FeedLine, SourceStateRateLagAndCounts) {
  const SteadyTime t0{};
  FeedStatus feed;
  feed.source = "rabbitmq";
  feed.started = t0;
  feed.since = t0;
  // The history has 30 cells, one a minute. The 29 minutes before the start are blank, while the
  // running minute without alerts has the lowest bar. Lag and repeats are left out here, as there
  // are none.
  EXPECT_EQ(feed_line(feed, t0 + 5s), "rabbitmq - connecting 5s, 0 reconnects - 0/min " +
                                          std::string(29, ' ') + "▁ - 0 unreadable, 0 below tier")
      << "no history before the start, no lag before an alert";

  feed.where = "h2:5672 kestrune-terminal";
  feed.on_connected(t0 + 10s);
  // With the two calls below, the lags in order are 0.1, 0.2, 0.3, 0.4, 0.4 and 2.1 s, shown as
  // "0.4s/2.1s". The 2.1 s belongs to the alert passed with `false`, so one below the tier still
  // counts for the lag.
  for (int i = 0; i < 4; ++i) feed.on_alert(t0 + 30s, std::chrono::milliseconds{100 * (i + 1)});
  feed.on_alert(t0 + 30s, 2100ms, false);
  feed.on_alert(t0 + 61s, 400ms);  // the second minute
  feed.unreadable = 3;
  feed.on_disconnected(t0 + 80s);
  feed.on_connected(t0 + 122s);  // a reconnection
  feed.repeats = 2;
  const std::string line = feed_line(feed, t0 + 130s);
  // Live for 130 - 122 = 8 s. The first connection is not a reconnect, so the count is 1. No alert
  // falls in the last 60 s, and the three bars are the minutes since the start, with the first as
  // the largest.
  EXPECT_EQ(line, "rabbitmq h2:5672 kestrune-terminal - live 8s, 1 reconnect - 0/min " +
                      std::string(27, ' ') + "█▂▁ - lag 0.4s/2.1s - 3 unreadable, 2 repeats, " +
                      "1 below tier");
  // At 95 s the alerts at 30 s are 65 s old and drop out, which leaves the one at 61 s.
  EXPECT_NE(feed_line(feed, t0 + 95s).find(" - 1/min "), std::string::npos)
      << "the alerts of the last 60 s";
}

TEST(FeedLine, StateForHowLongAndLagBeyondTenSeconds) {
  const SteadyTime t0{};
  FeedStatus feed;
  feed.started = t0;
  feed.on_connected(t0);
  feed.on_disconnected(t0 + 2h + 13min);
  feed.on_alert(t0 + 2h + 13min, 75s);
  const std::string line = feed_line(feed, t0 + 2h + 13min + 42s);
  // The time is that spent in the present state, not since the start. No source is set, so the
  // line opens with the state.
  EXPECT_EQ(line.substr(0, line.find(',')), "down 42s");
  // A single alert gives both figures. At this size the lag is written like other durations, 75 s
  // as "1m".
  EXPECT_NE(line.find(" - lag 1m/1m - "), std::string::npos) << line;
}

TEST(RateSparkline, ScaledToTheLargestMinuteOfTheLastHalfHour) {
  const SteadyTime t0{};
  FeedStatus feed;
  feed.started = t0;
  for (int minute = 0; minute < 40; ++minute) {
    for (int n = 0; n < minute % 8; ++n) feed.on_alert(t0 + std::chrono::minutes{minute});
  }
  // Minutes 10 to 39, counts 2..7,0..7,0..7,0..7: the largest is 7.
  EXPECT_EQ(rate_sparkline(feed, t0 + 39min + 30s), "▃▄▅▆▇█▁▂▃▄▅▆▇█▁▂▃▄▅▆▇█▁▂▃▄▅▆▇█");
  // The window now holds only zeros, so the largest minute is 0 and the scaling has no divisor.
  // These cells are low bars and not blanks, as the feed had already started.
  EXPECT_EQ(rate_sparkline(feed, t0 + 200min), "▁▁▁▁▁▁▁▁▁▁▁▁▁▁▁▁▁▁▁▁▁▁▁▁▁▁▁▁▁▁")
      << "nothing for a long while";
}

TEST(FeedLineFrame, StandsAboveTheFooterCutToTheBox) {
  AlertDisplay display(settings());
  display.set_terminal_size(TerminalSize{80, 30});
  ViewState view = display.view();
  const auto plain = lines_of(build_frame(display, view, at(9, 5, 3)));
  view.feed_line = true;
  display.set_view(view);
  // The text carries an erase-screen sequence and is too long for the box. The escape character
  // must come out as U+FFFD, or the terminal would obey it.
  display.set_feed_line("websocket feed.example:443 - live 5s, 0 reconnects - 0/min \x1b[2J" +
                        std::string(100, 'x'));
  const auto lines = lines_of(build_frame(display, view, at(9, 5, 3)));
  ASSERT_EQ(lines.size(), plain.size() + 1) << "one line more in the area";
  const std::string& feed = lines[lines.size() - 2];
  EXPECT_NE(
      feed.find("│\x1b[0mwebsocket feed.example:443 - live 5s, 0 reconnects - 0/min \uFFFD[2Jxx"),
      std::string::npos)
      << feed;
  EXPECT_EQ(visible_cells(feed), 80u) << "cut to the box";
  EXPECT_EQ(lines.back(), plain.back()) << "the footer below it as it was";
}

TEST(FeedGaps, ASourceBackAfterTwoSecondsOrMoreLeavesAGapInTheTape) {
  // The display's clock reads this variable by reference, so setting it before an event decides
  // the time of that event.
  kestrune_core::LocalDateTime wall = at(14, 30, 0);  // the display's clock
  AlertDisplay display(settings(), [&wall] { return wall; });
  display.set_terminal_size(TerminalSize{110, 30});
  FeedStatus feed;
  // What a recorder is told: each change, at the instant the display marks it.
  std::vector<std::pair<kestrune_core::ConnectionChange, kestrune_core::UtcDateTime>> recorded;
  const ChangeWatch record = [&recorded](kestrune_core::ConnectionChange change,
                                         const kestrune_core::UtcDateTime& when) {
    recorded.emplace_back(change, when);
  };
  const auto apply_at = [&](kestrune_core::LocalDateTime when, ConsumerEvent event) {
    wall = when;
    // The steady time handed over never moves, so the length of a gap can only come from the
    // display's clock.
    apply_event(display, std::move(event), &feed, SteadyTime{}, record);
  };
  apply_at(at(14, 30, 0), ConsumerEvent::Disconnected{});
  apply_at(at(14, 30, 10), ConsumerEvent::Connected{});
  EXPECT_EQ(display.rows().size(), 0u) << "none before the source was first live";
  apply_at(at(14, 30, 11), ConsumerEvent::Row{sample_row("BFOR")});
  apply_at(at(14, 30, 20), ConsumerEvent::Disconnected{});
  apply_at(at(14, 30, 21), ConsumerEvent::Connected{});
  EXPECT_EQ(display.rows().size(), 1u) << "one second down leaves none";
  apply_at(at(14, 31, 2), ConsumerEvent::Error{"gone"});
  // The feed is already down since the error at 14:31:02, so this changes nothing: the gap runs
  // from 14:31:02 to 14:31:40, 38 s, and one change is recorded.
  apply_at(at(14, 31, 5), ConsumerEvent::Disconnected{});
  apply_at(at(14, 31, 40), ConsumerEvent::Connected{});
  apply_at(at(14, 31, 41), ConsumerEvent::Row{sample_row("AFTR")});
  ASSERT_EQ(display.rows().size(), 3u);
  // A gap takes a slot among the rows: newest first, 0 is AFTR, 1 the gap and 2 BFOR.
  ASSERT_NE(display.rows().gap(1), nullptr);

  const auto lines = lines_of(build_frame(display, at(14, 32, 0)));
  // Blank, top, header, then two lines per slot: AFTR, the gap, BFOR.
  EXPECT_NE(lines[3].find("AFTR"), std::string::npos);
  EXPECT_NE(lines[5].find("\x1b[2m── no feed 14:31:02–14:31:40 (38s) ───"), std::string::npos)
      << lines[5];
  EXPECT_EQ(visible_cells(lines[5]), 102u) << "across the box";
  EXPECT_NE(lines[6].find("│" + std::string(100, ' ') + "│"), std::string::npos)
      << "its second line is empty";
  EXPECT_NE(lines[7].find("BFOR"), std::string::npos);
  EXPECT_NE(lines.back().find(" 2 alerts (standard) "), std::string::npos) << "a gap is no alert";

  // So a replay of the tape marks the same gap, from the same instants.
  using enum kestrune_core::ConnectionChange;
  // Only real changes are recorded, so the `Disconnected` before the first connection is missing.
  // The outage of one second is here although it left no gap in the tape.
  const std::vector<std::pair<kestrune_core::ConnectionChange, kestrune_core::UtcDateTime>>
      expected = {{Connected, at(14, 30, 10).utc},
                  {Disconnected, at(14, 30, 20).utc},
                  {Connected, at(14, 30, 21).utc},
                  {Disconnected, at(14, 31, 2).utc},
                  {Connected, at(14, 31, 40).utc}};
  EXPECT_EQ(recorded, expected);
}

TEST(Repeats, ARedeliveredAlertAlreadyShownIsCountedAndNotShownTwice) {
  kestrune_core::EvaluatedAlert alert;
  alert.enriched.quality_tier = kestrune_core::QualityTier::A;
  kestrune_core::BaseAlert& base = alert.enriched.base;
  base.symbol = "DUPE";
  base.timestamp = kestrune_test::utc(2024, 3, 5, 14, 30, 0);
  base.alert_type = kestrune_core::AlertType::HodBreak;
  base.price = 3.5;
  // Changes a copy, so each case differs from `alert` in one member.
  const auto differing = [&](auto change) {
    kestrune_core::EvaluatedAlert other = alert;
    change(other.enriched.base);
    return other;
  };
  // An alert is a repeat only if it is marked as redelivered and agrees in symbol, time, kind and
  // price with one already shown. The same alert without the mark is shown again.
  const struct {
    const char* name;
    kestrune_core::EvaluatedAlert alert;
    bool redelivered;
    bool shown;
  } cases[] = {
      {"the same, redelivered", alert, true, false},
      {"the same, delivered anew", alert, false, true},
      {"another price", differing([](auto& b) { b.price = 3.6; }), true, true},
      {"another kind", differing([](auto& b) { b.alert_type = kestrune_core::AlertType::Squeeze; }),
       true, true},
      {"another time", differing([](auto& b) { b.timestamp.seconds += std::chrono::seconds{1}; }),
       true, true},
      {"another symbol", differing([](auto& b) { b.symbol = "DUPF"; }), true, true},
  };
  for (const auto& c : cases) {
    // A new display and status for each case, or rows from earlier cases would count as already
    // shown.
    AlertDisplay display(settings());
    FeedStatus feed;
    apply_event(display, ConsumerEvent::Evaluated{alert}, &feed, SteadyTime{});
    apply_event(display, ConsumerEvent::Evaluated{c.alert, c.redelivered}, &feed, SteadyTime{});
    EXPECT_EQ(display.rows().size(), c.shown ? 2u : 1u) << c.name;
    EXPECT_EQ(feed.repeats, c.shown ? 0u : 1u) << c.name;
  }
}

}  // namespace
}  // namespace kestrune
