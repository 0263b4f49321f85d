// The frame builder: the bytes that draw an `AlertDisplay` on the terminal, each text built
// whole from the display's state.
//
// The display prints a fixed header once, then redraws in place below it an alert area of
// height H = slots × k + 4 (k: 1 line per alert in compact mode, 2 in standard mode; one more
// with the feed line above the footer) by moving
// the cursor up H lines and rewriting every line, with ANSI sequences on the normal screen.
//
// The area fits the terminal it is drawn on. With an unknown size (not a terminal) it is the
// full 102-column box with `display_lines` slots. From 102 columns on it is that box, and a
// line that would still be too wide is cut at the last whole column. From 40 to 101 columns
// the box spans the width and drops, from every row and the column header, RS, BARTIME, CTY,
// FLOAT, NEWS and VOLUME in that order until the rest fits. The area and the line below it fit
// the height: fewer slots on a short terminal. Narrower than 40 columns, or with no room for
// one slot, a single line saying so replaces the area.
//
// The footer tells the state of the alert source (connecting, live, disconnected) and any
// view parts; colours are left out entirely when the display's `colour` is off (NO_COLOR).
// What the area shows follows a `ViewState`: paused or scrolled rows, filters, the mode and
// the number of slots, the symbol prompt in place of the footer and the help overlay in place
// of the rows. Texts from the feed are drawn with control characters replaced by U+FFFD (see
// text_cells.hpp).
//
// Pure functions: they read a `FrameInput` (the display's state at one moment), take the time
// as an argument, do no I/O and keep no state. display.hpp has the same functions over an
// `AlertDisplay` in its own view.
//
//     const std::string frame = build_frame(display.frame_input(), view, now);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/alert_row.hpp"
#include "model/alert_types.hpp"
#include "model/date_time.hpp"
#include "view/alert_buffer.hpp"
#include "view/terminal_size.hpp"
#include "view/view_state.hpp"

namespace kestrune {

/// The state of the alert source as the footer tells it: connecting until the first
/// connection, live while connected, disconnected after a loss until the next connection.
enum class SourceState { Connecting, Live, Disconnected };

/// What a frame is drawn from: the display's state at one moment, borrowed for the call.
struct FrameInput {
  const AlertBuffer& rows;     // newest first
  std::uint64_t admitted = 0;  // rows admitted so far, dropped ones included
  SourceState source_state = SourceState::Live;
  std::optional<TerminalSize> terminal;        // nothing: unknown, the full frame
  const std::vector<std::string>& view_parts;  // footer parts before those of the view
  kestrune_core::QualityTier min_tier = kestrune_core::QualityTier::C;
  bool colour = true;
  std::optional<std::chrono::seconds> quiet = {};  // live but silent this long: "quiet {age}"
  std::string_view feed_line = {};  // the feed line's text, drawn when the view asks for it
};

/// The line that replaces the area on a terminal too small for it.
inline constexpr std::string_view kTooSmallText = "Kestrune needs at least 40 columns and 7 rows";

/// Lines per alert in `mode`: 1 compact, 2 standard.
std::size_t lines_per_alert(DisplayMode mode);

/// Alert slots that `view` gets on `terminal`: its lines, or fewer when the terminal is too
/// short (0 when it is too small for the area).
std::uint64_t fitting_slots(const ViewState& view, const std::optional<TerminalSize>& terminal);

/// H: the height in lines of the area that `view` gets on `terminal` (1 when the terminal is
/// too small for it).
std::size_t fitting_area_height(const ViewState& view, const std::optional<TerminalSize>& terminal);

/// The header lines followed by `area_height` line feeds; each line cut at `columns` (0: not
/// cut); without colour codes when `colour` is false.
std::string build_header(std::size_t area_height, std::size_t columns = 0, bool colour = true);

/// The header as the display prints it: fitted to its terminal, the view's area and its colour
/// setting.
std::string build_header(const FrameInput& input, const ViewState& view);

/// One whole frame of the alert area as `view` shows it, with `now` as the footer's clock.
std::string build_frame(const FrameInput& input, const ViewState& view,
                        const kestrune_core::LocalDateTime& now);

/// After a change of size or of the area's height: clear the screen, then the header and a
/// frame from the top. The terminal is raw by then, so the header's lines end with "\r\n".
std::string build_redraw(const FrameInput& input, const ViewState& view,
                         const kestrune_core::LocalDateTime& now);

/// The bytes that blank an area of `area_height` lines.
std::string build_clear_area(std::size_t area_height);

}  // namespace kestrune
