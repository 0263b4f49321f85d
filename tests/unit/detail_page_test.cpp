/*
 * Pins down how one alert row becomes a scrollable detail page. A row first goes through
 * detail_lines, which lays it out as text lines for a given width, and those lines then go to
 * build_detail_page, which turns a window of them into the bytes for the terminal. The tests feed
 * both steps from a row with every field set and a row with few, and compare either raw bytes or
 * text stripped of escape sequences. The width used for the layout and the size used for the page
 * are passed separately, so lines laid out wide can meet a narrow screen.
 */
#include "view/detail_page.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "display_fixtures.hpp"
#include "frame_lines.hpp"
#include "view/frame_builder.hpp"
#include "view/text_cells.hpp"

namespace kestrune {
namespace {

using kestrune_core::AlertRow;
using kestrune_core::AlertType;
using kestrune_core::LocalDateTime;
using kestrune_core::QualityTier;
using kestrune_core::TradeRecommendation;
using kestrune_test::at;
using kestrune_test::readable;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// `text` without any escape sequence: what the terminal shows, attributes aside.
std::string plain(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\x1b') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '[') {
      // Steps past the '[' before the scan, because '[' (0x5B) itself lies in the range 0x40 to
      // 0x7E that ends a sequence. The scan stops on the final byte and the outer ++i passes it,
      // so "\x1b[1mZZ" gives "ZZ".
      i += 2;
      while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7E)) ++i;
    } else {
      // Any other escape drops just the byte after it. When the escape is the last byte, i passes
      // the end and the loop finishes.
      ++i;
    }
  }
  return out;
}

std::vector<std::string> plain_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) out.push_back(plain(line));
  return out;
}

// The lengths are chosen for wrapping: 76, 30 and 86 characters, plus six for the "    - " prefix.
// At 140 columns none wraps, at 80 the first and third do (82 and 92 cells), and the second fits
// even at 40.
const std::vector<std::string> kReasoning = {
    "Tier A setup with volume far above its average over the last twenty sessions",
    "Clean break of the high of day",
    "Float under 20M and short interest above 15% make a squeeze more likely than not today"};

// An evaluated HOD break with every field set, arrived 1.25 s after its time.
AlertRow full_row() {
  AlertRow row;
  row.timestamp = at(14, 30, 5);
  row.bar_timestamp = at(14, 30, 0);
  row.symbol = "ACME";
  row.alert_type = AlertType::HodBreak;
  row.alert_type_display = "HOD Break";
  row.price = 412.3;
  // Agrees with the neighbouring values: 412.30 less 5.02 is 407.28, the level in the details
  // text, and 5.02 / 407.28 is 1.23%.
  row.move_amount = 5.02;
  row.move_percent = 1.23;
  row.volume = 1'500'000;
  row.volume_display = "1.5M";
  row.volume_ratio = 3.4;
  row.tier = QualityTier::A;
  row.tier_display = "A";
  row.details = "Lvl: $407.28";
  row.country = "US";
  row.float_display = "12.5M(15%)";
  row.float_shares = 12'500'000;
  row.short_percent = 15.4;
  row.reverse_split_date = kestrune_core::UtcDateTime::from_civil({2023, 11, 2, 0, 0, 0, 0});
  row.market_cap_display = "$46M";
  row.company_name = "Acme Robotics";
  row.sector = "Industrials";
  row.industry = "Machinery";
  row.data_source = "scanner-1";
  row.recommendation = TradeRecommendation::Caution;
  // Confidence and win rate are fractions and are shown multiplied by 100 (0.82 as 82%), whereas
  // move_percent, short_percent and move_from_close already hold percentages.
  row.confidence_score = 0.82;
  row.historical_win_rate = 0.61;
  row.sample_size = 143;
  row.reasoning = kReasoning;
  row.reversal_signals = {"rsi_divergence", "volume climax"};
  row.breaking_news_keywords = {"FDA", "approval"};
  row.has_breaking_news = true;
  row.news_sentiment = 0.7F;
  row.latest_news_ts = "2024-03-05T14:29:30.250+00:00";
  row.news_headline = "Acme wins approval";
  row.subscription_type = "pro";
  row.break_count = 3;
  row.acceleration_ratio = 2.5;
  row.break_velocity = 6.0;
  row.move_from_close = 25.0;
  return row;
}

