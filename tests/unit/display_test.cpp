#include "view/display.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "display_fixtures.hpp"
#include "display_output.hpp"

namespace kestrune {
namespace {

using kestrune_core::QualityTier;
using kestrune_test::at;
using kestrune_test::sample_row;
using kestrune_test::settings;
using kestrune_test::take_output;
using ::testing::HasSubstr;

std::size_t count(const std::string& text, std::string_view piece) {
  std::size_t n = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
    ++n;
  }
  return n;
}

AlertDisplay make_display(DisplaySettings s) {
  return AlertDisplay(s, [] { return at(9, 5, 3); });
}

TEST(AddAlert, TierFilterBellAndRedraw) {
  struct Case {
    QualityTier min_tier;
    bool audio;
    QualityTier tier;
    bool kept;
    bool bell;
    bool watched = false;  // "x" is watched
    bool muted = false;
  };
  const Case cases[] = {
      {QualityTier::A, true, QualityTier::C, true, true, true},
      {QualityTier::A, false, QualityTier::C, true, false, true},
      {QualityTier::A, true, QualityTier::B, true, false, true, true},
      {QualityTier::C, true, QualityTier::A, true, false, false, true},
      {QualityTier::A, true, QualityTier::A, true, true},
      {QualityTier::A, true, QualityTier::B, false, false},
      {QualityTier::A, false, QualityTier::A, true, false},
      {QualityTier::B, true, QualityTier::B, true, false},
      {QualityTier::B, true, QualityTier::C, false, false},
      {QualityTier::C, true, QualityTier::C, true, false},
      {QualityTier::C, true, QualityTier::A, true, true},
  };
  for (const auto& c : cases) {
    DisplaySettings s = settings();
    s.min_tier = c.min_tier;
    s.audio_alerts = c.audio;
    if (c.watched) s.watch = {"x"};
    AlertDisplay display = make_display(s);
    ViewState view = display.view();
    view.muted = c.muted;
    display.set_view(view);
    display.add_alert(sample_row("X", c.tier));
    const std::string out = take_output(display);
    const auto label = ::testing::Message()
                       << "min " << kestrune_core::wire_string(c.min_tier) << " audio " << c.audio
                       << " tier " << kestrune_core::wire_string(c.tier) << " watched " << c.watched
                       << " muted " << c.muted;
    EXPECT_EQ(display.rows().size(), c.kept ? 1u : 0u) << label;
    EXPECT_EQ(display.received(), 1u) << label;
    EXPECT_EQ(display.admitted(), c.kept ? 1u : 0u) << label;
    EXPECT_EQ(count(out, "\a"), c.bell ? 1u : 0u) << label;
    EXPECT_EQ(count(out, "\x1b[10A"), c.kept ? 1u : 0u) << label;
    if (c.bell) {
      EXPECT_EQ(out.find('\a'), 0u) << "the bell comes before the redraw";
    }
    if (c.kept) {
      EXPECT_THAT(out, HasSubstr(" - 1 alerts (standard) - ")) << label;
    }
  }
}

TEST(Signals, TheTitleFollowsTheCountAndTheNewestTierAAlert) {
  DisplaySettings s = settings();
  s.title = true;
  AlertDisplay display = make_display(s);
  display.add_alert(sample_row("BEE", QualityTier::B));
  std::string out = take_output(display);
  EXPECT_TRUE(out.starts_with("\x1b]2;Kestrune - 1 alerts\a\x1b[10A")) << out;
  display.render();
  EXPECT_EQ(count(take_output(display), "\x1b]2;"), 0u) << "an unchanged title is not set again";
  display.add_alert(sample_row("AYE\x1b", QualityTier::A));
  out = take_output(display);
  EXPECT_THAT(out, HasSubstr("\x1b]2;Kestrune - 2 alerts - AYE 14:30:05\a"))
      << "the feed's control characters are left out";
  display.add_alert(sample_row("CEE", QualityTier::C));
  EXPECT_THAT(take_output(display), HasSubstr("\x1b]2;Kestrune - 3 alerts - AYE 14:30:05\a"));

  AlertDisplay untitled = make_display(settings());
  untitled.add_alert(sample_row("AYE"));
  EXPECT_EQ(count(take_output(untitled), "\x1b]2;"), 0u);
}

TEST(Signals, NotificationsArePacedAndMutedAsTheBellIs) {
  DisplaySettings s = settings();
  s.audio_alerts = false;
  s.notify = NotifyStyle::Osc9;
  s.watch = {"WAT"};
  AlertDisplay display = make_display(s);
  display.add_alert(sample_row("ONE", QualityTier::A));
  std::string out = take_output(display);
  EXPECT_EQ(count(out, "\x1b]9;"), 1u) << out;
  EXPECT_TRUE(out.starts_with("\x1b]9;Kestrune: ONE hod break $5.00 A\a")) << out;
  display.add_alert(sample_row("TWO", QualityTier::A));
  display.add_alert(sample_row("LOW", QualityTier::C));
  display.add_alert(sample_row("WAT", QualityTier::C));
  EXPECT_EQ(count(take_output(display), "\x1b]9;"), 0u) << "held: one in five seconds";
  display.notify_held(std::chrono::steady_clock::now());
  EXPECT_EQ(count(take_output(display), "\x1b]9;"), 0u) << "not due yet";
  display.notify_held(std::chrono::steady_clock::now() + std::chrono::seconds{6});
  EXPECT_THAT(take_output(display), HasSubstr("\x1b]9;Kestrune: 2 alerts: TWO, WAT\a"));

  ViewState muted = display.view();
  muted.muted = true;
  display.set_view(muted);
  display.add_alert(sample_row("SSH", QualityTier::A));
  display.notify_held(std::chrono::steady_clock::now() + std::chrono::seconds{60});
  EXPECT_EQ(count(take_output(display), "\x1b]9;"), 0u) << "muted";
}

TEST(AddAlert, KeepsTheNewestUpToMaxAlerts) {
  DisplaySettings s = settings();
  s.max_alerts = 2;
  AlertDisplay display = make_display(s);
  for (const char* symbol : {"ONE", "TWO", "THREE"}) display.add_alert(sample_row(symbol));
  ASSERT_EQ(display.rows().size(), 2u);
  EXPECT_EQ(display.rows()[0].symbol, "THREE");
  EXPECT_EQ(display.rows()[1].symbol, "TWO");
  EXPECT_EQ(count(take_output(display), "\x1b[10A"), 1u) << "three changes, one frame";
}

TEST(AddAlert, MaxAlertsZeroStillRingsAndRedrawsAnEmptyArea) {
  DisplaySettings s = settings();
  s.max_alerts = 0;
  AlertDisplay display = make_display(s);
  display.add_alert(sample_row());
  EXPECT_TRUE(display.rows().empty());
  const std::string out = take_output(display);
  EXPECT_EQ(count(out, "\a"), 1u);
  EXPECT_EQ(count(out, "\x1b[10A"), 1u);
  EXPECT_THAT(out, HasSubstr(" - 0 alerts (standard) - q "));
}

TEST(AddAlert, HugeMaxAlertsAllocatesOnlyWhatIsUsed) {
  DisplaySettings s = settings();
  s.max_alerts = std::numeric_limits<std::uint64_t>::max();
  AlertDisplay display = make_display(s);  // would throw or exhaust memory if reserved
  display.add_alert(sample_row());
  EXPECT_EQ(display.rows().size(), 1u);
}

TEST(MarkBreakingNews, MarksEveryRowOfTheSymbolAndRedrawsOnce) {
  AlertDisplay display = make_display(settings());
  for (const char* symbol : {"ABC", "XYZ", "ABC", "ABC"}) display.add_alert(sample_row(symbol));
  take_output(display);

  display.mark_breaking_news("ABC", "FDA approves", "2024-03-05T12:30:00+00:00", {"FDA", "BUY"},
                             0.8F);
  EXPECT_EQ(count(take_output(display), "\x1b[10A"), 1u);
  const AlertBuffer& rows = display.rows();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const ShownNews news = rows.news(i);
    if (rows[i].symbol == "XYZ") {
      EXPECT_FALSE(news.has_breaking_news);
      continue;
    }
    EXPECT_TRUE(news.has_breaking_news);
    EXPECT_EQ(news.headline, "FDA approves");
    EXPECT_EQ(news.latest_news_ts, "2024-03-05T12:30:00+00:00");
    EXPECT_EQ(news.keywords, (std::vector<std::string>{"FDA", "BUY"}));
    EXPECT_EQ(news.sentiment, 0.8F);
  }
  EXPECT_EQ(&rows.news(0).headline, &rows.news(3).headline) << "one copy of the news texts";
  EXPECT_EQ(rows[0].news_headline, std::nullopt) << "none in the row itself";

