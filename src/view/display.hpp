// AlertDisplay: the alert buffer and its drawing on the terminal.
//
// The display prints a fixed header once, then redraws in place below it an alert area that
// fits the terminal (see frame_builder.hpp for the layout). After a change of size the screen
// is cleared and header and area are drawn afresh from the top.
//
// What the area shows follows a `ViewState` (see view_state.hpp): paused or scrolled rows,
// filters, the mode and the number of slots, the symbol prompt in place of the footer and the
// help overlay in place of the rows. A new display has the configured view; the main loop
// hands it each changed view.
//
// Owned by the root task alone; not thread-safe. The display does no I/O: it keeps the bytes
// the terminal is owed, and its writer (screen_writer.hpp) writes them. Changes only ask for a
// redraw; the frame is built when the writer takes the next output, from the state of that
// moment, so any number of changes between two writes cost one frame and no frame is ever
// queued behind another. Output begun is written to its end before newer output is built, so
// the terminal never shows half a frame. Signals (bells, a notification, the clipboard, the
// window title) come first in the output that follows them.
// Each frame is built whole by the pure `build_frame` (frame_builder.hpp) from the display's
// `frame_input()`; the functions at the end of this header draw a display in a given view.
//
//     AlertDisplay display(settings);
//     print_header(display, STDOUT_FILENO);   // before raw mode
//     display.add_alert(row);                 // tier filter, bell, buffer, redraw asked for
//     display.render();                       // on every timer tick
//     screen.write(display);                  // a ScreenWriter: what the terminal takes now
//     clear_area(display, STDOUT_FILENO);     // at shutdown, after raw mode is off
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/alert_row.hpp"
#include "model/alert_types.hpp"
#include "model/date_time.hpp"
#include "view/alert_buffer.hpp"
#include "view/frame_builder.hpp"
#include "view/terminal_signals.hpp"
#include "view/terminal_size.hpp"
#include "view/view_state.hpp"

namespace kestrune {

/// A source back after at least this long without being live leaves a gap in the tape.
inline constexpr std::chrono::seconds kGapMarked{2};

/// The most alert lines the display takes: the area is redrawn whole on every refresh, and no
/// terminal shows more.
inline constexpr std::uint64_t kMaxDisplayLines = 10'000;

/// What the display takes from the configuration.
struct DisplaySettings {
  std::uint64_t max_alerts = 1000;  // most rows kept
  std::uint64_t display_lines = 3;  // alert slots in the area
  bool audio_alerts = true;         // bell for admitted tier A rows
  DisplayMode display_mode = DisplayMode::Standard;
  kestrune_core::QualityTier min_tier = kestrune_core::QualityTier::C;  // lowest tier admitted
  bool colour = true;              // false: no colour codes at all (bold, dim and reverse stay)
  std::vector<std::string> watch;  // watched symbols: admitted whatever their tier, belled
  NotifyStyle notify = NotifyStyle::None;  // desktop notifications for tier A and watched rows
  bool tmux = false;                       // inside tmux: sequences it does not know pass through
  bool title = false;                      // the window title follows the alerts
};

class AlertDisplay {
 public:
  /// The current local time; injectable so frames can be compared in tests.
  using Clock = std::function<kestrune_core::LocalDateTime()>;

  /// An empty buffer. No room is set aside up front: the buffer grows with what it holds, so a
  /// huge `max_alerts` costs nothing until rows arrive.
  explicit AlertDisplay(DisplaySettings settings, Clock clock = kestrune_core::local_now);

  /// The time of the display's clock: the time frames show.
  kestrune_core::LocalDateTime now() const { return clock_(); }

  /// Takes the terminal's size (nothing: unknown); when it changed, the next output clears the
  /// screen and draws the header and the area afresh from the top. An unchanged size asks for
  /// nothing.
  void follow_terminal_size(std::optional<TerminalSize> size);
  /// Asks for a redraw of the alert area: the next output holds one frame.
  void render() { frame_owed_ = true; }
  /// Asks for the screen to be cleared and the header and the area drawn afresh from the top.
  void redraw() { redraw_owed_ = true; }

  /// Admits `row` if its tier passes `min_tier` or its symbol is watched: for tier A and watched
  /// rows, unless the view is muted, rings the bell when enabled and raises a notification when
  /// enabled (paced); puts the row first with the display's time as its arrival, drops the
  /// oldest beyond `max_alerts`, redraws (not while the detail page is open). A filtered row
  /// changes nothing.
  void add_alert(kestrune_core::AlertRow row);

  /// Raises the notification the pacer held back, when it is due at `now`.
  void notify_held(std::chrono::steady_clock::time_point now);
  /// Puts `sequence` (a terminal escape sequence beside the frames) first in the next output.
  void signal(std::string_view sequence) { signals_.append(sequence); }

  /// Marks every buffered row of `symbol` (byte-for-byte equal) as having breaking news with
  /// the given headline, time text and keywords; the score is replaced only when given.
  /// Redraws once if a row matched; otherwise does nothing.
  void mark_breaking_news(std::string_view symbol, std::string_view headline,
                          const std::optional<std::string>& latest_news_ts,
                          const std::vector<std::string>& keywords,
                          std::optional<float> news_sentiment);