LocalDateTime full_row_arrival() {
  LocalDateTime t = at(14, 30, 6);
  t.utc.nanoseconds = 250'000'000;
  return t;
}

// Only the fields every row has.
AlertRow sparse_row() {
  AlertRow row;
  row.timestamp = at(9, 31, 0);
  row.symbol = "ZZ";
  // No display text is set for the type or the tier, so "LOD Break" and "tier C" in the title have
  // to come from the enumerations.
  row.alert_type = AlertType::LodBreak;
  row.price = 3.1;
  row.move_amount = -0.06;
  row.move_percent = -2.0;
  row.tier = QualityTier::C;
  row.recommendation = TradeRecommendation::Pass;
  row.confidence_score = 0.3;
  return row;
}

// The texts of the list under `label`, each item's wrapped lines joined again.
std::vector<std::string> listed(const std::vector<std::string>& lines, std::string_view label) {
  std::vector<std::string> items;
  // The label must be the whole line with its two-space indent, so the lines have to be free of
  // escape sequences. A missing label gives an empty list, which is also what a row without such a
  // list should give.
  const auto start = std::find(lines.begin(), lines.end(), "  " + std::string(label) + ":");
  if (start == lines.end()) return items;
  for (auto it = start + 1; it != lines.end(); ++it) {
    if (it->starts_with("    - ")) {
      items.push_back(it->substr(6));
    } else if (it->starts_with("      ") && !items.empty()) {
      // Continuation lines carry six spaces, level with the item's text. "    - a b" followed by "
      // c" comes back as "a b c". The single space put back is right only where the wrap fell
      // between words; a word cut in two would not compare equal.
      items.back() += " " + it->substr(6);
    } else {
      break;
    }
  }
  return items;
}

// The line that starts with `start`, or "" when there is none.
std::string line_starting(const std::vector<std::string>& lines, std::string_view start) {
  // The line comes back with its escape codes, so colour tests can compare them. The prefix must
  // include the indent, and a bold heading is not found by its text unless the lines were stripped
  // first.
  for (const auto& line : lines) {
    if (line.starts_with(start)) return line;
  }
  return {};
}

// Fixes the order of the sections, the blank line between them and the wording of each value. Bold
// and colour are stripped here and have their own test.
TEST(DetailLines, FullRowAtWideTerminal) {
  const auto lines = plain_lines(detail_lines(full_row(), full_row_arrival(), 140, true));
  EXPECT_THAT(lines, ElementsAre("ACME  HOD Break  tier A  $412.30  +1.23% (+$5.02)",
                                 "Time 14:30:05   Bar 14:30:00",  //
                                 "Acme Robotics",                 //
                                 "",                              //
                                 "Evaluation",                    //
                                 "  Recommendation: CAUTION",     //
                                 "  Confidence: 82%",             //
                                 "  Win rate: 61% over 143 alerts",
                                 "  Reasoning:",  //
                                 "    - " + kReasoning[0], "    - " + kReasoning[1],
                                 "    - " + kReasoning[2],  //
                                 "",                        //
                                 "Alert",                   //
                                 "  Details: Lvl: $407.28",
                                 "  Volume: 1.5M, 3.4x average",  //
                                 "  Breaks: 3",                   //
                                 "  Acceleration: 2.5x",          //
                                 "  Velocity: 6.0 breaks/min",    //
                                 "  From close: +25.00%",         //
                                 "  Reversal signals:",           //
                                 "    - rsi_divergence",          //
                                 "    - volume climax",           //
                                 "",                              //
                                 "Company",                       //
                                 "  Sector: Industrials",         //
                                 "  Industry: Machinery",         //
                                 "  Country: US",                 //
                                 "  Market cap: $46M",            //
                                 "  Float: 12.5M(15%)",           //
                                 "  Short interest: 15.4%",       //
                                 "  Reverse split: 2023-11-02",   //
                                 "",                              //
                                 "News",                          //
                                 "  Breaking news: yes",          //
                                 "  Keywords: FDA, approval",     //
                                 "  Sentiment: +0.70",            //
                                 "  Headline: Acme wins approval",
                                 "  Latest news: 14:29:30",  //
                                 "",                         //
                                 "Source",                   //
                                 "  Data source: scanner-1",
                                 "  Subscription: pro",  //
                                 "  Arrived: 14:30:06, lag 1.2s"));
}

