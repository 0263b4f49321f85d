/*
 * Pins down, character by character, what the builders of frame, header, cleared area and redraw
 * send to the terminal. Rows go into an `AlertDisplay`, `build_frame` draws it at a fixed time,
 * and `readable` with `lines_of` turns the result into lines in which escape codes can be compared
 * as text. The first tests set no terminal size and get the full box of 102 cells; the fitted ones
 * set a size and check which columns, slots and footer parts give way. The last ones cover output
 * without colour and the complete redraw.
 */
#include "view/frame_builder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "display_fixtures.hpp"
#include "frame_lines.hpp"
#include "view/display.hpp"
#include "view/text_cells.hpp"

namespace kestrune {
namespace {

using kestrune_core::AlertRow;
using kestrune_core::AlertType;
using kestrune_core::QualityTier;
using kestrune_test::at;
using kestrune_test::lines_of;
using kestrune_test::readable;
using kestrune_test::sample_row;
using kestrune_test::settings;
using ::testing::HasSubstr;

// The readable lines of a frame holding `rows` (first = newest), drawn at 09:05:03.
std::vector<std::string> frame_lines(const std::vector<AlertRow>& rows,
                                     DisplaySettings s = settings()) {
  AlertDisplay display(s);
  // The newest row is given first but has to be added last, so the list is walked from its end.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) display.add_alert(*it);
  return lines_of(readable(build_frame(display, at(9, 5, 3))));
}

// Each line of the box starts with a carriage return and an erase-to-end code, so that it replaces
// whatever the last frame left on that line.
const std::string kColumnHeader =
    R"(\r\e[K\e[36m│\e[0m \e[2m(ALRT)      T SYMBOL    PRICE    MOVE%         VOLUME CTY       FLOAT    RS T  BARTIME NEWS        \e[0m\e[36m│\e[0m)";
const std::string kBoxTop =
    R"(\r\e[K\e[36m┌─ ALERTS ───────────────────────────────────────────────────────────────────────────────────────────┐\e[0m)";
const std::string kEmptySlot =
    R"(\r\e[K\e[36m│                                                                                                    │\e[0m)";

TEST(Frame, DefaultsDrawTenLinesOfEmptySlots) {
  AlertDisplay display(settings());
  // A blank line, the top border, the column titles, three slots of two lines and the footer: 1 +
  // 1 + 1 + 6 + 1 = 10. The frame first moves the cursor up by this number and then ends as many
  // lines, so the cursor finishes where it began. If the two differed, each redraw would drift.
  EXPECT_EQ(display.area_height(), 10u);
  EXPECT_EQ(readable(build_frame(display, at(9, 5, 3))),
            R"(\e[10A\r\e[K
\r\e[K\e[36m┌─ ALERTS ───────────────────────────────────────────────────────────────────────────────────────────┐\e[0m
\r\e[K\e[36m│\e[0m \e[2m(ALRT)      T SYMBOL    PRICE    MOVE%         VOLUME CTY       FLOAT    RS T  BARTIME NEWS        \e[0m\e[36m│\e[0m
\r\e[K\e[36m│                                                                                                    │\e[0m
\r\e[K\e[36m│                                                                                                    │\e[0m
\r\e[K\e[36m│                                                                                                    │\e[0m
\r\e[K\e[36m│                                                                                                    │\e[0m
\r\e[K\e[36m│                                                                                                    │\e[0m
\r\e[K\e[36m│                                                                                                    │\e[0m
\r\e[K\e[36m└────────────────────────────────\e[2m 09:05:03 - 0 alerts (standard) - q \e[36m────────────────────────────────┘\e[0m
)");
}

TEST(Frame, StandardRowHasMainAndCompanyLines) {
  // In standard mode the newest row's main line is element 3 and its second line element 4. The
  // cell tests below rely on these positions.
  EXPECT_EQ(
      frame_lines({sample_row()}),
      (std::vector<std::string>{
          R"(\e[10A\r\e[K)",
          kBoxTop,
          kColumnHeader,
          R"(\r\e[K\e[36m│\e[0m \e[2m(14:30:05)\e[0m  \e[92mH\e[0m \e[92mAAPL  \e[0m    $5.00   +0.00%   1.2M(  3.2x)  US  15.2M (3%) 01/07 \e[92mA\e[0m \e[2m14:30:00\e[0m             \e[36m│\e[0m)",
          R"(\r\e[K\e[36m│\e[0m \e[2m              Apple Inc. | Technology/Consumer Electronics | feed-1                                \e[0m\e[36m│\e[0m)",
          kEmptySlot,
          kEmptySlot,
          kEmptySlot,
          kEmptySlot,
          R"(\r\e[K\e[36m└────────────────────────────────\e[2m 09:05:03 - 1 alerts (standard) - q \e[36m────────────────────────────────┘\e[0m)",
      }));
}

TEST(Frame, CompactRowWithNewsKeywordsAndHeadlineLeftOut) {
  // Compact mode has one line per slot, so the area is 3 + 3 + 1 = 7 lines and the headline has
  // nowhere to go. The keywords still show on the main line: "FDA,BUY,IPO" is 11 bytes and gets
  // one space of padding.
  AlertRow row = sample_row();
  row.has_breaking_news = true;
  row.breaking_news_keywords = {"FDA", "BUY", "IPO"};
  row.news_headline = "FDA approves";
  EXPECT_EQ(
      frame_lines({row}, settings(DisplayMode::Compact)),
      (std::vector<std::string>{
          R"(\e[7A\r\e[K)",
          kBoxTop,
          kColumnHeader,
          R"(\r\e[K\e[36m│\e[0m \e[2m(14:30:05)\e[0m  \e[92mH\e[0m \e[92mAAPL  \e[0m    $5.00   +0.00%   1.2M(  3.2x)  US  15.2M (3%) 01/07 \e[92mA\e[0m \e[2m14:30:00\e[0m FDA,BUY,IPO \e[36m│\e[0m)",
          kEmptySlot,
          kEmptySlot,
          R"(\r\e[K\e[36m└────────────────────────────────\e[2m 09:05:03 - 1 alerts (compact) - q \e[36m─────────────────────────────────┘\e[0m)",
      }));
}

TEST(Frame, ZeroDisplayLinesDrawsOnlyTheFrameButCountsRows) {
  // Without slots there remain the blank line, top border, titles and footer, 4 lines. The footer
  // counts the alerts held, not those drawn.
  EXPECT_EQ(
      frame_lines({sample_row()}, settings(DisplayMode::Standard, 0)),
      (std::vector<std::string>{
          R"(\e[4A\r\e[K)",
          kBoxTop,
          kColumnHeader,
          R"(\r\e[K\e[36m└────────────────────────────────\e[2m 09:05:03 - 1 alerts (standard) - q \e[36m────────────────────────────────┘\e[0m)",
      }));
}

TEST(Frame, FooterIsCentredOverTheWholeBuffer) {
  // The text is centred in the 100 cells between the corners, and an odd cell goes to the right.
  // With 100 alerts the standard text takes 38 cells, leaving 31 and 31; the compact one takes 37,
  // leaving 31 and 32.
  for (
      auto [mode, footer] : {
          std::pair{
              DisplayMode::Standard,
              R"(\r\e[K\e[36m└───────────────────────────────\e[2m 09:05:03 - 100 alerts (standard) - q \e[36m───────────────────────────────┘\e[0m)"},
          std::pair{
              DisplayMode::Compact,
              R"(\r\e[K\e[36m└───────────────────────────────\e[2m 09:05:03 - 100 alerts (compact) - q \e[36m────────────────────────────────┘\e[0m)"},
      }) {
    std::vector<AlertRow> rows(100, sample_row());
    const auto lines = frame_lines(rows, settings(mode));
    EXPECT_EQ(lines.back(), footer);
    EXPECT_EQ(lines.size(), mode == DisplayMode::Compact ? 7u : 10u) << "only three are drawn";
  }
}

TEST(Frame, LongSymbolPushesTheRestOfItsLine) {
  // The symbol cell is padded to 6 cells but not cut. Eight characters push everything after them,
  // the border included, two cells to the right.
  const auto lines = frame_lines({sample_row("ABCDEFGH")}, settings(DisplayMode::Compact));
  EXPECT_EQ(
      lines[3],
      R"(\r\e[K\e[36m│\e[0m \e[2m(14:30:05)\e[0m  \e[92mH\e[0m \e[92mABCDEFGH\e[0m    $5.00   +0.00%   1.2M(  3.2x)  US  15.2M (3%) 01/07 \e[92mA\e[0m \e[2m14:30:00\e[0m             \e[36m│\e[0m)");
}

// One cell of the main line, checked through a piece of the line around it.
struct CellCase {
  const char* name;
  // A plain function pointer, so the lambdas in the tables cannot capture anything. Each gets its
  // own fresh copy of the sample row.
  void (*change)(AlertRow&);
  // Part of the line in `MainLineCells`, but the complete text between prefix and suffix in
  // `SecondLine`.
  const char* expected;
};

TEST(Frame, MainLineCells) {
  // The ratio has six cells including the "x". 999.94 is written as "999.9x" and just fits; from
  // 999.95 on, one decimal would round to 1000.0 and widen the cell, so " >999x" stands there
  // instead, for infinity too. 0.25 is exact in binary, a true half, and goes to the even digit,
  // "0.2".
  const CellCase cases[] = {
      {"ratio just below the cap", [](AlertRow& r) { r.volume_ratio = 999.94; },
       "   1.2M(999.9x) "},
      {"ratio at the cap", [](AlertRow& r) { r.volume_ratio = 999.95; }, "   1.2M( >999x) "},
      {"ratio infinite",
       [](AlertRow& r) { r.volume_ratio = std::numeric_limits<double>::infinity(); },
       "   1.2M( >999x) "},
      {"ratio rounds half to even", [](AlertRow& r) { r.volume_ratio = 0.25; }, "(  0.2x)"},
      {"negative move", [](AlertRow& r) { r.move_percent = -1.5; }, "    $5.00   -1.50% "},
      {"positive move", [](AlertRow& r) { r.move_percent = 12.345; }, "  +12.35% "},
      {"large price widens", [](AlertRow& r) { r.price = 123456.789; }, " $123456.79   +0.00%"},
      {"absent country and float",
       [](AlertRow& r) {
         // Missing values get dashes of the same cell width, so the columns after them stay in
         // place.
         r.country.reset();
         r.float_display.reset();
       },
       "x) ---          -- 01/07 "},
      {"absent split date and bar time",
       [](AlertRow& r) {
         // The two gaps look different: a missing split date leaves blanks, a missing bar time
         // eight dashes.
         r.reverse_split_date.reset();
         r.bar_timestamp.reset();
       },
       " 15.2M (3%)       \\e[92mA\\e[0m \\e[2m--------\\e[0m "},
      {"times in their own offset",
       [](AlertRow& r) {
         // Times are shown in the offset they carry: 14:30:05 UTC with two hours reads 16:30:05.
         // The next case checks the bar time, where 23:59:59 less one hour is 22:59:59.
         r.timestamp = at(14, 30, 5, 2 * 3600);
         r.bar_timestamp = at(23, 59, 59, -3600);
       },
       "(16:30:05)"},
      {"bar time in its own offset", [](AlertRow& r) { r.bar_timestamp = at(23, 59, 59, -3600); },
       "\\e[2m22:59:59\\e[0m"},
      {"type and tier colours",
       [](AlertRow& r) {
         // Colour follows the kind while the letter comes from `alert_type_code`, so both are set.
         // The tier colours the symbol as well, which is why AAPL turns dim at tier C.
         r.alert_type = AlertType::VolumeAcceleration;
         r.alert_type_code = U'V';
         r.tier = QualityTier::C;
         r.tier_display = "C";
       },
       "\\e[94mV\\e[0m \\e[2mAAPL  \\e[0m"},
      {"keywords within 12 bytes",
       [](AlertRow& r) {
         r.has_breaking_news = true;
         r.breaking_news_keywords = {"ABC", "DEF", "GHI"};
       },
       " ABC,DEF,GHI \\e[36m│"},
      {"keywords over 12 bytes are cut",
       [](AlertRow& r) {
         // "acquisition,merger" has 18 bytes; 9 characters and the ellipsis fill the 12 cells.
         r.has_breaking_news = true;
         r.breaking_news_keywords = {"acquisition", "merger"};
       },
       " acquisiti...\\e[36m│"},
      {"keywords without the news flag", [](AlertRow& r) { r.breaking_news_keywords = {"FDA"}; },
       "\\e[2m14:30:00\\e[0m             \\e[36m│"},
      {"news flag without keywords", [](AlertRow& r) { r.has_breaking_news = true; },
       "\\e[2m14:30:00\\e[0m             \\e[36m│"},
      {"multi-byte keywords of 12 bytes are whole",
       [](AlertRow& r) {
         // Five two-byte letters, a comma and "a" make 12 bytes, which is still whole. Padding
         // goes by cells, so five spaces follow the 7 characters.
         r.has_breaking_news = true;
         r.breaking_news_keywords = {"ééééé", "a"};  // 7 characters, 12 bytes
       },
       " ééééé,a     \\e[36m│"},
      {"multi-byte keywords over 12 bytes are cut although short",
       [](AlertRow& r) {
         // The decision to cut goes by bytes but the cut itself by cells. At 13 bytes the ellipsis
         // is added, yet all 7 characters fit in the 9 cells before it, so none is lost.
         r.has_breaking_news = true;
         r.breaking_news_keywords = {"ééééé", "ü"};  // 7 characters, 13 bytes
       },
       " ééééé,ü...  \\e[36m│"},
      {"control characters in a feed text are replaced", [](AlertRow& r) { r.symbol = "A\x1b[2J"; },
       "\\e[92mA\uFFFD[2J \\e[0m"},
  };
  for (const auto& c : cases) {
    AlertRow row = sample_row();
    c.change(row);
    EXPECT_THAT(frame_lines({row}, settings(DisplayMode::Compact))[3], HasSubstr(c.expected))
        << c.name;
  }
}

TEST(Frame, SecondLine) {
  // Compared for equality and not as a part of the line, so padding counts too. After one space
  // and 14 cells of indent there are 85 cells for the text, 100 in all.
  const std::string prefix = R"(\r\e[K\e[36m│\e[0m )";
  const std::string suffix = R"(\e[0m\e[36m│\e[0m)";
  const CellCase cases[] = {
      {"news without headline or score", [](AlertRow& r) { r.has_breaking_news = true; },
       R"(              \e[93m>> Breaking news available                                                           )"},
      {"score exactly 0.7 is green",
       [](AlertRow& r) {
         r.has_breaking_news = true;
         r.news_headline = "Up";
         // As a double, 0.7F is about 0.69999999, less than 0.7. The bound is met only if the
         // comparison is made in float; comparing with a double 0.7 would leave this headline
         // yellow.
         r.news_sentiment = 0.7F;
       },
       R"(              \e[92m>> Up                                                                                )"},
      {"score exactly -0.7 is red",
       [](AlertRow& r) {
         r.has_breaking_news = true;
         r.news_headline = "Down";
         // The same holds on the negative side: -0.7F widened to double lies just above -0.7 and
         // would miss the bound.
         r.news_sentiment = -0.7F;
       },
       R"(              \e[91m>> Down                                                                              )"},
      {"score 0.69 is yellow",
       [](AlertRow& r) {
         r.has_breaking_news = true;
         r.news_headline = "Flat";
         r.news_sentiment = 0.69F;
       },
       R"(              \e[93m>> Flat                                                                              )"},
      {"headline of 83 characters is cut to 79 and an ellipsis",
       [](AlertRow& r) {
         r.has_breaking_news = true;
         // Of the 85 cells ">> " takes 3, leaving 82 for the headline: 79 characters and the
         // ellipsis.
         r.news_headline = std::string(83, 'h');
       },
       R"(              \e[93m>> hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh...)"},
      {"company of 31 characters is cut to 27 and an ellipsis",
       [](AlertRow& r) { r.company_name = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcde"; },
       R"(\e[2m              ABCDEFGHIJKLMNOPQRSTUVWXYZa... | Technology/Consumer Electronics | feed-1            )"},
      {"company of 30 characters is whole",
       [](AlertRow& r) { r.company_name = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcd"; },
       R"(\e[2m              ABCDEFGHIJKLMNOPQRSTUVWXYZabcd | Technology/Consumer Electronics | feed-1            )"},
      {"industry only, no company or source",
       [](AlertRow& r) {
         // The parts are company, then sector and industry, then source. A missing part becomes
         // "--", but when only one of sector and industry is there it stands alone without the
         // slash.
         r.company_name.reset();
         r.sector.reset();
         r.data_source.reset();
       },
       R"(\e[2m              -- | Consumer Electronics | --                                                       )"},
      {"sector only", [](AlertRow& r) { r.industry.reset(); },
       R"(\e[2m              Apple Inc. | Technology | feed-1                                                     )"},
      {"neither sector nor industry",
       [](AlertRow& r) {
         r.sector.reset();
         r.industry.reset();
       },
       R"(\e[2m              Apple Inc. | -- | feed-1                                                             )"},
      {"info over 85 characters is cut to 82 and an ellipsis",
       [](AlertRow& r) {
         // "Apple Inc. | " is 13 cells, the sector 40 and the slash 1. That makes 54 of the 82
         // kept, so 28 letters of the industry remain before the ellipsis, and the source is cut
         // off entirely.
         r.sector = std::string(40, 's');
         r.industry = std::string(40, 'i');
       },
       R"(\e[2m              Apple Inc. | ssssssssssssssssssssssssssssssssssssssss/iiiiiiiiiiiiiiiiiiiiiiiiiiii...)"},
  };
  for (const auto& c : cases) {
    AlertRow row = sample_row();
    c.change(row);
    EXPECT_EQ(frame_lines({row})[4], prefix + c.expected + suffix) << c.name;
  }
}

TEST(Header, ListsLegendsThenReservesTheArea) {
  // The header ends with as many line feeds as the area has lines. The first frame starts by
  // moving up that far, and would otherwise draw over the header text.
  EXPECT_EQ(readable(build_header(10)),
            R"(\e[1mKestrune\e[0m
\e[2mMonitoring: quorvel.alerts.evaluated\e[0m

\e[2mAlert Types:\e[0m
  \e[92mH\e[0m HOD Break  \e[91mL\e[0m LOD Break  \e[94mV\e[0m Vol Accel  \e[95mT\e[0m Top Rev  \e[36mB\e[0m Bot Rev  \e[93mS\e[0m Squeeze  \e[93mM\e[0m μSqueeze

\e[2mQuality Tiers:\e[0m
  \e[92mA\e[0m High  \e[93mB\e[0m Medium  \e[2mC\e[0m Low

\e[2mColumns:\e[0m
  RS = Reverse Split Date (if recent)
  NEWS = Breaking News Keywords











)");
}

TEST(ClearArea, BlanksEveryLineAndReturnsToTheTop) {
  // Goes up, blanks each line, then goes up by the same number again, because blanking leaves the
  // cursor below the area. The final carriage return puts it in the first column.
  EXPECT_EQ(readable(build_clear_area(4)), R"(\e[4A\r\e[K
\e[K
\e[K
\e[K
\e[4A\r)");
}

// A display fitted to a terminal of `size`, holding `rows` (first = newest).
AlertDisplay fitted(const std::vector<AlertRow>& rows, DisplaySettings s, TerminalSize size,
                    SourceState state = SourceState::Live) {
  AlertDisplay display(s);
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) display.add_alert(*it);
  display.set_terminal_size(size);
  display.set_source_state(state);
  return display;
}

std::vector<std::string> fitted_lines(const std::vector<AlertRow>& rows, DisplaySettings s,
                                      TerminalSize size, SourceState state = SourceState::Live) {
  return lines_of(readable(build_frame(fitted(rows, s, size, state), at(9, 5, 3))));
}

AlertRow news_row() {
  AlertRow row = sample_row("NEWS");
  row.has_breaking_news = true;
  row.breaking_news_keywords = {"FDA"};
  // Together with the indent this is more than the 78 cells inside an 80-column box, but fits in
  // the full one.
  row.news_headline =
      "A headline far longer than the inner width of an eighty column box, so it is cut";
  return row;
}

TEST(FittedFrame, EightyColumnsDropRsBartimeCountryAndFloat) {
  // Columns are dropped whole; price, move and volume keep their full-box widths. The headline has
  // what the 78 inner cells leave: 1 + 14 + 3 for space, indent and ">> ", 57 characters and the
  // ellipsis. That ellipsis comes after the reset and so has no colour.
  const auto display = fitted({news_row(), sample_row()}, settings(), {80, 24});
  EXPECT_EQ(display.area_height(), 10u);
  EXPECT_EQ(
      lines_of(readable(build_frame(display, at(9, 5, 3)))),
      (std::vector<std::string>{
          R"(\e[10A\r\e[K)",
          R"(\r\e[K\e[36m┌─ ALERTS ─────────────────────────────────────────────────────────────────────┐\e[0m)",
          R"(\r\e[K\e[36m│\e[0m \e[2m(ALRT)      T SYMBOL    PRICE    MOVE%         VOLUME T NEWS        \e[0m         \e[36m│\e[0m)",
          R"(\r\e[K\e[36m│\e[0m \e[2m(14:30:05)\e[0m  \e[92mH\e[0m \e[92mNEWS  \e[0m    $5.00   +0.00%   1.2M(  3.2x) \e[92mA\e[0m FDA                  \e[36m│\e[0m)",
          R"(\r\e[K\e[36m│\e[0m               \e[93m>> A headline far longer than the inner width of an eighty c\e[0m...\e[36m│\e[0m)",
          R"(\r\e[K\e[36m│\e[0m \e[2m(14:30:05)\e[0m  \e[92mH\e[0m \e[92mAAPL  \e[0m    $5.00   +0.00%   1.2M(  3.2x) \e[92mA\e[0m                      \e[36m│\e[0m)",
          R"(\r\e[K\e[36m│\e[0m \e[2m              Apple Inc. | Technology/Consumer Electronics | feed-1\e[0m          \e[36m│\e[0m)",
          R"(\r\e[K\e[36m│                                                                              │\e[0m)",
          R"(\r\e[K\e[36m│                                                                              │\e[0m)",
          R"(\r\e[K\e[36m└─────────────────────\e[2m 09:05:03 - 2 alerts (standard) - q \e[36m─────────────────────┘\e[0m)",
      }));
}

TEST(FittedFrame, SixtyColumnsKeepVolumeOnly) {
  // Eight rows are just enough: 7 lines of area and one for the cursor. NEWS is gone as well, but
  // the footer still has room for clock, mode and state: 48 cells of text in 58 leave 5 on each
  // side.
  EXPECT_EQ(
      fitted_lines({sample_row()}, settings(DisplayMode::Compact), {60, 8},
                   SourceState::Connecting),
      (std::vector<std::string>{
          R"(\e[7A\r\e[K)",
          R"(\r\e[K\e[36m┌─ ALERTS ─────────────────────────────────────────────────┐\e[0m)",
          R"(\r\e[K\e[36m│\e[0m \e[2m(ALRT)      T SYMBOL    PRICE    MOVE%         VOLUME T\e[0m  \e[36m│\e[0m)",
          R"(\r\e[K\e[36m│\e[0m \e[2m(14:30:05)\e[0m  \e[92mH\e[0m \e[92mAAPL  \e[0m    $5.00   +0.00%   1.2M(  3.2x) \e[92mA\e[0m  \e[36m│\e[0m)",
          R"(\r\e[K\e[36m│                                                          │\e[0m)",
          R"(\r\e[K\e[36m│                                                          │\e[0m)",
          R"(\r\e[K\e[36m└─────\e[2m 09:05:03 - 1 alerts (compact) - \e[0m\e[93mconnecting\e[0m\e[2m - q \e[36m─────┘\e[0m)",
      }));
}

TEST(FittedFrame, FortyColumnsKeepTimeKindSymbolPriceMoveAndTier) {
  // Besides losing the volume, the price and move cells get narrower. The footer gives up the
  // clock and the mode but keeps the count, the state and the key.
  EXPECT_EQ(
      fitted_lines({sample_row()}, settings(DisplayMode::Compact), {40, 8},
                   SourceState::Disconnected),
      (std::vector<std::string>{
          R"(\e[7A\r\e[K)",
          R"(\r\e[K\e[36m┌─ ALERTS ─────────────────────────────┐\e[0m)",
          R"(\r\e[K\e[36m│\e[0m \e[2m(ALRT)      T SYMBOL  PRICE   MOVE% T\e[0m\e[36m│\e[0m)",
          R"(\r\e[K\e[36m│\e[0m \e[2m(14:30:05)\e[0m  \e[92mH\e[0m \e[92mAAPL  \e[0m  $5.00  +0.00% \e[92mA\e[0m\e[36m│\e[0m)",
          R"(\r\e[K\e[36m│                                      │\e[0m)",
          R"(\r\e[K\e[36m│                                      │\e[0m)",
          R"(\r\e[K\e[36m└────\e[2m 1 alerts - \e[0m\e[91mdisconnected\e[0m\e[2m - q \e[36m─────┘\e[0m)",
      }));
}

TEST(FittedFrame, FullBoxCutsAnOverlongLineAtTheLastWholeColumn) {
  AlertRow wide = sample_row("ABCDEFGH");
  wide.company_name = "株式会社テスト";  // wide characters: two cells each
  // One slot in standard mode: 3 lines above it, 2 for the row and the footer make 6.
  const auto lines = fitted_lines({wide}, settings(DisplayMode::Standard, 1), {103, 30});
  ASSERT_EQ(lines.size(), 6u);
  // Only the border character is lost. Its colour code and the reset stay, since codes take no
  // cells and the reset must not be cut off.
  EXPECT_EQ(
      lines[3],
      R"(\r\e[K\e[36m│\e[0m \e[2m(14:30:05)\e[0m  \e[92mH\e[0m \e[92mABCDEFGH\e[0m    $5.00   +0.00%   1.2M(  3.2x)  US  15.2M (3%) 01/07 \e[92mA\e[0m \e[2m14:30:00\e[0m             \e[36m\e[0m)")
      << "104 cells cut to 103: the border goes";
  // 7 wide characters take 14 cells, and the line is padded by cells: its border stays.
  EXPECT_EQ(
      lines[4],
      R"(\r\e[K\e[36m│\e[0m \e[2m              株式会社テスト | Technology/Consumer Electronics | feed-1                            \e[0m\e[36m│\e[0m)");
  EXPECT_EQ(lines[2], kColumnHeader) << "lines that fit are the full box's";
}

TEST(FittedFrame, HeightLimitsTheSlotsButNotTheCount) {
  struct Case {
    TerminalSize size;
    DisplayMode mode;
    std::uint64_t slots;
  };
  // The slots are the rows less 4 fixed lines and the cursor line, divided by the lines per slot
  // and held to the three in the settings. 15 rows give 10 / 2 = 5, held to 3; 10 rows give 5 / 2
  // = 2.
  const Case cases[] = {
      {{120, 15}, DisplayMode::Standard, 3},  // 10 lines and the cursor line: all three slots
      {{120, 10}, DisplayMode::Standard, 2},
      {{120, 7}, DisplayMode::Standard, 1},
      {{120, 6}, DisplayMode::Compact, 1},
  };
  std::vector<AlertRow> rows(5, sample_row());
  for (const auto& c : cases) {
    const auto display = fitted(rows, settings(c.mode), c.size);
    const auto label = ::testing::Message() << c.size.columns << "x" << c.size.rows;
    EXPECT_EQ(display.slots(), c.slots) << label;
    const std::size_t k = c.mode == DisplayMode::Standard ? 2 : 1;
    EXPECT_EQ(display.area_height(), c.slots * k + 4) << label;
    const auto lines = lines_of(readable(build_frame(display, at(9, 5, 3))));
    EXPECT_EQ(lines.size(), c.slots * k + 4) << label;
    // One row must stay free for the cursor. The last line ends in a line feed, which would scroll
    // a completely filled screen.
    EXPECT_LE(lines.size() + 1, c.size.rows) << label;
    EXPECT_THAT(lines.back(), HasSubstr(" 5 alerts ")) << label;
  }
}

TEST(FittedFrame, TooSmallForTheAreaShowsOneLine) {
  // Each case misses one limit: a column short of 40, standard mode with 6 rows where 4 + 2 + 1 =
  // 7 are needed, and compact mode with 5 where 6 are.
  const std::pair<TerminalSize, DisplayMode> cases[] = {
      {{39, 40}, DisplayMode::Compact},
      {{80, 6}, DisplayMode::Standard},
      {{80, 5}, DisplayMode::Compact},
  };
  for (const auto& [size, mode] : cases) {
    const auto display = fitted({sample_row()}, settings(mode), size);
    EXPECT_EQ(display.area_height(), 1u);
    // The full message is 45 cells long. Cut to 39 columns it ends in the space after "and", which
    // is kept.
    const std::string expected =
        size.columns < 45 ? "Kestrune needs at least 40 columns and "  // cut at 39 columns
                          : "Kestrune needs at least 40 columns and 7 rows";
    EXPECT_EQ(readable(build_frame(display, at(9, 5, 3))), "\\e[1A\\r\\e[K" + expected + "\n")
        << size.columns << "x" << size.rows;
  }
}

TEST(FittedFrame, NoLineIsWiderThanTheTerminal) {
  // A long symbol, a price wider than its cell and double-width characters all push their line to
  // the right. The sweep takes them through widths too small for a box, widths that drop columns,
  // and those with room for the full box.
  AlertRow odd = news_row();
  odd.symbol = "VERYLONGSYMBOL";
  odd.price = 1234567.891;
  std::vector<AlertRow> rows = {odd, sample_row(), sample_row("株式")};
  for (std::size_t columns = 30; columns <= 140; ++columns) {
    for (auto mode : {DisplayMode::Compact, DisplayMode::Standard}) {
      for (auto state : {SourceState::Live, SourceState::Disconnected}) {
        auto display = fitted(rows, settings(mode), {columns, 30}, state);
        // Makes the footer as long as possible, so that it too has to shorten as the width
        // shrinks.
        display.set_view_parts({"paused", "filter: symbol ABC"});
        const std::string frame = build_frame(display, at(9, 5, 3));
        for (const auto& line : lines_of(frame)) {
          EXPECT_LE(visible_cells(line), columns) << columns << ": " << readable(line);
          // Only the top border has this corner. Below 40 columns there is no box, and from 102 on
          // it grows no further, so the exact width is asked for only in between.
          if (columns >= 40 && columns < 102 && line.find("┐") != std::string::npos) {
            EXPECT_EQ(visible_cells(line), columns) << "the box spans the width";
          }
        }
        EXPECT_LE(visible_cells(lines_of(build_header(display)).front()), columns);
      }
    }
  }
}

TEST(FittedFrame, WideCharactersAndCombiningMarksMoveNoBorder) {
  AlertRow star = sample_row("⭐A");
  star.company_name =
      "Star ⭐ Holdings ✅ ⚡ 🟢 🫠 🈁 and a name of more than thirty cells";
  star.sector = "Te\u0301\u0302\u0303\u0304ch";  // a stack of combining marks
  AlertRow news = sample_row("Z\u0301\u0308Z");
  news.has_breaking_news = true;
  // Three stars, a comma and the tick are 9 + 1 + 3 = 13 bytes but 6 + 1 + 2 = 9 cells, so the
  // ellipsis fills the 12 cells exactly and nothing is lost.
  news.breaking_news_keywords = {"⭐⭐⭐", "✅"};  // 13 bytes: cut to 9 cells
  std::string headline;
  for (int i = 0; i < 50; ++i) headline += "✅";
  news.news_headline = headline;  // 100 cells: cut to 78 and "..."
  AlertRow cjk = sample_row("株式");
  cjk.country = "日";
  cjk.float_display = "🟢🟢🟢🟢🟢";
  const std::vector<AlertRow> rows = {star, news, cjk};
  for (const std::size_t columns : {80, 102}) {
    for (auto mode : {DisplayMode::Compact, DisplayMode::Standard}) {
      const auto lines = fitted_lines(rows, settings(mode), {columns, 30});
      const std::size_t k = mode == DisplayMode::Compact ? 1 : 2;
      // Blank line, top border and titles, then three slots of k lines, then the footer.
      ASSERT_EQ(lines.size(), 3 + 3 * k + 1);
      for (const auto& line :
           lines_of(build_frame(fitted(rows, settings(mode), {columns, 30}), at(9, 5, 3)))) {
        if (line.find("\x1b[K\x1b[36m") == std::string::npos) continue;  // the blank line
        EXPECT_EQ(visible_cells(line), columns) << columns << ": " << readable(line);
        // The width alone would not show a border that was cut off and replaced by padding, so the
        // end of each line is checked too.
        EXPECT_TRUE(line.ends_with("│\x1b[0m") || line.ends_with("┐\x1b[0m") ||
                    line.ends_with("┘\x1b[0m"))
            << columns << ": " << readable(line);
      }
    }
  }
  const auto full = fitted_lines({news}, settings(DisplayMode::Standard, 1), {102, 30});
  EXPECT_THAT(full[3], HasSubstr(R"(\e[2m14:30:00\e[0m ⭐⭐⭐,✅...\e[36m│\e[0m)"));
  // The 79 cells before the ellipsis hold 39 ticks of two cells; a fortieth would need 80. The odd
  // cell becomes a space after the ellipsis. Each tick is three bytes, hence 39 * 3.
  EXPECT_EQ(full[4], R"(\r\e[K\e[36m│\e[0m               \e[93m>> )" + headline.substr(0, 39 * 3) +
                         R"(... \e[0m\e[36m│\e[0m)");
}

// The footer line of an empty standard display at `columns` in `state` with `views`.
std::string footer(std::size_t columns, SourceState state, std::vector<std::string> views = {}) {
  auto display = fitted({}, settings(), {columns, 30}, state);
  display.set_view_parts(std::move(views));
  return lines_of(readable(build_frame(display, at(9, 5, 3)))).back();
}

TEST(Footer, StateWordAndViewPartsDropFromTheLastBack) {
  EXPECT_EQ(footer(102, SourceState::Live),
            lines_of(readable(build_frame(fitted({}, settings(), {102, 30}), at(9, 5, 3)))).back());
  // The terminal is wider than the box, which stays at 102 cells.
  EXPECT_EQ(
      footer(110, SourceState::Live),
      R"(\r\e[K\e[36m└────────────────────────────────\e[2m 09:05:03 - 0 alerts (standard) - q \e[36m────────────────────────────────┘\e[0m)")
      << "live with no view part: the footer of the full box";
  EXPECT_EQ(
      footer(110, SourceState::Connecting),
      R"(\r\e[K\e[36m└─────────────────────────\e[2m 09:05:03 - 0 alerts (standard) - \e[0m\e[93mconnecting\e[0m\e[2m - q \e[36m──────────────────────────┘\e[0m)");
  // The view parts come before the state, in the order given. The text has 73 cells and leaves 27,
  // split into 13 and 14.
  EXPECT_EQ(
      footer(110, SourceState::Disconnected, {"paused", "sort: move"}),
      R"(\r\e[K\e[36m└─────────────\e[2m 09:05:03 - 0 alerts (standard) - paused - sort: move - \e[0m\e[91mdisconnected\e[0m\e[2m - q \e[36m──────────────┘\e[0m)");

  // What is left of the footer text, read without escapes, as the box narrows.
  const std::pair<std::size_t, std::string> cases[] = {
      {75, " 09:05:03 - 0 alerts (standard) - paused - sort: move - disconnected - q "},
      {74, " 09:05:03 - 0 alerts (standard) - paused - disconnected - q "},
      {62, " 09:05:03 - 0 alerts (standard) - paused - disconnected - q "},
      {61, " 09:05:03 - 0 alerts (standard) - disconnected - q "},
      {53, " 09:05:03 - 0 alerts (standard) - disconnected - q "},
      {52, " 09:05:03 - 0 alerts - disconnected - q "},
      {42, " 09:05:03 - 0 alerts - disconnected - q "},
      {41, " 0 alerts - disconnected - q "},
  };
  // Each pair of widths brackets one step. The whole text is 73 cells, and with the corners needs
  // 75 columns; at 74 the last view part goes, at 61 the other, at 52 the mode and at 41 the
  // clock. Count, state and key remain at each width.
  for (const auto& [columns, text] : cases) {
    std::string line =
        without_colour(footer(columns, SourceState::Disconnected, {"paused", "sort: move"}));
    std::string plain;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line.compare(i, 2, "\\e") == 0) {
        // Skips to the end of a colour code. The erase code ends in K, so from there the search
        // runs on through the border colour right behind it; no printed character lies between the
        // two.
        i = line.find('m', i);
      } else if (line.compare(i, 2, "\\r") == 0) {
        ++i;
      } else {
        plain.push_back(line[i]);
      }
    }
    EXPECT_NE(plain.find(text), std::string::npos) << columns << ": " << plain;
    EXPECT_EQ(visible_cells(plain), columns);
  }
}

TEST(NoColour, SameCharactersWithoutColourCodes) {
  DisplaySettings coloured = settings();
  DisplaySettings plain = settings();
  plain.colour = false;
  std::vector<AlertRow> rows = {news_row(), sample_row("LOW", QualityTier::C)};
  for (TerminalSize size : {TerminalSize{132, 40}, TerminalSize{80, 24}}) {
    const auto with = fitted(rows, coloured, size, SourceState::Connecting);
    const auto without = fitted(rows, plain, size, SourceState::Connecting);
    // Built before the loop, where `at` is a position in the text and hides the function that
    // makes times.
    const std::string frame = build_frame(without, at(9, 5, 3)) + build_header(without);
    // Every SGR sequence left is bold (1), dim (2) or reset (0).
    for (std::size_t at = frame.find("\x1b["); at != std::string::npos;
         at = frame.find("\x1b[", at + 1)) {
      const std::size_t end = frame.find_first_not_of("0123456789;", at + 2);
      // Only sequences ending in "m" set colours or weight. Cursor moves and erase codes end in
      // other letters and are passed over.
      if (frame[end] != 'm') continue;
      const std::string params = frame.substr(at + 2, end - at - 2);
      EXPECT_TRUE(params == "0" || params == "1" || params == "2") << params;
    }
    EXPECT_THAT(frame, HasSubstr("\x1b[2m(14:30:05)\x1b[0m")) << "dim stays";
    // Leaving colour out must not change widths, cuts or resets, so the plain output has to equal
    // the coloured one with its colour codes taken out.
    EXPECT_EQ(frame, without_colour(build_frame(with, at(9, 5, 3)) + build_header(with)))
        << "only colour codes differ";
    // Shows that the coloured frame really has colour, as the comparison above would also hold if
    // neither had any.
    EXPECT_NE(build_frame(with, at(9, 5, 3)).find("\x1b[36m"), std::string::npos);
  }
  // The first 36 characters of the readable form, in which an escape counts as two, reach up to
  // the end of "Monitoring: ".
  EXPECT_EQ(readable(build_header(1, 0, false)).substr(0, 36),
            "\\e[1mKestrune\\e[0m\n\\e[2mMonitoring: ")
      << "bold and dim stay in the header";
}

TEST(Redraw, ClearsTheScreenThenHeaderAndAreaFromTheTop) {
  const auto display = fitted({sample_row()}, settings(DisplayMode::Compact), {50, 30});
  const std::string redraw = build_redraw(display, at(9, 5, 3));
  const std::string header = build_header(display);
  std::string raw_header;  // the terminal is raw: every line feed after a carriage return
  // Only the header needs this. The lines of a frame begin with their own carriage return, so the
  // frame is appended unchanged below.
  for (const char c : header) raw_header += c == '\n' ? std::string("\r\n") : std::string(1, c);
  // Home and clear come first, then the header with its reserved lines, then the frame, which
  // moves up over those lines and fills them.
  EXPECT_EQ(redraw, "\x1b[H\x1b[2J" + raw_header + build_frame(display, at(9, 5, 3)));
  EXPECT_THAT(redraw, HasSubstr("\x1b[1mKestrune\x1b[0m\r\n\x1b[2mMonitoring: "));
  EXPECT_THAT(readable(header), HasSubstr("\n  RS = Reverse Split Date (if recent)\n"));
  EXPECT_THAT(
      readable(header),
      HasSubstr(
          R"(  \e[92mH\e[0m HOD Break  \e[91mL\e[0m LOD Break  \e[94mV\e[0m Vol Accel  \e[95mT\e[0m Top Rev\e[36m\e[0m\e[93m\e[0m\e[93m\e[0m
)")) << "legend cut at 50 columns, its later colours still switched off";
  EXPECT_EQ(header.substr(header.size() - 8), std::string(7, '\n') + "\n")
      << "the area of 7 lines reserved after the last header line";
}

}  // namespace
}  // namespace kestrune