  /// Sets the source state, changed `at` (nothing: now, by the display's clock); a change
  /// redraws once. A source live again after `kGapMarked` or more without being live, once it
  /// has been live, leaves a gap in the tape.
  void set_source_state(SourceState state,
                        std::optional<kestrune_core::LocalDateTime> at = std::nullopt);
  /// Sets the feed line's text; a change redraws once while the view shows the line.
  void set_feed_line(std::string text);
  /// Sets how long the live source has been silent (nothing: not quiet); a change redraws once.
  void set_quiet(std::optional<std::chrono::seconds> quiet);
  /// Sets the size that frames fit, asking for nothing (nothing: unknown, the full frame).
  void set_terminal_size(std::optional<TerminalSize> size) { terminal_ = size; }
  /// Sets the footer's view parts (shown between the mode and the source state, before those
  /// of the view); draws nothing.
  void set_view_parts(std::vector<std::string> parts) { view_parts_ = std::move(parts); }
  /// Sets the view that frames follow; draws nothing.
  void set_view(ViewState view) { view_ = std::move(view); }

  const AlertBuffer& rows() const { return rows_; }
  SourceState source_state() const { return state_; }
  const std::optional<TerminalSize>& terminal_size() const { return terminal_; }
  const std::vector<std::string>& view_parts() const { return view_parts_; }
  const ViewState& view() const { return view_; }
  const DisplaySettings& settings() const { return settings_; }
  /// The state a frame is drawn from; borrows the display's rows and view parts.
  FrameInput frame_input() const;
  /// Rows admitted since the display was created, dropped ones included; the next row admitted
  /// gets this number.
  std::uint64_t admitted() const { return rows_.admitted(); }
  /// Alerts admitted since the display was created, dropped ones included.
  std::uint64_t alerts_admitted() const { return rows_.alerts_admitted(); }
  /// Rows given to `add_alert` since the display was created, admitted or not.
  std::uint64_t received() const { return received_; }
  /// Lines per alert in the view's mode: 1 compact, 2 standard.
  std::size_t lines_per_alert() const;
  /// Alert slots drawn: the view's lines, or fewer when the terminal is too short.
  std::uint64_t slots() const;
  /// H: the height of the alert area in lines (1 when the terminal is too small for it).
  std::size_t area_height() const;

  /// True when output is begun and not all written, or owed (a bell, a redraw).
  bool has_output() const { return !unwritten().empty() || !signals_.empty() || frame_owed(); }
  /// True when a frame (or a redraw from the top) is owed.
  bool frame_owed() const { return frame_owed_ || redraw_owed_; }
  /// What the terminal is to get next: the rest of the output begun earlier, or else, when any
  /// is owed, new output built now: the signals since (a BEL per bell rung, notifications, the
  /// clipboard), then, with a frame, the window title when it changed and a frame of the
  /// current state (after a change of size: the screen cleared, the header and the frame).
  /// Empty when nothing is owed. Valid until the next call of a non-const member.
  std::string_view next_output();
  /// As `next_output`, but new output holds only the signals since: the frame stays owed.
  std::string_view next_signals();
  /// Records that the first `n` bytes of `next_output()` have been written.
  void mark_written(std::size_t n);
  /// The output begun and not yet written; empty when none.
  std::string_view unwritten() const { return std::string_view(output_).substr(written_); }

 private:
  DisplaySettings settings_;
  Clock clock_;
  std::uint64_t received_ = 0;  // rows given to add_alert
  std::string signals_;         // signals since the last output was built
  bool frame_owed_ = false;     // a redraw asked for since then
  bool redraw_owed_ = false;    // the size changed since then: clear and draw from the top
  std::string output_;          // the output begun
  std::size_t written_ = 0;     // of it, the bytes written
  AlertBuffer rows_;
  SourceState state_ = SourceState::Live;  // live (no state shown) until told otherwise
  bool been_live_ = false;                 // set live since the display was made
  std::optional<kestrune_core::LocalDateTime> down_since_;  // the source stopped being live
  std::optional<TerminalSize> terminal_;
  std::vector<std::string> view_parts_;
  ViewState view_;
  std::optional<std::chrono::seconds> quiet_;
  std::string feed_line_;
  NotificationPacer notifier_;
  kestrune_core::AlertRow newest_a_;  // symbol and time of the newest tier A row, for the title
  bool seen_a_ = false;
  std::string title_;  // the window title set last
};

/// The header as `display` prints it in `view`, or in its own view.
std::string build_header(const AlertDisplay& display, const ViewState& view);
std::string build_header(const AlertDisplay& display);
/// A frame of `display` in `view`, or in its own view, with `now` as the footer's clock.
std::string build_frame(const AlertDisplay& display, const ViewState& view,
                        const kestrune_core::LocalDateTime& now);
std::string build_frame(const AlertDisplay& display, const kestrune_core::LocalDateTime& now);
/// The screen cleared, the header and a frame of `display` in `view`, or in its own view.
std::string build_redraw(const AlertDisplay& display, const ViewState& view,
                         const kestrune_core::LocalDateTime& now);
std::string build_redraw(const AlertDisplay& display, const kestrune_core::LocalDateTime& now);

}  // namespace kestrune
