#include "view/frame_builder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "model/utf8.hpp"
#include "view/detail_page.hpp"
#include "view/display.hpp"
#include "view/feed_status.hpp"
#include "view/sgr.hpp"
#include "view/text_cells.hpp"

namespace kestrune {
namespace {

using kestrune_core::AlertRow;
using kestrune_core::AlertType;
using kestrune_core::QualityTier;

using namespace sgr;

constexpr std::string_view RULE = "─";
constexpr std::size_t CONTENT_WIDTH = 100;
constexpr std::size_t FULL_BOX_WIDTH = CONTENT_WIDTH + 2;
constexpr std::size_t MIN_COLUMNS = 40;

// The columns that a narrow box leaves out, as bits.
enum Column : unsigned {
  VOLUME = 1U << 0,
  COUNTRY = 1U << 1,
  FLOAT = 1U << 2,
  SPLIT = 1U << 3,
  BARTIME = 1U << 4,
  NEWS = 1U << 5,
};

struct DropStep {
  Column column;
  std::size_t width;  // its cells with the space before it
};

// Which column goes first when the box is too narrow for all of them.
constexpr DropStep DROP_ORDER[] = {{SPLIT, 6},  {BARTIME, 9}, {COUNTRY, 4},
                                   {FLOAT, 12}, {NEWS, 13},   {VOLUME, 15}};

// How the area fits the terminal.
struct Layout {
  bool too_small = false;             // one line saying so replaces the area
  std::size_t columns = 0;            // the terminal's width; 0 when unknown (nothing is cut)
  bool spans = false;                 // the box spans a terminal narrower than the full box
  std::size_t inner = CONTENT_WIDTH;  // cells between the borders
  unsigned dropped = 0;               // Column bits left out
  std::size_t price_width = 8;        // PRICE and MOVE% cells
  std::size_t move_width = 8;
  std::uint64_t slots = 0;  // alert slots drawn
  std::size_t height = 0;   // lines of the area
};

Layout layout_of(const ViewState& view, const std::optional<TerminalSize>& terminal) {
  Layout layout;
  const std::size_t k = lines_per_alert(view.mode);
  const std::size_t feed = view.feed_line ? 1 : 0;
  layout.slots = view.lines;
  if (terminal) {
    layout.columns = terminal->columns;
    // The area is blank line, box top, column header, slots and box bottom, and the cursor
    // rests on the line below it.
    if (terminal->columns < MIN_COLUMNS || terminal->rows < 5 + k + feed) {
      layout.too_small = true;
      layout.height = 1;
      return layout;
    }
    layout.slots = std::min<std::uint64_t>(layout.slots, (terminal->rows - 5 - feed) / k);
    if (terminal->columns < FULL_BOX_WIDTH) {
      layout.spans = true;
      layout.inner = terminal->columns - 2;
      std::size_t content = CONTENT_WIDTH;
      for (const DropStep& step : DROP_ORDER) {
        if (content <= layout.inner) break;
        layout.dropped |= step.column;
        content -= step.width;
      }
      // Below 43 columns even the columns that always stay are too wide: PRICE and MOVE%
      // give up the room they keep for long numbers.
      const std::size_t excess = content > layout.inner ? content - layout.inner : 0;
      layout.price_width -= std::min<std::size_t>((excess + 1) / 2, 2);
      layout.move_width -= std::min<std::size_t>(excess / 2, 1);
    }
  }
  layout.height = static_cast<std::size_t>(layout.slots) * k + 4 + feed;
  return layout;
}

bool shown(const Layout& layout, Column column) {
  return (layout.dropped & column) == 0;
}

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

void append_coloured(std::string& out, std::string_view colour, std::string_view text) {
  out.append(colour);
  out.append(text);
  out.append(RESET);
}

std::string volume_cell(const AlertRow& row) {
  const std::string ratio =
      row.volume_ratio >= 999.95 ? std::string(">999") : fmt::format("{:.1f}", row.volume_ratio);
  return pad_left(feed_text(row.volume_display), 6) + "(" + pad_left(ratio, 5) + "x)";
}

std::string news_cell(const ShownNews& news) {
  if (!news.has_breaking_news || news.keywords.empty()) return std::string(12, ' ');
  std::string joined;
  for (const auto& keyword : news.keywords) {
    if (!joined.empty()) joined.push_back(',');
    joined.append(keyword);
  }
  // The limit is in bytes of the joined text, the cut in cells.
  std::string cell = feed_text(joined);
  if (joined.size() > 12) cell = std::string(first_cells(cell, 9)) + "...";
  return pad_right(cell, 12);
}

// `content` cut or padded to `width` cells; cut with "..." at its end when `ellipsis`.
std::string fit_cells(std::string_view content, std::size_t width, bool ellipsis = false) {
  std::string out(content);
  std::size_t cells = visible_cells(content);
  if (cells > width) {
    if (ellipsis && width >= 3) {
      out = cut_to_cells(content, width - 3) + "...";
    } else {
      out = cut_to_cells(content, width);
    }
    cells = visible_cells(out);
  }
  if (cells < width) out.append(width - cells, ' ');
  return out;
}

// `content` in reverse video: the attribute is set again after each reset within it.
std::string reversed(std::string_view content) {
  std::string out(REVERSE);
  for (std::size_t start = 0;;) {
    const std::size_t reset = content.find(RESET, start);
    if (reset == std::string_view::npos) {
      out.append(content.substr(start));
      break;
    }
    out.append(content.substr(start, reset + RESET.size() - start));
    out.append(REVERSE);
    start = reset + RESET.size();
  }
  out.append(RESET);
  return out;
}

// A line of the box: borders around `content`, which a spanning box cuts or pads to its inner
// width; in reverse video when `selected`.
void append_box_line(std::string& out, const Layout& layout, std::string_view content,
                     bool ellipsis = false, bool selected = false) {
  out.append(LINE_START);
  append_coloured(out, CYAN, "│");
  if (layout.spans) {
    const std::string fitted = fit_cells(content, layout.inner, ellipsis);
    out.append(selected ? reversed(fitted) : fitted);
  } else {
    out.append(selected ? reversed(content) : content);
  }
  append_coloured(out, CYAN, "│");
  out.push_back('\n');
}

// How one row is drawn beside its cells.
struct RowLook {
  bool selected = false;  // reverse video
  bool watched = false;   // the symbol underlined
};

void append_main_content(std::string& out, const AlertRow& row, const ShownNews& news,
                         const Layout& layout, RowLook look) {
  out.push_back(' ');
  append_coloured(out, DIM, fmt::format("({})", format_time_of_day(row.timestamp.civil())));
  out.append("  ");
  append_coloured(out, type_colour(row.alert_type),
                  feed_text(kestrune_core::encode_utf8(row.alert_type_code)));
  out.push_back(' ');
  const std::string_view tier = tier_colour(row.tier);
  const std::string symbol = feed_text(row.symbol);
  if (look.watched) {
    out.append(UNDERLINE);
    append_coloured(out, tier, symbol);
    out.append(6 - std::min<std::size_t>(visible_cells(symbol), 6), ' ');
  } else {
    append_coloured(out, tier, pad_right(symbol, 6));
  }
  out.push_back(' ');
  out.append(pad_left(fmt::format("${:.2f}", row.price), layout.price_width));
  out.push_back(' ');
  out.append(pad_left(fmt::format("{:+.2f}%", row.move_percent), layout.move_width));
  if (shown(layout, VOLUME)) {
    out.push_back(' ');
    out.append(pad_left(volume_cell(row), 14));
  }
  if (shown(layout, COUNTRY)) {
    out.push_back(' ');
    out.append(pad_left(row.country ? feed_text(*row.country) : "---", 3));
  }
  if (shown(layout, FLOAT)) {
    out.push_back(' ');
    out.append(pad_left(row.float_display ? feed_text(*row.float_display) : "--", 11));
  }
  if (shown(layout, SPLIT)) {
    out.push_back(' ');
    if (row.reverse_split_date) {
      const auto date = row.reverse_split_date->civil();
      out.append(fmt::format("{:02}/{:02}", date.month, date.day));
    } else {
      out.append(5, ' ');
    }
  }
  out.push_back(' ');
  append_coloured(out, tier, feed_text(row.tier_display));
  if (shown(layout, BARTIME)) {
    out.push_back(' ');
    append_coloured(
        out, DIM, row.bar_timestamp ? format_time_of_day(row.bar_timestamp->civil()) : "--------");
  }
  if (shown(layout, NEWS)) {
    out.push_back(' ');
    out.append(news_cell(news));
  }
}

void append_main_line(std::string& out, const AlertRow& row, const ShownNews& news,
                      const Layout& layout, RowLook look) {
  std::string content;
  append_main_content(content, row, news, layout, look);
  append_box_line(out, layout, content, false, look.selected);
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
  return cut_with_ellipsis(company + " | " + sector + " | " + source, 85, 82);
}

// The full box pads the second line to its fixed width; a spanning box cuts it to its own.
void append_second_line(std::string& out, const AlertRow& row, const ShownNews& news,
                        const Layout& layout, bool selected) {
  const std::size_t news_width = layout.spans ? 0 : 82;
  const std::size_t info_width = layout.spans ? 0 : 85;
  std::string content(" ");
  if (news.has_breaking_news) {
    const std::string headline = cut_with_ellipsis(
        news.headline ? feed_text(*news.headline) : "Breaking news available", 82, 79);
    content.append(14, ' ');
    append_coloured(content, sentiment_colour(news.sentiment),
                    ">> " + pad_right(headline, news_width));
  } else {
    append_coloured(content, DIM, std::string(14, ' ') + pad_right(company_info(row), info_width));
  }
  append_box_line(out, layout, content, true, selected);
}

void append_empty_slot(std::string& out, const Layout& layout) {
  out.append(LINE_START);
  out.append(CYAN);
  out.append("│");
  out.append(layout.inner, ' ');
  out.append("│");
  out.append(RESET);
  out.push_back('\n');
}

void append_column_header(std::string& out, const Layout& layout) {
  std::string content(" ");
  content.append(DIM);
  content.append("(ALRT)      T ");
  content.append(pad_right("SYMBOL", 6));
  // Each further heading after a space, as the cells of a row.
  const auto heading = [&content](const std::string& text) {
    content.push_back(' ');
    content.append(text);
  };
  heading(pad_left("PRICE", layout.price_width));
  heading(pad_left("MOVE%", layout.move_width));
  if (shown(layout, VOLUME)) heading(pad_left("VOLUME", 14));
  if (shown(layout, COUNTRY)) heading(pad_left("CTY", 3));
  if (shown(layout, FLOAT)) heading(pad_left("FLOAT", 11));
  if (shown(layout, SPLIT)) heading(pad_left("RS", 5));
  content.append(" T");
  if (shown(layout, BARTIME)) heading(pad_left("BARTIME", 8));
  if (shown(layout, NEWS)) heading(pad_right("NEWS", 12));
  content.append(RESET);
  append_box_line(out, layout, content);
}

void append_box_top(std::string& out, const Layout& layout) {
  out.append(LINE_START);
  out.append(CYAN);
  out.append("┌─ ALERTS ");
  append_repeated(out, RULE, layout.inner - 9);
  out.append("┐");
  out.append(RESET);
  out.push_back('\n');
}

// A gap in the feed in place of a row: "── no feed 14:31:02–14:31:40 (38s) ──", dim, across
// the box.
void append_gap_line(std::string& out, const FeedGap& gap, const Layout& layout) {
  const std::int64_t seconds = kestrune_core::whole_seconds_between(gap.from.utc, gap.to.utc);
  const std::string text = fmt::format(
      "── no feed {}–{} ({}) ", format_time_of_day(gap.from.civil()),
      format_time_of_day(gap.to.civil()), format_duration(std::chrono::seconds{seconds}));
  std::string line = text;
  const std::size_t cells = visible_cells(text);
  if (cells < layout.inner) append_repeated(line, RULE, layout.inner - cells);
  out.append(LINE_START);
  append_coloured(out, CYAN, "│");
  append_coloured(out, DIM, fit_cells(line, layout.inner));
  append_coloured(out, CYAN, "│");
  out.push_back('\n');
}

// The footer's state part and its colour: nothing while live and hearing alerts.
struct StatePart {
  std::string text;
  std::string_view colour;
};

StatePart state_part(const FrameInput& input) {
  switch (input.source_state) {
    case SourceState::Connecting:
      return {"connecting", YELLOW};
    case SourceState::Disconnected:
      return {"disconnected", RED};
    case SourceState::Live:
      break;
  }
  if (input.quiet) return {"quiet " + format_duration(*input.quiet), YELLOW};
  return {};
}

// The footer text before the state: " {time} - {count} alerts ({mode})" and the view parts.
// What does not fit goes: view parts from the last back, then the mode, and last of all the
// time; the state and " - q " always stay.
std::string footer_head(const FrameInput& input, DisplayMode display_mode,
                        const std::vector<std::string>& views,
                        const kestrune_core::LocalDateTime& now, std::size_t width,
                        std::size_t tail_cells) {
  const std::string time = fmt::format(" {} -", format_time_of_day(now.civil()));
  const std::string count = fmt::format(" {} alerts", input.rows.alert_count());
  const std::string mode = display_mode == DisplayMode::Compact ? " (compact)" : " (standard)";
  std::string head;
  for (std::size_t step = 0;; ++step) {
    const bool with_mode = step <= views.size();
    const bool with_time = step <= views.size() + 1;
    const std::size_t view_count = with_mode ? views.size() - step : 0;
    head = (with_time ? time : std::string()) + count + (with_mode ? mode : std::string());
    for (std::size_t i = 0; i < view_count; ++i) head += " - " + views[i];
    if (visible_cells(head) + tail_cells <= width || !with_time) return head;
  }
}

// The box bottom with a body of `cells` columns, written by `write_body`, centred on its rule.
template <class WriteBody>
void append_box_bottom(std::string& out, const Layout& layout, std::size_t cells,
                       WriteBody write_body) {
  const std::size_t fill = cells < layout.inner ? layout.inner - cells : 0;
  const std::size_t left = fill / 2;
  out.append(LINE_START);
  out.append(CYAN);
  out.append("└");
  append_repeated(out, RULE, left);
  write_body();
  out.append(CYAN);
  append_repeated(out, RULE, fill - left);
  out.append("┘");
  out.append(RESET);
  out.push_back('\n');
}

void append_footer(std::string& out, const FrameInput& input, DisplayMode mode,
                   const std::vector<std::string>& views, const kestrune_core::LocalDateTime& now,
                   const Layout& layout) {
  const StatePart state = state_part(input);
  const std::size_t tail_cells = (state.text.empty() ? 0 : 3 + state.text.size()) + 5;  // " - q "
  const std::string head = footer_head(input, mode, views, now, layout.inner, tail_cells);
  append_box_bottom(out, layout, visible_cells(head) + tail_cells, [&] {
    out.append(DIM);
    out.append(head);
    if (!state.text.empty()) {
      out.append(" - ");
      out.append(RESET);
      append_coloured(out, state.colour, state.text);
      out.append(DIM);
    }
    out.append(" - q ");
  });
}

// The symbol prompt in place of the footer, centred on the box bottom like the footer.
void append_prompt(std::string& out, std::string_view typed, const Layout& layout) {
  const std::string text =
      fmt::format(" symbol: {}_ - Enter: filter, empty: all, Esc: close ", feed_text(typed));
  append_box_bottom(out, layout, visible_cells(text), [&] {
    out.append(RESET);
    out.append(text);
  });
}

// The help overlay over the alert lines: as many of its lines as fit, then empty lines.
void append_help(std::string& out, std::size_t lines, const Layout& layout) {
  const auto& help = help_lines();
  for (std::size_t line = 0; line < lines; ++line) {
    if (line < help.size()) {
      append_box_line(out, layout, fit_cells(help[line], layout.inner, true));
    } else {
      append_empty_slot(out, layout);
    }
  }
}

// What every text for the screen goes through: each line cut at `columns` (0: not cut), and
// the colour taken out when it is not wanted.
std::string finish(std::string text, std::size_t columns, bool colour) {
  if (columns > 0) {
    std::string cut;
    cut.reserve(text.size());
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t nl = text.find('\n', start);
      const std::size_t end = nl == std::string::npos ? text.size() : nl;
      const std::string_view line(text.data() + start, end - start);
      if (visible_cells(line) > columns) {
        cut.append(cut_to_cells(line, columns));
      } else {
        cut.append(line);
      }
      if (nl == std::string::npos) break;
      cut.push_back('\n');
      start = nl + 1;
    }
    text = std::move(cut);
  }
  return colour ? text : without_colour(text);
}

// `text` with each line feed preceded by a carriage return, for a terminal in raw mode (no
// output processing), where a line feed alone keeps the column.
std::string raw_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 32);
  for (const char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

// The detail page over the whole terminal, in place of the header and the area.
std::string detail_frame(const FrameInput& input, const DetailView& page) {
  const auto lines =
      detail_lines(page.row->row, page.row->arrived, detail_columns(input.terminal), input.colour);
  const std::size_t top = std::min(page.top, detail_max_top(lines.size(), input.terminal));
  return build_detail_page(lines, top, input.terminal, input.colour);
}

}  // namespace