  // Later news without time, keywords or score: time and keywords replaced, score kept.
  display.mark_breaking_news("ABC", "Breaking news available", std::nullopt, {}, std::nullopt);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].symbol != "ABC") continue;
    const ShownNews news = rows.news(i);
    EXPECT_EQ(news.headline, "Breaking news available");
    EXPECT_EQ(news.latest_news_ts, std::nullopt);
    EXPECT_TRUE(news.keywords.empty());
    EXPECT_EQ(news.sentiment, 0.8F);
  }
  // A row that comes after the news has none.
  display.add_alert(sample_row("ABC"));
  EXPECT_FALSE(rows.news(0).has_breaking_news);
  EXPECT_TRUE(rows.news(1).has_breaking_news);
}

TEST(MarkBreakingNews, MatchesSymbolsExactlyAndIsNotRemembered) {
  AlertDisplay display = make_display(settings());
  display.mark_breaking_news("ABC", "Early", std::nullopt, {}, std::nullopt);
  display.add_alert(sample_row("ABC"));
  take_output(display);
  display.mark_breaking_news("abc", "Lower case", std::nullopt, {}, std::nullopt);
  display.mark_breaking_news("ABC ", "Trailing space", std::nullopt, {}, std::nullopt);
  EXPECT_FALSE(display.rows().news(0).has_breaking_news);
  EXPECT_EQ(take_output(display), "") << "no row matched: no redraw";
}

