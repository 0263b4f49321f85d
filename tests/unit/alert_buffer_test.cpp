// The indexed buffer against a plain one that walks every row: after any sequence of alerts,
// news and drops, both hold the same rows, views pick the same rows and frames are the same.
#include "view/alert_buffer.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "display_fixtures.hpp"
#include "view/display.hpp"

namespace kestrune {
namespace {

using kestrune_core::AlertRow;
using kestrune_core::QualityTier;
using kestrune_test::at;
using kestrune_test::sample_row;
using kestrune_test::settings;

// The buffer as a walk over every row: newest first, news copied into each row of its symbol.
struct PlainBuffer {
  // Index 0 is the newest row. The row at index i has arrival number admitted - 1 - i: with 10
  // admitted and 4 held, the numbers are 9, 8, 7 and 6.
  std::deque<AlertRow> rows;
  // Trimming does not lower this, so admitted - rows.size() is the count of dropped rows and also
  // the number of the oldest row held.
  std::uint64_t admitted = 0;
  std::uint64_t max_rows = 0;

  void add(AlertRow row) {
    rows.push_front(std::move(row));
    ++admitted;
    while (rows.size() > max_rows) rows.pop_back();
  }
  // Marks the rows held now; a row of the same symbol added later starts without this news.
  // Symbols compare exactly, so "ABC" does not mark "abc".
  void news(const std::string& symbol, const std::string& headline,
            const std::optional<std::string>& ts, const std::vector<std::string>& keywords,
            std::optional<float> sentiment) {
    for (auto& row : rows) {
      if (row.symbol != symbol) continue;
      row.has_breaking_news = true;
      row.news_headline = headline;
      row.latest_news_ts = ts;
      row.breaking_news_keywords = keywords;
      // A missing sentiment leaves the earlier one standing, while a missing timestamp or an empty
      // keyword list does replace what was there.
      if (sentiment) row.news_sentiment = sentiment;
    }
  }

