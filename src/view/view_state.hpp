// ViewState: how the user looks at the alert buffer, as the keys change it.
//
// One plain value, owned by the main loop: whether the view is paused (and where it stands),
// the tier and symbol filters, the display mode and the number of alert slots, the symbol
// prompt and the help overlay. The main loop hands a copy to the display, whose pure frame
// builder draws the buffer as the view says; the view never changes the buffer itself, so
// alerts are admitted, counted and belled whatever it shows.
//
// A paused view stands on a row, not on an index: every admitted row has a serial number
// (the first row admitted is 0), and a paused view shows the newest rows that match its
// filters and were admitted before `anchor`. Rows arriving later get higher numbers, so they do
// not move what is on screen; news marks on the rows shown still appear. A paused view also
// selects a row by its number (drawn in reverse video); when that row is gone or hidden, the
// shown alert nearest to it is the selected one. The keys that act on one row (the detail page,
// copy, watch) act on the selected row, or on the newest row shown while live.
//
// `apply_input` is the whole key handling, pure: one input event in, the view changed and
// what the main loop must do out.
//
//     ViewState view = initial_view(settings);
//     switch (apply_input(view, key, display)) { ... }  // nothing, redraw, afresh, quit
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/alert_row.hpp"
#include "model/alert_types.hpp"
#include "view/input_event.hpp"

namespace kestrune {

/// Compact: one line per alert; standard: two (the second carries company or news).
enum class DisplayMode { Compact, Standard };

struct DisplaySettings;
class AlertBuffer;
class AlertDisplay;

/// The row a detail page shows: a copy taken when the page opened, with the news it showed then
/// and the time the display took it, so the page stays whole when the row leaves the buffer.
struct DetailRow {
  kestrune_core::AlertRow row;
  std::optional<kestrune_core::LocalDateTime> arrived;
};

/// The open detail page.
struct DetailView {
  std::shared_ptr<const DetailRow> row;
  std::size_t top = 0;     // the first line of the page on screen
  bool from_live = false;  // opened from the live view, which closing returns to

  friend bool operator==(const DetailView&, const DetailView&) = default;
};

struct ViewState {
  DisplayMode mode = DisplayMode::Standard;
  std::uint64_t lines = 3;  // alert slots asked for (the terminal may fit fewer)
  bool paused = false;
  std::uint64_t paused_at = 0;  // rows admitted when the view was paused
  std::uint64_t anchor = 0;     // paused: the first row shown is the newest numbered below it
  kestrune_core::QualityTier tier = kestrune_core::QualityTier::C;  // worst tier shown
  std::string symbol;                     // upper case; empty: every symbol
  std::optional<std::string> prompt;      // the open symbol prompt and what is typed in it
  bool help = false;                      // the help overlay replaces the rows
  bool feed_line = false;                 // the feed line stands above the footer
  bool replay = false;                    // the rows come from a recorded session
  std::optional<std::uint64_t> selected;  // paused: the number of the selected row
  std::optional<DetailView> detail;       // the detail page over the whole terminal
  std::vector<std::string> watch;         // watched symbols, upper case
  bool watch_changed = false;             // a key has changed `watch` since the start
  bool muted = false;                     // no bell, no notification
  std::string copied;                     // the symbol just copied, while the footer says so

  friend bool operator==(const ViewState&, const ViewState&) = default;
};

/// The view of a fresh display: live, unfiltered, with the configured mode and slots.
ViewState initial_view(const DisplaySettings& settings);

/// What a changed view asks of the main loop.
enum class ViewChange {
  None,          // nothing to draw
  Redraw,        // draw the area again
  RedrawAfresh,  // the area changed its height: clear and draw header and area from the top
  Copy,          // `copied` is to go to the clipboard; draw the area again
  Quit,
};

/// Applies one input event to `view`. Keys act on press; the scrolling keys also on repeat.
/// `display` supplies the buffer, the number of rows admitted so far and the terminal size.
ViewChange apply_input(ViewState& view, const InputEvent& input, const AlertDisplay& display);

/// True when `row` passes the view's tier and symbol filters.
bool view_shows(const ViewState& view, const kestrune_core::AlertRow& row);

/// True when `symbol` is one of the watched (`watch`, upper case), in any ASCII case.
bool is_watched(const std::vector<std::string>& watch, std::string_view symbol);

/// The rows a view shows out of a buffer (newest first, `admitted` rows admitted in all).
struct ViewWindow {
  std::vector<std::size_t> shown;       // buffer indexes of the rows drawn, newest first
  std::size_t first = 0;                // how many matching rows are newer than the first shown
  std::size_t matching = 0;             // rows that pass the filters
  std::optional<std::size_t> selected;  // buffer index of the selected row, when one is drawn
};

/// The rows drawn in `slots` slots. A paused view whose anchor row has left the buffer shows
/// the oldest rows.
ViewWindow view_window(const ViewState& view, const AlertBuffer& rows, std::uint64_t admitted,
                       std::uint64_t slots);

/// The footer's parts for this view: "replay", "paused +N", "{first}-{last} of {count}" while
/// paused, "tier A" or "tier A-B" while narrower than `admission`, "symbol XYZ", then "watch N"
/// (outside the live unfiltered view), "muted" and "copied XYZ".
std::vector<std::string> view_parts(const ViewState& view, const ViewWindow& window,
                                    std::uint64_t admitted, kestrune_core::QualityTier admission);

/// The lines of the help overlay.
const std::vector<std::string_view>& help_lines();

}  // namespace kestrune
