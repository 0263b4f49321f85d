#include "view/detail_page.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <utility>

#include "model/alert_conversion.hpp"
#include "model/alert_types.hpp"
#include "model/compact_number.hpp"
#include "view/feed_status.hpp"
#include "view/frame_builder.hpp"
#include "view/sgr.hpp"
#include "view/text_cells.hpp"

namespace kestrune {
namespace {

using kestrune_core::AlertRow;
using kestrune_core::LocalDateTime;
using kestrune_core::TradeRecommendation;

using namespace sgr;

constexpr std::size_t MIN_COLUMNS = 40;
constexpr std::size_t MIN_ROWS = 7;
constexpr std::size_t UNKNOWN_COLUMNS = 102;

// Indents: a field's label, its wrapped value, a list item's dash and its wrapped text.
constexpr std::size_t FIELD = 2;
constexpr std::size_t FIELD_WRAP = 4;
constexpr std::size_t ITEM = 4;
constexpr std::size_t ITEM_WRAP = 6;

// A piece of a line in one style (empty: plain). Its text is safe to draw (no control
// characters); the spans of a line are joined by one space.
struct Span {
  std::string text;
  std::string_view style;
};

// A word as wrapping sees it: no space inside, one style.
struct Word {
  std::string_view text;
  std::string_view style;
};

std::string date_of(const kestrune_core::CivilTime& t) {
  return fmt::format("{:04}-{:02}-{:02}", t.year, t.month, t.day);
}

std::string percent_of_fraction(double fraction) {
  return fmt::format("{:.0f}%", fraction * 100.0);
}

// "+$5.02", "-$0.40": the sign before the dollar, and no "-$0.00".
std::string signed_dollars(double amount) {
  const std::string figure = fmt::format("{:.2f}", std::abs(amount));
  const bool negative = amount < 0 && figure != "0.00";
  return (negative ? "-$" : "+$") + figure;
}

// A delivery lag as the feed line shows it: "1.2s" under ten seconds, then as durations are. A
// time before the alert's own (the clocks disagree) counts as none.
std::string lag_text(const kestrune_core::UtcDateTime& from, const kestrune_core::UtcDateTime& to) {
  const std::int64_t ms =
      (to.seconds - from.seconds).count() * 1000 +
      (std::int64_t{to.nanoseconds} - std::int64_t{from.nanoseconds}) / 1'000'000;
  const std::int64_t lag = std::max<std::int64_t>(ms, 0);
  if (lag < 10'000) return fmt::format("{}.{}s", lag / 1000, lag % 1000 / 100);
  return format_duration(std::chrono::seconds{lag / 1000});
}

std::string_view recommendation_colour(TradeRecommendation recommendation) {
  switch (recommendation) {
    case TradeRecommendation::Take:
      return GREEN;
    case TradeRecommendation::Caution:
      return YELLOW;
    case TradeRecommendation::Pass:
      return RED;
  }
  return {};
}

// `texts`, each drawn safely, joined with ", ".
std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& text : texts) {
    if (!out.empty()) out.append(", ");
    out.append(feed_text(text));
  }
  return out;
}

// The lines of a page as they are laid out, wrapped at `width` cells.
class PageLines {
 public:
  PageLines(std::size_t width, bool colour) : width_(width), colour_(colour) {}

  // `colour_code` when colours are wanted, else plain.
  std::string_view paint(std::string_view colour_code) const {
    return colour_ ? colour_code : std::string_view{};
  }

  void blank() { lines_.emplace_back(); }

  // A line of `spans` from `indent`, its further lines from `hanging`.
  void wrapped(const std::vector<Span>& spans, std::size_t indent, std::size_t hanging);

  // "  label: value", a long value wrapped onto further lines indented under the label.
  void field(std::string_view label, std::string value, std::string_view style = {}) {
    wrapped({{std::string(label) + ":", {}}, {std::move(value), style}}, FIELD, FIELD_WRAP);
  }
  // A feed text's field, left out when it holds no value.
  void text_field(std::string_view label, const std::optional<std::string>& value) {
    if (value && !value->empty()) field(label, feed_text(*value));
  }

