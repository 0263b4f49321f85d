#include "view/feed_status.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>

#include "display_fixtures.hpp"
#include "frame_lines.hpp"
#include "main_loop.hpp"
#include "view/display.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using kestrune_core::ConsumerEvent;
using kestrune_test::at;
using kestrune_test::lines_of;
using kestrune_test::sample_row;
using kestrune_test::settings;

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
  EXPECT_EQ(quiet_age(feed, t0 + 60s, 60s), 60s) << "from the connection";
  feed.on_alert(t0 + 70s);
  EXPECT_EQ(quiet_age(feed, t0 + 100s, 60s), std::nullopt) << "an alert brings it back";
  EXPECT_EQ(quiet_age(feed, t0 + 135s, 60s), 65s) << "from the newest alert";
  EXPECT_EQ(quiet_age(feed, t0 + 135s, 0s), std::nullopt) << "0 turns it off";
  feed.on_disconnected(t0 + 140s);
  EXPECT_EQ(quiet_age(feed, t0 + 300s, 60s), std::nullopt) << "not live";
  feed.on_connected(t0 + 400s);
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
  EXPECT_EQ(quiet_age(feed, t0 + 70s, 60s), std::nullopt);
  EXPECT_EQ(quiet_age(feed, t0 + 110s, 60s), 60s);
  apply_event(display, ConsumerEvent::Error{"gone"}, &feed, t0 + 120s);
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
  EXPECT_TRUE(display.frame_owed());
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

}  // namespace
}  // namespace kestrune