// Up to the percentage the title takes 36 cells; the amount with its space would make 45, so it
// moves to a continuation line indented by two. The codes around the bold symbol take no cells and
// do not count.
TEST(DetailLines, SparseRowLeavesOutEverySectionWithoutValues) {
  // Kind and tier from the row's enumerations when their texts are empty; no bar time, company,
  // Alert, Company, News or Source; the title wraps at 40 columns.
  EXPECT_THAT(detail_lines(sparse_row(), std::nullopt, 40, true),
              ElementsAre("\x1b[1mZZ\x1b[0m  LOD Break  tier C  $3.10  -2.00%", "  (-$0.06)",
                          "Time 09:31:00", "", "\x1b[1mEvaluation\x1b[0m",
                          "  Recommendation: \x1b[91mPASS\x1b[0m", "  Confidence: 30%"));
}

TEST(DetailLines, AFieldAloneBringsItsSection) {
  AlertRow row = sparse_row();
  row.news_headline = "Halted";
  // A flag that is set but false yields no line of its own, and the headline alone still brings
  // the News heading.
  row.has_breaking_news = false;
  row.subscription_type = "";  // holds no text
  const auto lines = plain_lines(detail_lines(row, std::nullopt, 80, false));
  EXPECT_THAT(lines, ::testing::Contains("News"));
  EXPECT_THAT(lines, ::testing::Contains("  Headline: Halted"));
  EXPECT_EQ(line_starting(lines, "  Breaking news"), "");
  EXPECT_THAT(lines, Not(::testing::Contains("Source")));
  // Being last also shows that no later section and no trailing blank line follows.
  EXPECT_EQ(lines.back(), "  Headline: Halted");
}

TEST(DetailLines, EveryLineFitsAndEveryListTextIsKeptAt40And80And140Columns) {
  AlertRow wide = full_row();
  // Replaces the fixture's name with an empty string, so the loop below has a held value to append
  // to.
  wide.company_name = std::string();
  // Each round adds four double-width characters and a space, 9 cells, so the name reaches 270
  // cells. A layout that counted characters instead of cells would run over the width.
  for (int i = 0; i < 30; ++i) *wide.company_name += "株式会社 ";  // two cells a character
  wide.news_headline = std::string(150, 'h');                      // longer than any line
  wide.symbol = std::string(60, 'S');
  for (const std::size_t columns : {40U, 80U, 140U}) {
    for (const AlertRow& row : {full_row(), sparse_row(), wide}) {
      const auto lines = detail_lines(row, full_row_arrival(), columns, true);
      for (const auto& line : lines) {
        ASSERT_LE(visible_cells(line), columns) << columns << ": " << line;
      }
      const auto shown = plain_lines(lines);
      // Also holds for the sparse row: its lists are empty, their labels are absent, and listed
      // returns nothing.
      EXPECT_EQ(listed(shown, "Reasoning"), row.reasoning) << columns;
      EXPECT_EQ(listed(shown, "Reversal signals"), row.reversal_signals) << columns;
    }
    // A word longer than a line is cut where each line ends, and nothing of it is lost.
    const auto shown = plain_lines(detail_lines(wide, std::nullopt, columns, false));
    std::string headline;
    bool in_headline = false;
    for (const auto& line : shown) {
      if (line.starts_with("  Headline:")) {
        in_headline = true;
      } else if (in_headline && line.starts_with("    ")) {
        // Pieces are joined without a space, since the cuts fall inside a word. The label line
        // adds nothing, so the whole text must sit on the lines below it: at 140 columns, 136
        // characters and then 14.
        headline += line.substr(4);
      } else if (in_headline) {
        break;
      }
    }
    EXPECT_EQ(headline, *wide.news_headline) << columns;
  }
}