  // "  label:" and under it "    - text" for each of `texts`; nothing when there are none.
  void list(std::string_view label, const std::vector<std::string>& texts) {
    if (texts.empty()) return;
    wrapped({{std::string(label) + ":", {}}}, FIELD, FIELD_WRAP);
    for (const auto& text : texts) wrapped({{"-", {}}, {feed_text(text), {}}}, ITEM, ITEM_WRAP);
  }

  // A section: a blank line and a bold heading, taken back at its end when nothing followed.
  void begin_section(std::string_view title) {
    section_start_ = lines_.size();
    blank();
    wrapped({{std::string(title), BOLD}}, 0, 0);
    section_body_ = lines_.size();
  }
  void end_section() {
    if (lines_.size() == section_body_) lines_.resize(section_start_);
  }

  std::vector<std::string> take() { return std::move(lines_); }

 private:
  void emit(const std::vector<Word>& words, std::size_t indent);

  std::size_t width_;
  bool colour_;
  std::vector<std::string> lines_;
  std::size_t section_start_ = 0;
  std::size_t section_body_ = 0;
};

void PageLines::wrapped(const std::vector<Span>& spans, std::size_t indent, std::size_t hanging) {
  // Every space separates two words; a run of spaces leaves empty words, which keep the
  // spacing inside a line and are dropped where a line starts or ends.
  std::vector<Word> words;
  for (const Span& span : spans) {
    std::string_view rest = span.text;
    while (true) {
      const std::size_t space = rest.find(' ');
      words.push_back({rest.substr(0, space), span.style});
      if (space == std::string_view::npos) break;
      rest.remove_prefix(space + 1);
    }
  }
  std::vector<Word> line;
  std::size_t line_indent = indent;
  std::size_t cells = indent;
  const auto end_line = [&] {
    while (!line.empty() && line.back().text.empty()) line.pop_back();
    emit(line, line_indent);
    line.clear();
    line_indent = hanging;
    cells = hanging;
  };
  for (Word word : words) {
    if (line.empty() && word.text.empty()) continue;
    std::size_t word_cells = visible_cells(word.text);
    const std::size_t needed = line.empty() ? word_cells : word_cells + 1;
    if (cells + needed <= width_) {
      line.push_back(word);
      cells += needed;
      continue;
    }
    if (!line.empty()) end_line();
    if (word.text.empty()) continue;
    // A word longer than a whole line is cut where each line ends.
    while (cells + word_cells > width_) {
      std::string_view piece = first_cells(word.text, width_ - cells);
      if (piece.empty()) piece = first_scalars(word.text, 1);
      line.push_back({piece, word.style});
      end_line();
      word.text.remove_prefix(piece.size());
      word_cells = visible_cells(word.text);
    }
    if (!word.text.empty()) {
      line.push_back(word);
      cells += word_cells;
    }
  }
  if (!line.empty()) end_line();
}

// One line of `words` after `indent` spaces, each run of one style opened and closed once.
void PageLines::emit(const std::vector<Word>& words, std::size_t indent) {
  std::string out(indent, ' ');
  std::string_view open;  // the style in effect
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i].style != open) {
      if (!open.empty()) out.append(RESET);
      if (i > 0) out.push_back(' ');
      out.append(words[i].style);
      open = words[i].style;
    } else if (i > 0) {
      out.push_back(' ');
    }
    out.append(words[i].text);
  }
  if (!open.empty()) out.append(RESET);
  lines_.push_back(std::move(out));
}

