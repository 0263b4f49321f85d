// The detail page: one alert drawn over the whole terminal, every field it holds, in sections.
//
// `detail_lines` lays a row out as lines of a given width: a line with the symbol, kind, tier,
// price and move; a line with the alert's time and bar time; the company name; then the
// sections Evaluation, Alert, Company, News and Source, each a bold heading followed by
// "  label: value" lines. A field that holds no value is left out, and so is a section left
// with none. Reasoning texts and reversal signals are listed one per line. Long texts wrap at
// word boundaries; a word longer than a line is cut where the line ends. Texts from the feed are
// drawn with control characters replaced by U+FFFD (see text_cells.hpp). Colours (the
// recommendation and the news sentiment) are left out when `colour` is off; bold and dim stay,
// as in the alert area.
//
// `build_detail_page` draws the lines from a given one on as a whole screen, with a dim hint on
// the bottom line; `detail_max_top` is the highest first line that still fills the screen. The
// caller keeps which line is on top and lays the page out again when the row, its news or the
// terminal's size change.
//
// Pure functions: no I/O, no state, safe from any thread.
//
//     const auto lines = detail_lines(row, rows.arrived(i), detail_columns(terminal), colour);
//     const std::string screen = build_detail_page(lines, top, terminal, colour);
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "model/alert_row.hpp"
#include "model/date_time.hpp"
#include "view/terminal_size.hpp"

namespace kestrune {

/// The width the page is laid out for on `terminal`: its columns, or 102 when the size is
/// unknown (not a terminal).
std::size_t detail_columns(const std::optional<TerminalSize>& terminal);

/// The page of `row`, which `arrived` at the given time (nothing: not known), as lines of at
/// most `columns` cells (laid out for 40 when `columns` is less: a narrower terminal gets no
/// page). The row's news fields are those shown, so the caller passes the row with the latest
/// news of its symbol.
///
///     detail_lines(row, std::nullopt, 80, false)[0] == "\x1b[1mAAPL\x1b[0m  HOD Break  tier A ..."
std::vector<std::string> detail_lines(const kestrune_core::AlertRow& row,
                                      const std::optional<kestrune_core::LocalDateTime>& arrived,
                                      std::size_t columns, bool colour);

/// The largest first line `top` with which a page of `line_count` lines still fills the
/// screen of `terminal` above the hint line; 0 when the page fits, the size is unknown or the
/// terminal is too small for a page.
std::size_t detail_max_top(std::size_t line_count, const std::optional<TerminalSize>& terminal);

/// The whole screen of a page: from the top left, `lines` from line `top` on (held to
/// `detail_max_top`), each cut at the terminal's width, the rest of the screen cleared, and on
/// the bottom line a dim hint " Enter/Esc back " with, when the page is longer than the screen,
/// the scroll keys and which lines are shown. With an unknown size every line is drawn and the
/// hint follows them. A terminal narrower than 40 columns or shorter than 7 rows gets one line
/// saying so. The terminal is raw, so lines end with "\r\n".
std::string build_detail_page(const std::vector<std::string>& lines, std::size_t top,
                              const std::optional<TerminalSize>& terminal, bool colour);

}  // namespace kestrune