TEST(DetailLines, FeedTextsAreDrawnWithControlCharactersReplaced) {
  AlertRow row = full_row();
  row.symbol = "AC\x1b[2JME";
  row.news_headline = "Acme\x1b]0;owned\x07 wins";
  row.reasoning = {"line\nbreak", "bell\x07"};
  row.subscription_type = "pro\xc2\x9b";  // a C1 control
  // Not a time that can be parsed, so the text itself is shown and needs the same replacement as
  // the other fields.
  row.latest_news_ts = "soon\x1b[5m";
  const auto lines = detail_lines(row, std::nullopt, 80, false);
  for (const auto& line : lines) {
    // Looks for the exact sequences sent, not for a bare escape byte, because the lines carry bold
    // codes of their own even without colour.
    for (const std::string_view sent : {"\x1b[2J", "\x1b]", "\x1b[5m", "\x07", "\n", "\xc2\x9b"}) {
      EXPECT_THAT(line, Not(HasSubstr(sent))) << line;
    }
  }
  const auto shown = plain_lines(lines);
  // One U+FFFD stands for each control character, and the rest of the sequence stays as ordinary
  // visible text. Had the escape survived, plain would have removed "[2J" and this would not
  // match.
  EXPECT_THAT(shown[0], ::testing::StartsWith("AC\uFFFD[2JME  HOD Break"));
  EXPECT_EQ(line_starting(shown, "  Headline"), "  Headline: Acme\uFFFD]0;owned\uFFFD wins");
  // The line feed inside the first text must not start a new line, as that would upset the count
  // of screen rows.
  EXPECT_THAT(listed(shown, "Reasoning"), ElementsAre("line\uFFFDbreak", "bell\uFFFD"));
  EXPECT_EQ(line_starting(shown, "  Subscription"), "  Subscription: pro\uFFFD");
  EXPECT_EQ(line_starting(shown, "  Latest news"), "  Latest news: soon\uFFFD[5m");
}

TEST(DetailLines, RecommendationAndSentimentColours) {
  struct Case {
    TradeRecommendation recommendation;
    float sentiment;
    std::string recommendation_line;
    std::string sentiment_line;
  };
  // The codes 92, 93 and 91 are bright green, yellow and red. A weak positive score of 0.1 is
  // yellow, not green.
  const Case cases[] = {
      {TradeRecommendation::Take, 0.7F, "  Recommendation: \x1b[92mTAKE\x1b[0m",
       "  Sentiment: \x1b[92m+0.70\x1b[0m"},
      {TradeRecommendation::Caution, 0.1F, "  Recommendation: \x1b[93mCAUTION\x1b[0m",
       "  Sentiment: \x1b[93m+0.10\x1b[0m"},
      {TradeRecommendation::Pass, -0.7F, "  Recommendation: \x1b[91mPASS\x1b[0m",
       "  Sentiment: \x1b[91m-0.70\x1b[0m"},
  };
  for (const Case& c : cases) {
    AlertRow row = full_row();
    row.recommendation = c.recommendation;
    row.news_sentiment = c.sentiment;
    const auto lines = detail_lines(row, std::nullopt, 80, true);
    EXPECT_EQ(line_starting(lines, "  Recommendation"), c.recommendation_line);
    EXPECT_EQ(line_starting(lines, "  Sentiment"), c.sentiment_line);
    // Without colour the same characters, bold headings as in the area.
    const auto uncoloured = detail_lines(row, std::nullopt, 80, false);
    EXPECT_EQ(uncoloured.size(), lines.size());
    // Bounded by both sizes, because the size check above only records a failure and lets the test
    // go on.
    for (std::size_t i = 0; i < lines.size() && i < uncoloured.size(); ++i) {
      EXPECT_EQ(plain(uncoloured[i]), plain(lines[i]));
      EXPECT_EQ(without_colour(uncoloured[i]), uncoloured[i]) << "no colour code";
    }
    EXPECT_EQ(line_starting(uncoloured, "  Recommendation"),
              "  Recommendation: " + std::string(kestrune_core::wire_string(c.recommendation)));
    EXPECT_THAT(uncoloured, ::testing::Contains("\x1b[1mNews\x1b[0m"));
  }
}