TEST(Render, WritesExactlyTheFrame) {
  AlertDisplay display = make_display(settings(DisplayMode::Compact, 1));
  display.render();
  EXPECT_EQ(take_output(display), build_frame(display, at(9, 5, 3)));
}

TEST(Output, NothingChangedNothingOwed) {
  DisplaySettings s = settings();
  s.min_tier = QualityTier::B;
  AlertDisplay display = make_display(s);
  EXPECT_FALSE(display.has_output());
  EXPECT_EQ(display.next_output(), "");
  display.add_alert(sample_row("LOW", QualityTier::C));
  display.set_source_state(SourceState::Live);
  display.mark_breaking_news("ABC", "Nothing", std::nullopt, {}, std::nullopt);
  EXPECT_FALSE(display.has_output()) << "a filtered row, the same state, news of no row";
  take_output(display);
  display.follow_terminal_size(std::nullopt);
  EXPECT_FALSE(display.has_output()) << "the size is unchanged";
}

TEST(Output, BegunOutputIsFinishedBeforeANewerFrameShowsTheStateOfItsTime) {
  AlertDisplay display = make_display(settings());
  display.add_alert(sample_row("ONE"));
  const std::string first(display.next_output());
  EXPECT_THAT(first, HasSubstr(" - 1 alerts "));
  display.mark_written(10);
  display.add_alert(sample_row("TWO"));
  display.add_alert(sample_row("THREE", QualityTier::B));
  EXPECT_EQ(display.next_output(), first.substr(10)) << "the rest, not a newer frame";
  display.mark_written(first.size() - 10);
  EXPECT_EQ(display.unwritten(), "");
  EXPECT_TRUE(display.has_output());
  EXPECT_EQ(take_output(display), "" + build_frame(display, at(9, 5, 3)))
      << "the bell of TWO, then one frame of three alerts";
  EXPECT_FALSE(display.has_output());
}

TEST(Output, ChangeOfSizeClearsAndDrawsFromTheTop) {
  AlertDisplay display = make_display(settings());
  display.follow_terminal_size(TerminalSize{120, 30});
  EXPECT_EQ(take_output(display), build_redraw(display, at(9, 5, 3)));
  display.render();
  display.follow_terminal_size(TerminalSize{80, 24});
  display.add_alert(sample_row());
  EXPECT_EQ(take_output(display), "" + build_redraw(display, at(9, 5, 3)));
  display.render();
  display.follow_terminal_size(TerminalSize{80, 24});
  EXPECT_EQ(take_output(display), build_frame(display, at(9, 5, 3))) << "unchanged: a frame";
}

}  // namespace
}  // namespace kestrune