void append_title(PageLines& page, const AlertRow& row) {
  const std::string kind = row.alert_type_display.empty()
                               ? std::string(kestrune_core::alert_type_display(row.alert_type))
                               : feed_text(row.alert_type_display);
  const std::string tier = row.tier_display.empty()
                               ? std::string(kestrune_core::wire_string(row.tier))
                               : feed_text(row.tier_display);
  page.wrapped({{feed_text(row.symbol), BOLD},
                {fmt::format(" {}  tier {}  ${:.2f}  {:+.2f}% ({})", kind, tier, row.price,
                             row.move_percent, signed_dollars(row.move_amount)),
                 {}}},
               0, 2);
  std::string times = "Time " + format_time_of_day(row.timestamp.civil());
  if (row.bar_timestamp) times += "   Bar " + format_time_of_day(row.bar_timestamp->civil());
  page.wrapped({{std::move(times), {}}}, 0, 2);
  if (row.company_name && !row.company_name->empty()) {
    page.wrapped({{feed_text(*row.company_name), {}}}, 0, 2);
  }
}

void append_evaluation(PageLines& page, const AlertRow& row) {
  page.begin_section("Evaluation");
  page.field("Recommendation", std::string(kestrune_core::wire_string(row.recommendation)),
             page.paint(recommendation_colour(row.recommendation)));
  page.field("Confidence", percent_of_fraction(row.confidence_score));
  if (row.historical_win_rate) {
    std::string text = percent_of_fraction(*row.historical_win_rate);
    if (row.sample_size) {
      text +=
          fmt::format(" over {} {}", *row.sample_size, *row.sample_size == 1 ? "alert" : "alerts");
    }
    page.field("Win rate", std::move(text));
  }
  page.list("Reasoning", row.reasoning);
  page.end_section();
}

void append_alert(PageLines& page, const AlertRow& row) {
  page.begin_section("Alert");
  if (!row.details.empty()) page.field("Details", feed_text(row.details));
  std::string volume = row.volume_display.empty()
                           ? (row.volume > 0 ? kestrune_core::format_volume(row.volume) : "")
                           : feed_text(row.volume_display);
  if (row.volume_ratio > 0) {
    volume += fmt::format("{}{:.1f}x average", volume.empty() ? "" : ", ", row.volume_ratio);
  }
  if (!volume.empty()) page.field("Volume", std::move(volume));
  if (row.break_count) page.field("Breaks", fmt::format("{}", *row.break_count));
  if (row.acceleration_ratio) {
    page.field("Acceleration", fmt::format("{:.1f}x", *row.acceleration_ratio));
  }
  if (row.break_velocity) {
    page.field("Velocity", fmt::format("{:.1f} breaks/min", *row.break_velocity));
  }
  if (row.move_from_close) page.field("From close", fmt::format("{:+.2f}%", *row.move_from_close));
  page.list("Reversal signals", row.reversal_signals);
  page.end_section();
}

void append_company(PageLines& page, const AlertRow& row) {
  page.begin_section("Company");
  page.text_field("Sector", row.sector);
  page.text_field("Industry", row.industry);
  page.text_field("Country", row.country);
  page.text_field("Market cap", row.market_cap_display);
  if (row.float_display && !row.float_display->empty()) {
    page.text_field("Float", row.float_display);
  } else if (row.float_shares) {
    page.field("Float", kestrune_core::format_count(*row.float_shares));
  }
  if (row.short_percent) page.field("Short interest", fmt::format("{:.1f}%", *row.short_percent));
  if (row.reverse_split_date) page.field("Reverse split", date_of(row.reverse_split_date->civil()));
  page.end_section();
}

// The time of the latest news in the alert's own offset, with its date when that is another
// day; the text as it came when it is no date-time.
std::string news_time(const std::string& text, const AlertRow& row) {
  const auto parsed = kestrune_core::parse_rfc3339(text);
  if (!parsed) return feed_text(text);
  const kestrune_core::CivilTime at = LocalDateTime{*parsed, row.timestamp.offset_seconds}.civil();
  const kestrune_core::CivilTime alert = row.timestamp.civil();
  const bool same_day = at.year == alert.year && at.month == alert.month && at.day == alert.day;
  return same_day ? format_time_of_day(at) : date_of(at) + " " + format_time_of_day(at);
}