TEST(DetailLines, ArrivalLagAndNewsTimes) {
  struct Case {
    std::int64_t arrived_ms;  // after the alert's time
    std::string lag;
  };
  // Short lags have one decimal, 12.3 s drops it, and 75 s becomes whole minutes. An arrival
  // before the alert keeps its own clock time, but its lag is held at zero instead of going
  // negative.
  const Case lags[] = {{1250, "14:30:06, lag 1.2s"},
                       {0, "14:30:05, lag 0.0s"},
                       {-3000, "14:30:02, lag 0.0s"},  // the clocks disagree
                       {12'300, "14:30:17, lag 12s"},
                       {75'000, "14:31:20, lag 1m"}};
  for (const Case& c : lags) {
    LocalDateTime arrived = at(14, 30, 5);
    // Adding on the time line lets the conversion carry into minutes and go backwards: 75,000 ms
    // after 14:30:05 is 14:31:20.
    arrived.utc = kestrune_core::UtcDateTime::from_sys_time(
        arrived.utc.seconds + std::chrono::milliseconds{c.arrived_ms});
    const auto lines = detail_lines(full_row(), arrived, 80, false);
    EXPECT_EQ(line_starting(lines, "  Arrived"), "  Arrived: " + c.lag) << c.arrived_ms;
  }

  // News times in the alert's own offset, with the date when it is another day.
  struct NewsCase {
    std::string ts;
    std::int32_t offset;
    std::string shown;
  };
  // The second case moves 14:29:30 UTC by 3600 s to 15:29:30. The third falls on the day before
  // the alert and so gains its date, and text that is no time is shown unchanged.
  const NewsCase news[] = {{"2024-03-05T14:29:30.250+00:00", 0, "14:29:30"},
                           {"2024-03-05T14:29:30+00:00", 3600, "15:29:30"},
                           {"2024-03-04T23:00:00Z", 0, "2024-03-04 23:00:00"},
                           {"yesterday", 0, "yesterday"}};
  for (const NewsCase& c : news) {
    AlertRow row = full_row();
    // Changes how the alert's time is displayed, not the instant it stands for.
    row.timestamp.offset_seconds = c.offset;
    row.latest_news_ts = c.ts;
    EXPECT_EQ(line_starting(detail_lines(row, std::nullopt, 80, false), "  Latest news"),
              "  Latest news: " + c.shown)
        << c.ts;
  }
}

TEST(DetailPage, SmallScreenShowsWhatFitsAboveTheHint) {
  const auto lines = detail_lines(sparse_row(), std::nullopt, 40, true);
  ASSERT_EQ(lines.size(), 7u);
  const TerminalSize screen{40, 7};
  // The hint takes the last of the 7 rows, which leaves 6 for the 7 lines, so the page can scroll
  // by one.
  EXPECT_EQ(detail_max_top(lines.size(), screen), 1u);
  // A top beyond the last is held to it.
  EXPECT_EQ(readable(build_detail_page(lines, 5, screen, true)),
            "\\e[H"
            "\\r\\e[K  (-$0.06)\\r\n"
            "\\r\\e[KTime 09:31:00\\r\n"
            "\\r\\e[K\\r\n"
            "\\r\\e[K\\e[1mEvaluation\\e[0m\\r\n"
            "\\r\\e[K  Recommendation: \\e[91mPASS\\e[0m\\r\n"
            "\\r\\e[K  Confidence: 30%\\r\n"
            "\\e[J\\e[7;1H\\e[2m Enter/Esc back   ↑ ↓ scroll   2-7 of 7 \\e[0m");
  // With 8 rows all 7 lines fit. The lines were laid out with colour and the page removes the
  // colour codes itself, but the reset after PASS remains.
  EXPECT_EQ(readable(build_detail_page(lines, 0, TerminalSize{60, 8}, false)),
            "\\e[H"
            "\\r\\e[K\\e[1mZZ\\e[0m  LOD Break  tier C  $3.10  -2.00%\\r\n"
            "\\r\\e[K  (-$0.06)\\r\n"
            "\\r\\e[KTime 09:31:00\\r\n"
            "\\r\\e[K\\r\n"
            "\\r\\e[K\\e[1mEvaluation\\e[0m\\r\n"
            "\\r\\e[K  Recommendation: PASS\\e[0m\\r\n"
            "\\r\\e[K  Confidence: 30%\\r\n"
            "\\e[J\\e[8;1H\\e[2m Enter/Esc back \\e[0m")
      << "the page fits: no scroll keys, no range";
}

TEST(DetailPage, ScrollingShowsEachRangeAndCutsWhatIsTooWide) {
  const auto lines = detail_lines(full_row(), full_row_arrival(), 80, true);
  const TerminalSize screen{80, 10};
  const std::size_t max_top = detail_max_top(lines.size(), screen);
  // Asserted because the loop below indexes lines up to max_top + 9, which would pass the end if
  // this were wrong.
  ASSERT_EQ(max_top, lines.size() - 9);
  for (const std::size_t top : {std::size_t{0}, std::size_t{4}, max_top}) {
    const std::string page = build_detail_page(lines, top, screen, true);
    std::string expected_body;
    for (std::size_t i = top; i < top + 9; ++i) expected_body += "\r\x1b[K" + lines[i] + "\r\n";
    // Skips the three bytes of the cursor-home sequence that opens the page.
    EXPECT_EQ(page.substr(3, expected_body.size()), expected_body) << top;
    EXPECT_THAT(page, HasSubstr(fmt::format(" Enter/Esc back   ↑ ↓ scroll   {}-{} of {} ", top + 1,
                                            top + 9, lines.size())));
  }
  // Narrow: the short hint; a line laid out for a wider terminal is cut at its width.
  const std::string narrow = build_detail_page(lines, 0, TerminalSize{40, 10}, true);
  EXPECT_THAT(narrow, HasSubstr(fmt::format(" Esc back   ↑ ↓ 1-9 of {} ", lines.size())));
  std::size_t start = 0;
  // Checks each piece up to a line end, then steps over its two bytes. The hint has no line end
  // after it, so it is left over and measured separately.
  for (std::size_t end; (end = narrow.find("\r\n", start)) != std::string::npos; start = end + 2) {
    EXPECT_LE(visible_cells(narrow.substr(start, end - start)), 40u);
  }
  EXPECT_LE(visible_cells(narrow.substr(start)), 40u) << "the hint";
}

TEST(DetailPage, UnknownSizeDrawsEveryLineAt102Columns) {
  EXPECT_EQ(detail_columns(std::nullopt), 102u);
  EXPECT_EQ(detail_columns(TerminalSize{57, 20}), 57u);
  const auto lines = detail_lines(full_row(), std::nullopt, 102, false);
  // Without a known height nothing scrolls, so the top of 3 passed below is held to 0 and every
  // line is written. The hint then simply follows the last line, with no move to a bottom row.
  EXPECT_EQ(detail_max_top(lines.size(), std::nullopt), 0u);
  std::string expected = "\x1b[H";
  for (const auto& line : lines) expected += "\r\x1b[K" + line + "\r\n";
  expected += "\x1b[J\x1b[2m Enter/Esc back \x1b[0m";
  EXPECT_EQ(build_detail_page(lines, 3, std::nullopt, false), expected);
}

TEST(DetailPage, TooSmallTerminalGetsOneLine) {
  const auto lines = detail_lines(full_row(), std::nullopt, 80, true);
  struct Case {
    TerminalSize size;
    std::string text;
  };
  // Each case misses one limit by one: 39 columns with ample rows, where the message is cut to the
  // width, and 6 rows with ample columns.
  const Case cases[] = {{{39, 40}, std::string(kTooSmallText.substr(0, 39))},
                        {{80, 6}, std::string(kTooSmallText)}};
  for (const Case& c : cases) {
    EXPECT_EQ(build_detail_page(lines, 0, c.size, true), "\x1b[H\r\x1b[K" + c.text + "\x1b[J");
    EXPECT_EQ(detail_max_top(lines.size(), c.size), 0u);
  }
  // 40 by 7 is the smallest size that still gets a real page, with six rows above the hint.
  EXPECT_EQ(detail_max_top(lines.size(), TerminalSize{40, 7}), lines.size() - 6);
  // Six lines fill those rows exactly, so there is nothing to scroll.
  EXPECT_EQ(detail_max_top(6, TerminalSize{40, 7}), 0u);
}

}  // namespace
}  // namespace kestrune