  // The rows a view draws, found by walking every row.
  ViewWindow window(const ViewState& view, std::uint64_t slots) const {
    ViewWindow window;
    // An unpaused view takes admitted as its anchor, which lies above each row's number, so it
    // starts at the newest matching row.
    const std::uint64_t anchor = view.paused ? view.anchor : admitted;
    std::optional<std::size_t> first;
    for (std::size_t index = 0; index < rows.size(); ++index) {
      if (!view_shows(view, rows[index])) continue;
      // The anchor itself is excluded. With admitted 10 and anchor 8, indexes 0 and 1 (numbers 9
      // and 8) are passed over and index 2 (number 7) can be first. The value stored is a rank
      // among matching rows, since window.matching still counts only the newer matches.
      if (!first && admitted - 1 - index < anchor) first = window.matching;
      if (first && window.shown.size() < slots) window.shown.push_back(index);
      ++window.matching;
    }
    window.first = first.value_or(window.matching);
    const std::uint64_t dropped = admitted - rows.size();
    // When trimming has removed the rows below a paused view's anchor, the view shows the oldest
    // matches still held instead of nothing. With 100 admitted, 40 held and an anchor of 50,
    // dropped is 60; 5 matches and 3 slots then give ranks 2, 3 and 4. An anchor of 0 with nothing
    // dropped leaves the window empty.
    if (!first && window.matching > 0 && dropped > 0 && anchor <= dropped) {
      // The comparison keeps the unsigned subtraction from wrapping when fewer rows match than
      // there are slots.
      window.first = window.matching > slots ? window.matching - slots : 0;
      std::size_t matching = 0;
      for (std::size_t index = 0; index < rows.size(); ++index) {
        if (!view_shows(view, rows[index])) continue;
        if (matching++ >= window.first) window.shown.push_back(index);
      }
    }
    return window;
  }
};

// Feeds one random sequence to the display and to PlainBuffer and compares rows, windows and ranks
// after each step, so the run stops at the first step where the two part.
TEST(AlertBuffer, AnySequenceMatchesAWalkOverEveryRow) {
  const std::vector<std::string> symbols = {"ABC", "abc", "XYZ", "Q", "LONGSYM"};
  const std::vector<std::string> filters = {"", "ABC", "XYZ", "Q", "NONE"};
  const QualityTier tiers[] = {QualityTier::A, QualityTier::B, QualityTier::C};
  // The fixed seed repeats the engine's numbers on each run, so a failing step can be reached
  // again with the same standard library.
  std::mt19937 random(7);
  const auto pick = [&random](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };

  DisplaySettings s = settings(DisplayMode::Standard, 3);
  // About 480 of the 600 steps add a row, so with 40 kept the buffer is full and trimming for most
  // of the run.
  s.max_alerts = 40;
  AlertDisplay display(s, [] { return at(9, 5, 3); });
  PlainBuffer plain{{}, 0, s.max_alerts};
  for (int step = 0; step < 600; ++step) {
    if (pick(5) != 0) {
      AlertRow row = sample_row(symbols[pick(symbols.size())], tiers[pick(3)]);
      if (pick(4) == 0) {  // news of its own
        row.has_breaking_news = true;
        row.news_headline = "own " + std::to_string(step);
        row.breaking_news_keywords = {"OWN"};
      }
      plain.add(row);
      display.add_alert(row);
    } else {
      const std::string symbol = symbols[pick(symbols.size())];
      const std::string headline = "news " + std::to_string(step);
      const std::optional<std::string> ts =
          pick(2) ? std::optional<std::string>("2024-03-05T12:30:00Z") : std::nullopt;
      const std::vector<std::string> keywords =
          pick(2) ? std::vector<std::string>{"FDA", std::to_string(step)}
                  : std::vector<std::string>{};
      const std::optional<float> sentiment =
          pick(2) ? std::optional<float>(0.1F * static_cast<float>(pick(10))) : std::nullopt;
      plain.news(symbol, headline, ts, keywords, sentiment);
      display.mark_breaking_news(symbol, headline, ts, keywords, sentiment);
    }

    const AlertBuffer& rows = display.rows();
    ASSERT_EQ(rows.size(), plain.rows.size());
    ASSERT_EQ(rows.admitted(), plain.admitted);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const ShownNews got = rows.news(i);
      const AlertRow& want = plain.rows[i];
      ASSERT_EQ(rows[i].symbol, want.symbol) << step;
      ASSERT_EQ(rows[i].tier, want.tier) << step;
      ASSERT_EQ(got.has_breaking_news, want.has_breaking_news) << step;
      ASSERT_EQ(got.headline, want.news_headline) << step << " row " << i;
      ASSERT_EQ(got.latest_news_ts, want.latest_news_ts) << step;
      ASSERT_EQ(got.keywords, want.breaking_news_keywords) << step;
      ASSERT_EQ(got.sentiment, want.news_sentiment) << step;
    }

    const std::uint64_t oldest = plain.admitted - plain.rows.size();
    for (const QualityTier tier : tiers) {
      for (const std::string& symbol : filters) {
        ViewState view = display.view();
        view.tier = tier;
        view.symbol = symbol;
        // The anchors lie above the rows, at the top, halfway through the numbers, and on both
        // sides of the trimming edge: oldest + 1 leaves just the oldest row below it, oldest
        // leaves none and brings in the fallback once rows have been dropped.
        for (const std::uint64_t anchor : {plain.admitted + 1, plain.admitted, plain.admitted / 2,
                                           oldest + 1, oldest, std::uint64_t{0}}) {
          // An unpaused view must ignore its anchor, so its window has to be the same for each
          // anchor value.
          for (const bool paused : {false, true}) {
            view.paused = paused;
            view.anchor = anchor;
            for (const std::uint64_t slots : {0, 1, 3, 50}) {
              const ViewWindow got = view_window(view, rows, rows.admitted(), slots);
              const ViewWindow want = plain.window(view, slots);
              ASSERT_EQ(got.shown, want.shown) << step << " " << symbol << " " << anchor;
              ASSERT_EQ(got.first, want.first) << step << " " << symbol << " " << anchor;
              ASSERT_EQ(got.matching, want.matching) << step << " " << symbol;
            }
          }
          // Scrolling stands a view on the matching row of each rank.
          const RowMatches matches = rows.matches(tier, symbol);
          std::size_t rank = 0;
          for (std::size_t index = 0; index < plain.rows.size(); ++index) {
            if (!view_shows(view, plain.rows[index])) continue;
            // nth_newest gives an arrival number, not an index, so the expected value is converted
            // from the index.
            ASSERT_EQ(matches.nth_newest(rank++), plain.admitted - 1 - index) << step;
          }
          ASSERT_EQ(matches.nth_newest(rank), std::nullopt);
        }
      }
    }

    if (step % 50 == 0) {
      // The frames of a display that was handed the rows as they now stand, news included.
      AlertDisplay copy(s, [] { return at(9, 5, 3); });
      // plain.rows is newest first and add_alert puts each row on top, so the walk goes backwards
      // to end in the same order.
      for (auto it = plain.rows.rbegin(); it != plain.rows.rend(); ++it) copy.add_alert(*it);
      for (const std::string& symbol : filters) {
        ViewState view = display.view();
        view.tier = tiers[pick(3)];
        view.symbol = symbol;
        ASSERT_EQ(build_frame(display, view, at(9, 5, 3)), build_frame(copy, view, at(9, 5, 3)))
            << step << " " << symbol;
      }
    }
  }
}

TEST(AlertBuffer, NewsIsKeptOncePerSymbolAndGoesWithItsRows) {
  AlertBuffer rows(1000);
  // The last push, i = 999, is "ABC", so even indexes hold "ABC" and odd ones "XYZ".
  for (int i = 0; i < 1000; ++i) rows.push(sample_row(i % 2 ? "ABC" : "XYZ"));
  EXPECT_TRUE(rows.mark_news("ABC", RowNews{std::string(1 << 20, 'h'), std::nullopt, {"FDA"}},
                             std::nullopt));
  EXPECT_FALSE(rows.mark_news("NONE", RowNews{}, std::nullopt));
  EXPECT_FALSE(rows.news(1).has_breaking_news);
  // Compares addresses, since equal texts would also pass if each of the 500 rows had its own
  // copy.
  for (std::size_t i = 0; i < rows.size(); i += 2) {
    ASSERT_EQ(&rows.news(i).headline, &rows.news(0).headline) << "the one copy";
  }
  EXPECT_EQ(rows.news(998).headline->size(), kMaxKeptCharacters) << "cut to what is shown";
  // These 1000 rows push out the last "ABC", so the one added next must not pick up the earlier
  // news.
  for (int i = 0; i < 1000; ++i) rows.push(sample_row("XYZ"));
  rows.push(sample_row("ABC"));
  EXPECT_FALSE(rows.news(0).has_breaking_news) << "the news left with the rows it marked";
}

TEST(AlertBuffer, FeedTextsAreKeptUpToABound) {
  const std::string long_symbol(5000, 'S');
  const std::string long_text(kMaxKeptCharacters + 1, 't');
  const std::string bound_text(kMaxKeptCharacters, 't');
  AlertRow row = sample_row(long_symbol);
  // The bound counts characters, not bytes: one of the two fits, and a cut at kMaxKeptCharacters
  // bytes would split it in half.
  row.company_name = std::string(kMaxKeptCharacters - 1, 'c') + "\u00e9\u00e9";  // 2 bytes each
  row.news_headline = "\u2b50" + std::string(10'000'000, 'h');
  row.breaking_news_keywords.assign(100'000, "FDA");
  row.sector = "Tech";
  row.alert_type_display = long_text;
  row.details = long_text;
  row.market_cap_display = long_text;
  row.subscription_type = long_text;
  row.reasoning.assign(kMaxKeptTexts + 1, long_text);
  row.reversal_signals = {bound_text, "rsi_divergence"};
  AlertBuffer rows(10);
  rows.push(row);
  const AlertRow& kept = rows[0];
  EXPECT_EQ(kept.symbol, std::string(kMaxKeptCharacters, 'S'));
  EXPECT_EQ(*kept.company_name, std::string(kMaxKeptCharacters - 1, 'c') + "\u00e9")
      << "cut between characters, not inside one";
  // The star is 1 character but 3 bytes, so the kept text has 2 bytes more than
  // kMaxKeptCharacters.
  EXPECT_EQ(kept.news_headline->size(), 3 + kMaxKeptCharacters - 1);
  EXPECT_EQ(kept.breaking_news_keywords.size(), kMaxKeptTexts);
  EXPECT_EQ(kept.sector, "Tech") << "short texts as they came";
  // The texts only the detail page shows are kept, cut like the others.
  EXPECT_EQ(kept.alert_type_display, bound_text);
  EXPECT_EQ(kept.details, bound_text);
  EXPECT_EQ(kept.market_cap_display, bound_text);
  EXPECT_EQ(kept.subscription_type, bound_text);
  EXPECT_EQ(kept.reasoning, std::vector<std::string>(kMaxKeptTexts, bound_text));
  EXPECT_EQ(kept.reversal_signals, row.reversal_signals) << "at the bound, as they came";

  // News for the same long symbol finds the row it was cut with, and is cut the same way.
  EXPECT_TRUE(rows.mark_news(long_symbol,
                             RowNews{std::string(2 * kMaxKeptCharacters, 'n'), std::nullopt,
                                     std::vector<std::string>(1000, std::string(5000, 'k'))},
                             std::nullopt));
  rows.push(sample_row("OTHER"));
  // The row came with a headline of its own, 2 bytes longer because of the star; the size checked
  // next shows that the marked news has taken its place.
  const ShownNews news = rows.news(1);
  EXPECT_EQ(news.headline->size(), kMaxKeptCharacters);
  ASSERT_EQ(news.keywords.size(), kMaxKeptTexts);
  EXPECT_EQ(news.keywords.front().size(), kMaxKeptCharacters);

  AlertRow short_row = sample_row("SHORT");
  short_row.details = "Lvl: $4.90";
  short_row.market_cap_display = "$46M";
  short_row.reasoning = {"Strong volume", "Clean break"};
  short_row.reversal_signals = {"rsi_divergence"};
  short_row.subscription_type = "pro";
  rows.push(short_row);
  EXPECT_EQ(rows[0], short_row) << "a row within the bounds is kept whole";
}

TEST(AlertBuffer, EachRowKeepsItsArrivalThroughTrimming) {
  AlertBuffer rows(3);
  rows.push(sample_row("ONE"), at(14, 30, 6));
  rows.push(sample_row("TWO"));
  rows.push_gap(FeedGap{at(14, 31, 2), at(14, 31, 40)});
  EXPECT_EQ(rows.arrived(2), at(14, 30, 6));
  EXPECT_EQ(rows.arrived(1), std::nullopt) << "none given";
  EXPECT_EQ(rows.arrived(0), std::nullopt) << "a gap has none";

  // After this push and the next the order is FOUR, THREE, gap: a gap takes up one of the 3 slots
  // and is trimmed in its turn.
  rows.push(sample_row("THREE"), at(14, 32, 1));  // ONE goes
  rows.push(sample_row("FOUR"), at(14, 32, 9));   // TWO goes
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows.arrived(0), at(14, 32, 9));
  EXPECT_EQ(rows.arrived(1), at(14, 32, 1));
  EXPECT_EQ(rows.arrived(2), std::nullopt) << "the gap's slot";
  rows.push(sample_row("FIVE"), at(14, 33, 0));  // the gap goes
  EXPECT_EQ(rows[2].symbol, "THREE");
  EXPECT_EQ(rows.arrived(2), at(14, 32, 1)) << "the arrival stays with its row";

  // The display stamps each alert with its own clock.
  AlertDisplay display(settings(), [] { return at(9, 5, 3); });
  display.add_alert(sample_row());
  EXPECT_EQ(display.rows().arrived(0), at(9, 5, 3));
}

TEST(AlertBuffer, GapsTakeASlotAreTrimmedWithTheRowsAndShowOnlyUnfiltered) {
  AlertBuffer rows(4);
  const FeedGap gap{at(14, 31, 2), at(14, 31, 40)};
  rows.push(sample_row("ONE", QualityTier::A));
  rows.push_gap(gap);
  rows.push(sample_row("TWO", QualityTier::B));
  EXPECT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows.alert_count(), 2u);
  EXPECT_EQ(rows.admitted(), 3u) << "numbered as a row";
  EXPECT_EQ(rows.alerts_admitted(), 2u) << "counted as no alert";
  EXPECT_EQ(rows.gap(0), nullptr);
  ASSERT_NE(rows.gap(1), nullptr);
  EXPECT_EQ(*rows.gap(1), gap);
  EXPECT_EQ(rows.gap(2), nullptr);
  EXPECT_EQ(rows.matches(QualityTier::C, "").size(), 3u) << "the unfiltered view shows it";
  // newest_below lists arrival numbers, not indexes, newest first and below the given limit: TWO
  // is 2, the gap 1 and ONE 0.
  EXPECT_EQ(rows.matches(QualityTier::C, "").newest_below(rows.admitted(), 3),
            (std::vector<std::uint64_t>{2, 1, 0}));
  // Tier B takes the better tier too: ONE (A) and TWO (B) both match.
  EXPECT_EQ(rows.matches(QualityTier::B, "").size(), 2u) << "a tier filter hides it";
  EXPECT_EQ(rows.matches(QualityTier::C, "TWO").size(), 1u) << "so does a symbol filter";

  rows.push(sample_row("THREE"));
  rows.push(sample_row("FOUR"));  // ONE goes
  rows.push(sample_row("FIVE"));  // the gap goes
  EXPECT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows.alert_count(), 4u);
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows.gap(i), nullptr) << i;
  EXPECT_EQ(rows.matches(QualityTier::C, "").size(), 4u);
}

}  // namespace
}  // namespace kestrune