void append_news(PageLines& page, const AlertRow& row) {
  page.begin_section("News");
  if (row.has_breaking_news) page.field("Breaking news", std::string("yes"));
  if (!row.breaking_news_keywords.empty()) {
    page.field("Keywords", joined(row.breaking_news_keywords));
  }
  if (row.news_sentiment) {
    page.field("Sentiment", fmt::format("{:+.2f}", *row.news_sentiment),
               page.paint(sentiment_colour(*row.news_sentiment)));
  }
  page.text_field("Headline", row.news_headline);
  if (row.latest_news_ts && !row.latest_news_ts->empty()) {
    page.field("Latest news", news_time(*row.latest_news_ts, row));
  }
  page.end_section();
}

void append_source(PageLines& page, const AlertRow& row,
                   const std::optional<LocalDateTime>& arrived) {
  page.begin_section("Source");
  page.text_field("Data source", row.data_source);
  page.text_field("Subscription", row.subscription_type);
  if (arrived) {
    page.field("Arrived", fmt::format("{}, lag {}", format_time_of_day(arrived->civil()),
                                      lag_text(row.timestamp.utc, arrived->utc)));
  }
  page.end_section();
}

bool too_small(const TerminalSize& terminal) {
  return terminal.columns < MIN_COLUMNS || terminal.rows < MIN_ROWS;
}

// The hint for lines `first` to `last` (from 1) of `total`, in at most `columns` cells.
std::string hint_text(std::size_t first, std::size_t last, std::size_t total, bool scrolls,
                      std::size_t columns) {
  if (!scrolls) return " Enter/Esc back ";
  const std::string full =
      fmt::format(" Enter/Esc back   ↑ ↓ scroll   {}-{} of {} ", first, last, total);
  if (visible_cells(full) <= columns) return full;
  const std::string brief = fmt::format(" Esc back   ↑ ↓ {}-{} of {} ", first, last, total);
  return visible_cells(brief) <= columns ? brief : cut_to_cells(brief, columns);
}

}  // namespace

std::size_t detail_columns(const std::optional<TerminalSize>& terminal) {
  return terminal ? terminal->columns : UNKNOWN_COLUMNS;
}

std::vector<std::string> detail_lines(const AlertRow& row,
                                      const std::optional<LocalDateTime>& arrived,
                                      std::size_t columns, bool colour) {
  PageLines page(std::max(columns, MIN_COLUMNS), colour);
  append_title(page, row);
  append_evaluation(page, row);
  append_alert(page, row);
  append_company(page, row);
  append_news(page, row);
  append_source(page, row, arrived);
  return page.take();
}

std::size_t detail_max_top(std::size_t line_count, const std::optional<TerminalSize>& terminal) {
  if (!terminal || too_small(*terminal)) return 0;
  const std::size_t room = terminal->rows - 1;  // the hint takes the bottom line
  return line_count > room ? line_count - room : 0;
}

std::string build_detail_page(const std::vector<std::string>& lines, std::size_t top,
                              const std::optional<TerminalSize>& terminal, bool colour) {
  std::string out = "\x1b[H";
  if (terminal && too_small(*terminal)) {
    out.append(LINE_START);
    out.append(cut_to_cells(kTooSmallText, terminal->columns));
    out.append("\x1b[J");
    return out;
  }
  const std::size_t columns = detail_columns(terminal);
  top = std::min(top, detail_max_top(lines.size(), terminal));
  const std::size_t room = terminal ? terminal->rows - 1 : lines.size();
  const std::size_t last = std::min(lines.size(), top + room);
  for (std::size_t i = top; i < last; ++i) {
    out.append(LINE_START);
    out.append(visible_cells(lines[i]) > columns ? cut_to_cells(lines[i], columns) : lines[i]);
    out.append("\r\n");
  }
  out.append("\x1b[J");
  if (terminal) out.append(fmt::format("\x1b[{};1H", terminal->rows));
  out.append(DIM);
  out.append(hint_text(top + 1, last, lines.size(), lines.size() > room, columns));
  out.append(RESET);
  return colour ? out : without_colour(out);
}

}  // namespace kestrune