std::size_t lines_per_alert(DisplayMode mode) {
  return mode == DisplayMode::Compact ? 1 : 2;
}

std::uint64_t fitting_slots(const ViewState& view, const std::optional<TerminalSize>& terminal) {
  return layout_of(view, terminal).slots;
}

std::size_t fitting_area_height(const ViewState& view,
                                const std::optional<TerminalSize>& terminal) {
  return layout_of(view, terminal).height;
}

std::string build_header(std::size_t area_height, std::size_t columns, bool colour) {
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
  out.append(area_height, '\n');
  return finish(std::move(out), columns, colour);
}

std::string build_header(const FrameInput& input, const ViewState& view) {
  const Layout layout = layout_of(view, input.terminal);
  return build_header(layout.height, layout.columns, input.colour);
}

std::string build_frame(const FrameInput& input, const ViewState& view,
                        const kestrune_core::LocalDateTime& now) {
  if (view.detail) return detail_frame(input, *view.detail);
  const Layout layout = layout_of(view, input.terminal);
  const std::size_t k = lines_per_alert(view.mode);

  std::string out;
  out.reserve(std::min<std::size_t>(layout.height, 64) * 200);
  out.append(fmt::format("\x1b[{}A", layout.height));
  out.append(LINE_START);
  if (layout.too_small) {
    out.append(kTooSmallText);
    out.push_back('\n');
    return finish(std::move(out), layout.columns, input.colour);
  }
  out.push_back('\n');

  append_box_top(out, layout);
  append_column_header(out, layout);

  const ViewWindow window = view_window(view, input.rows, input.admitted, layout.slots);
  if (view.help) {
    append_help(out, static_cast<std::size_t>(layout.slots) * k, layout);
  } else {
    for (const std::size_t index : window.shown) {
      if (const FeedGap* gap = input.rows.gap(index)) {
        append_gap_line(out, *gap, layout);
        if (view.mode == DisplayMode::Standard) append_empty_slot(out, layout);
        continue;
      }
      const AlertRow& row = input.rows[index];
      const ShownNews news = input.rows.news(index);
      const RowLook look{window.selected == index,
                         !view.watch.empty() && is_watched(view.watch, row.symbol)};
      append_main_line(out, row, news, layout, look);
      if (view.mode == DisplayMode::Standard) {
        append_second_line(out, row, news, layout, look.selected);
      }
    }
    for (std::uint64_t slot = window.shown.size(); slot < layout.slots; ++slot) {
      for (std::size_t line = 0; line < k; ++line) append_empty_slot(out, layout);
    }
  }

  if (view.feed_line) {
    append_box_line(out, layout, fit_cells(feed_text(input.feed_line), layout.inner));
  }
  if (view.prompt) {
    append_prompt(out, *view.prompt, layout);
  } else {
    std::vector<std::string> parts = input.view_parts;
    for (auto& part : view_parts(view, window, input.admitted, input.min_tier)) {
      parts.push_back(std::move(part));
    }
    append_footer(out, input, view.mode, parts, now, layout);
  }
  return finish(std::move(out), layout.columns, input.colour);
}

std::string build_redraw(const FrameInput& input, const ViewState& view,
                         const kestrune_core::LocalDateTime& now) {
  if (view.detail) return "\x1b[H\x1b[2J" + detail_frame(input, *view.detail);
  return "\x1b[H\x1b[2J" + raw_lines(build_header(input, view)) + build_frame(input, view, now);
}

std::string build_clear_area(std::size_t area_height) {
  const std::string up = fmt::format("\x1b[{}A\r", area_height);
  std::string out = up;
  append_repeated(out, "\x1b[K\n", area_height);
  out.append(up);
  return out;
}

}  // namespace kestrune
