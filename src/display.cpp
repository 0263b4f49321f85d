/*
 * Draws the alert list as a box of fixed height that is repainted in place. add_alert and
 * mark_breaking_news change the stored rows and call render, which has build_frame compose the
 * complete box as one string and then writes it to the descriptor. A frame moves the cursor up by
 * area_height and ends just below the footer, so print_header, whose trailing line feeds reserve
 * that area, must come before the first frame. Other output between two frames would shift the
 * picture.
 */
#include "display.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "model/utf8.hpp"
#include "terminal.hpp"
#include "text_cells.hpp"

namespace kestrune {
namespace {

using kestrune_core::AlertRow;
using kestrune_core::AlertType;
using kestrune_core::QualityTier;

constexpr std::string_view RESET = "\x1b[0m";
constexpr std::string_view BOLD = "\x1b[1m";
constexpr std::string_view DIM = "\x1b[2m";
constexpr std::string_view GREEN = "\x1b[92m";
constexpr std::string_view RED = "\x1b[91m";
constexpr std::string_view BLUE = "\x1b[94m";
constexpr std::string_view MAGENTA = "\x1b[95m";
constexpr std::string_view CYAN = "\x1b[36m";
constexpr std::string_view YELLOW = "\x1b[93m";

// The carriage return is needed because in raw mode a line feed alone may not return to the first
// column; the erase then removes what the previous frame left on the line.
constexpr std::string_view LINE_START = "\r\x1b[K";
constexpr std::string_view RULE = "─";
// Cells between the two borders. Only the empty slot and the footer use this constant; the other
// lines reach 100 through their own column widths, so a new width has to be carried into those as
// well.
constexpr std::size_t CONTENT_WIDTH = 100;

// There is no default label, so a compiler can warn when a new enumerator is left out; a value
// outside the enumeration falls through to RESET.
std::string_view type_colour(AlertType type) {
  switch (type) {
    case AlertType::HodBreak:
      return GREEN;
    case AlertType::LodBreak:
      return RED;
    case AlertType::VolumeAcceleration:
      return BLUE;
    case AlertType::TopReversal:
      return MAGENTA;
    case AlertType::BottomReversal:
      return CYAN;
    case AlertType::Squeeze:
    case AlertType::MicroSqueeze:
      return YELLOW;
  }
  return RESET;
}

std::string_view tier_colour(QualityTier tier) {
  switch (tier) {
    case QualityTier::A:
      return GREEN;
    case QualityTier::B:
      return YELLOW;
    case QualityTier::C:
      return DIM;
  }
  return RESET;
}

void append_repeated(std::string& out, std::string_view piece, std::size_t times) {
  for (std::size_t i = 0; i < times; ++i) out.append(piece);
}

// RESET clears every attribute, so coloured pieces cannot be nested: an inner piece would also end
// the colour of the outer one.
void append_coloured(std::string& out, std::string_view colour, std::string_view text) {
  out.append(colour);
  out.append(text);
  out.append(RESET);
}

std::string time_of_day(const kestrune_core::CivilTime& t) {
  return fmt::format("{:02}:{:02}:{:02}", t.hour, t.minute, t.second);
}

std::string volume_cell(const AlertRow& row) {
  // From 999.95 on, one decimal would round to "1000.0", six characters in a five-character field;
  // 999.94 still prints as "999.9". The cell is 6 + 1 + 5 + 2 = 14 wide, the width of the VOLUME
  // column.
  const std::string ratio =
      row.volume_ratio >= 999.95 ? std::string(">999") : fmt::format("{:.1f}", row.volume_ratio);
  return pad_left(feed_text(row.volume_display), 6) + "(" + pad_left(ratio, 5) + "x)";
}

std::string news_cell(const AlertRow& row) {
  if (!row.has_breaking_news || row.breaking_news_keywords.empty()) return std::string(12, ' ');
  std::string joined;
  for (const auto& keyword : row.breaking_news_keywords) {
    if (!joined.empty()) joined.push_back(',');
    joined.append(keyword);
  }
  // The limit is in bytes of the joined text, the cut in characters.
  std::string cell = feed_text(joined);
  // Nine characters and three dots fill the 12 cells: "FDA,APPROVAL,X" has 14 bytes and becomes
  // "FDA,APPRO...", while "FDA,EARNINGS" has exactly 12 and stays whole.
  if (joined.size() > 12) cell = std::string(first_scalars(cell, 9)) + "...";
  return pad_right(cell, 12);
}

// With a type code and a tier mark of one cell each, the columns and their gaps add up to 100
// cells. A changed width must be matched in append_column_header and balanced elsewhere, or the
// right border moves. Text from the row goes through feed_text before it is padded.
void append_main_line(std::string& out, const AlertRow& row) {
  out.append(LINE_START);
  append_coloured(out, CYAN, "│");
  out.push_back(' ');
  append_coloured(out, DIM, fmt::format("({})", time_of_day(row.timestamp.civil())));
  out.append("  ");
  append_coloured(out, type_colour(row.alert_type),
                  feed_text(kestrune_core::encode_utf8(row.alert_type_code)));
  out.push_back(' ');
  const std::string_view tier = tier_colour(row.tier);
  append_coloured(out, tier, pad_right(feed_text(row.symbol), 6));
  out.push_back(' ');
  out.append(pad_left(fmt::format("${:.2f}", row.price), 8));
  out.push_back(' ');
  out.append(pad_left(fmt::format("{:+.2f}%", row.move_percent), 8));
  out.push_back(' ');
  out.append(pad_left(volume_cell(row), 14));
  out.push_back(' ');
  out.append(pad_left(row.country ? feed_text(*row.country) : "---", 3));
  out.push_back(' ');
  out.append(pad_left(row.float_display ? feed_text(*row.float_display) : "--", 11));
  out.push_back(' ');
  if (row.reverse_split_date) {
    const auto date = row.reverse_split_date->civil();
    out.append(fmt::format("{:02}/{:02}", date.month, date.day));
  } else {
    // Blanks as wide as "MM/DD" keep the later columns in place.
    out.append(5, ' ');
  }
  out.push_back(' ');
  append_coloured(out, tier, feed_text(row.tier_display));
  out.push_back(' ');
  append_coloured(out, DIM,
                  row.bar_timestamp ? time_of_day(row.bar_timestamp->civil()) : "--------");
  out.push_back(' ');
  out.append(news_cell(row));
  append_coloured(out, CYAN, "│");
  out.push_back('\n');
}

// A missing score gets the same yellow as one strictly between the two thresholds.
std::string_view sentiment_colour(std::optional<float> sentiment) {
  // Compared as single-precision values, so a score of exactly 0.7 counts as 0.7.
  if (sentiment && *sentiment >= 0.7F) return GREEN;
  if (sentiment && *sentiment <= -0.7F) return RED;
  return YELLOW;
}

std::string company_info(const AlertRow& row) {
  const std::string company =
      row.company_name ? cut_with_ellipsis(feed_text(*row.company_name), 30, 27) : "--";
  std::string sector;
  if (row.sector && row.industry) {
    sector = feed_text(*row.sector) + "/" + feed_text(*row.industry);
  } else if (row.sector) {
    sector = feed_text(*row.sector);
  } else if (row.industry) {
    sector = feed_text(*row.industry);
  } else {
    sector = "--";
  }
  const std::string source = row.data_source ? feed_text(*row.data_source) : "--";
  // The company is shortened on its own first, so a long name cannot push the sector and source
  // out of the line; this second cut bounds the whole text to the 85 cells its caller pads to.
  return cut_with_ellipsis(company + " | " + sector + " | " + source, 85, 82);
}

void append_second_line(std::string& out, const AlertRow& row) {
  out.append(LINE_START);
  append_coloured(out, CYAN, "│");
  out.push_back(' ');
  // Both branches fill the same 100 cells after the border: 1 + 14 + 3 + 82 with a headline, 1 +
  // 14 + 85 with the company details. Breaking news replaces the company details rather than
  // joining them.
  if (row.has_breaking_news) {
    const std::string headline = cut_with_ellipsis(
        row.news_headline ? feed_text(*row.news_headline) : "Breaking news available", 82, 79);
    out.append(14, ' ');
    append_coloured(out, sentiment_colour(row.news_sentiment), ">> " + pad_right(headline, 82));
  } else {
    append_coloured(out, DIM, std::string(14, ' ') + pad_right(company_info(row), 85));
  }
  append_coloured(out, CYAN, "│");
  out.push_back('\n');
}

void append_empty_slot(std::string& out) {
  out.append(LINE_START);
  out.append(CYAN);
  out.append("│");
  out.append(CONTENT_WIDTH, ' ');
  out.append("│");
  out.append(RESET);
  out.push_back('\n');
}

void append_column_header(std::string& out) {
  out.append(LINE_START);
  append_coloured(out, CYAN, "│");
  out.push_back(' ');
  out.append(DIM);
  // The 14 characters here and the blank before them put SYMBOL at the cell where append_main_line
  // starts the symbol.
  out.append("(ALRT)      T ");
  out.append(pad_right("SYMBOL", 6) + " " + pad_left("PRICE", 8) + " " + pad_left("MOVE%", 8) +
             " " + pad_left("VOLUME", 14) + " " + pad_left("CTY", 3) + " " + pad_left("FLOAT", 11) +
             " " + pad_left("RS", 5) + " T " + pad_left("BARTIME", 8) + " " +
             pad_right("NEWS", 12));
  out.append(RESET);
  append_coloured(out, CYAN, "│");
  out.push_back('\n');
}

// The box top and the column header, the same in every frame: built once.
const std::string& fixed_lines() {
  static const std::string lines = [] {
    std::string out;
    out.append(LINE_START);
    out.append(CYAN);
    out.append("┌─ ALERTS ");
    // The text after the corner takes 9 cells, and 91 rules complete the 100.
    append_repeated(out, RULE, 91);
    out.append("┐");
    out.append(RESET);
    out.push_back('\n');
    append_column_header(out);
    return out;
  }();
  return lines;
}

void append_footer(std::string& out, const AlertDisplay& display,
                   const kestrune_core::LocalDateTime& now) {
  // The count is of the rows held, which may be more than the rows drawn.
  const std::string text =
      fmt::format(" {} - {} alerts ({}) - q ", time_of_day(now.civil()), display.rows().size(),
                  display.settings().display_mode == DisplayMode::Compact ? "compact" : "standard");
  const std::size_t length = scalar_count(text);
  // The comparison keeps the unsigned subtraction from wrapping when the text is too long. With 3
  // alerts in compact mode the text has 35 characters, so 65 rules remain: 32 on the left and 33
  // on the right.
  const std::size_t fill = length < CONTENT_WIDTH ? CONTENT_WIDTH - length : 0;
  const std::size_t left = fill / 2;
  out.append(LINE_START);
  out.append(CYAN);
  out.append("└");
  append_repeated(out, RULE, left);
  out.append(DIM);
  out.append(text);
  out.append(CYAN);
  append_repeated(out, RULE, fill - left);
  out.append("┘");
  out.append(RESET);
  out.push_back('\n');
}

// A smaller index ranks higher, and a tier equal to the minimum is admitted.
bool tier_admitted(QualityTier tier, QualityTier minimum) {
  return kestrune_core::enum_index(tier) <= kestrune_core::enum_index(minimum);
}

}  // namespace

AlertDisplay::AlertDisplay(DisplaySettings settings, int out_fd, Clock clock)
    : settings_(settings), out_fd_(out_fd), clock_(std::move(clock)) {}

std::size_t AlertDisplay::lines_per_alert() const {
  return settings_.display_mode == DisplayMode::Compact ? 1 : 2;
}

// The 4 counts the blank line, the box top, the column header and the footer of build_frame; ten
// alerts in standard mode take 10 * 2 + 4 = 24 lines. A line added to the frame must be added here
// too.
std::size_t AlertDisplay::area_height() const {
  return static_cast<std::size_t>(settings_.display_lines) * lines_per_alert() + 4;
}

void AlertDisplay::print_header() {
  // Text still buffered in stdout would otherwise appear after the header, since write_all goes
  // straight to the descriptor.
  std::fflush(stdout);
  write_all(out_fd_, build_header(area_height()));
}

void AlertDisplay::render() {
  write_all(out_fd_, build_frame(*this, clock_()));
}

// Leaves the cursor at the top of the area, so a later render would start too high unless the
// header is printed again.
void AlertDisplay::clear_area() {
  std::fflush(stdout);
  write_all(out_fd_, build_clear_area(area_height()));
}

// A row below the minimum tier is dropped before the bell, the list and the repaint. Admitted rows
// go in at the front, so the newest is drawn first and the oldest is discarded once max_alerts is
// exceeded.
void AlertDisplay::add_alert(kestrune_core::AlertRow row) {
  if (!tier_admitted(row.tier, settings_.min_tier)) return;
  if (settings_.audio_alerts && row.tier == QualityTier::A) write_all(out_fd_, "\a");
  rows_.push_front(std::move(row));
  while (rows_.size() > settings_.max_alerts) rows_.pop_back();
  render();
}

// Updates every stored row of the symbol, not just the newest, and repaints once at the end, or
// not at all without a match.
void AlertDisplay::mark_breaking_news(std::string_view symbol, std::string_view headline,
                                      const std::optional<std::string>& latest_news_ts,
                                      const std::vector<std::string>& keywords,
                                      std::optional<float> news_sentiment) {
  bool matched = false;
  for (auto& row : rows_) {
    if (row.symbol != symbol) continue;
    matched = true;
    row.has_breaking_news = true;
    row.news_headline = std::string(headline);
    row.latest_news_ts = latest_news_ts;
    row.breaking_news_keywords = keywords;
    // An absent score keeps the earlier one, whereas the headline, timestamp and keywords are
    // overwritten even when empty.
    if (news_sentiment) row.news_sentiment = news_sentiment;
  }
  if (matched) render();
}

std::string build_header(std::size_t area_height) {
  std::string out;
  append_coloured(out, BOLD, "Kestrune");
  out.append("\n");
  append_coloured(out, DIM, "Monitoring: quorvel.alerts.evaluated");
  out.append("\n\n");
  append_coloured(out, DIM, "Alert Types:");
  out.append("\n  ");
  append_coloured(out, GREEN, "H");
  out.append(" HOD Break  ");
  append_coloured(out, RED, "L");
  out.append(" LOD Break  ");
  append_coloured(out, BLUE, "V");
  out.append(" Vol Accel  ");
  append_coloured(out, MAGENTA, "T");
  out.append(" Top Rev  ");
  append_coloured(out, CYAN, "B");
  out.append(" Bot Rev  ");
  append_coloured(out, YELLOW, "S");
  out.append(" Squeeze  ");
  append_coloured(out, YELLOW, "M");
  out.append(" μSqueeze\n\n");
  append_coloured(out, DIM, "Quality Tiers:");
  out.append("\n  ");
  append_coloured(out, GREEN, "A");
  out.append(" High  ");
  append_coloured(out, YELLOW, "B");
  out.append(" Medium  ");
  append_coloured(out, DIM, "C");
  out.append(" Low\n\n");
  append_coloured(out, DIM, "Columns:");
  out.append("\n  RS = Reverse Split Date (if recent)\n  NEWS = Breaking News Keywords\n\n");
  // Scrolls the terminal far enough for the first frame's upward move to land below this header.
  out.append(area_height, '\n');
  return out;
}

std::string build_frame(const AlertDisplay& display, const kestrune_core::LocalDateTime& now) {
  const auto& settings = display.settings();
  const std::size_t height = display.area_height();
  const bool standard = settings.display_mode == DisplayMode::Standard;

  std::string out;
  // Only a guess at the size, capped at 64 * 200 = 12800 bytes so that a huge display_lines does
  // not claim memory in advance; the string still grows when needed.
  out.reserve(std::min<std::size_t>(height, 64) * 200);
  out.append(fmt::format("\x1b[{}A", height));
  out.append(LINE_START);
  out.push_back('\n');

  out.append(fixed_lines());

  std::uint64_t written = 0;
  for (const auto& row : display.rows()) {
    if (written == settings.display_lines) break;
    append_main_line(out, row);
    if (standard) append_second_line(out, row);
    ++written;
  }
  // Unused slots are drawn as empty lines, so each frame has the same height and overwrites the
  // whole previous one.
  for (std::uint64_t slot = written; slot < settings.display_lines; ++slot) {
    for (std::size_t line = 0; line < display.lines_per_alert(); ++line) append_empty_slot(out);
  }

  append_footer(out, display, now);
  return out;
}

std::string build_clear_area(std::size_t area_height) {
  const std::string up = fmt::format("\x1b[{}A\r", area_height);
  std::string out = up;
  // Erasing does not move the cursor, so after the initial carriage return each line feed stays in
  // the first column, even in raw mode.
  append_repeated(out, "\x1b[K\n", area_height);
  out.append(up);
  return out;
}

}  // namespace kestrune
