// AlertDisplay: the alert buffer and its drawing on the terminal.
//
// The display prints a fixed header once, then redraws in place below it an alert area of
// fixed height H = display_lines × k + 4 (k: 1 line per alert in compact mode, 2 in standard
// mode) by moving the cursor up H lines and rewriting every line. It draws into the normal
// screen with ANSI sequences and never asks the terminal for its size.
//
// Owned by the root task alone; not thread-safe. Output goes to one file descriptor (standard
// output by default). Each frame is built whole by the pure `build_frame` and written with a
// single write loop, so the terminal never shows half a frame. Texts from the feed are drawn
// with control characters replaced by U+FFFD (see text_cells.hpp).
//
//     AlertDisplay display(settings);
//     display.print_header();          // before raw mode
//     display.add_alert(row);          // tier filter, bell, buffer, redraw
//     display.render();                // on every timer tick
//     display.clear_area();            // at shutdown, after raw mode is off
#pragma once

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
#include "config.hpp"
#include "model/date_time.hpp"

namespace kestrune {

/// What the display takes from the configuration.
struct DisplaySettings {
  std::uint64_t max_alerts = 1000;  // most rows kept
  std::uint64_t display_lines = 3;  // alert slots in the area
  bool audio_alerts = true;         // bell for admitted tier A rows
  DisplayMode display_mode = DisplayMode::Standard;
  kestrune_core::QualityTier min_tier = kestrune_core::QualityTier::C;  // lowest tier admitted
};

class AlertDisplay {
 public:
  /// The current local time; injectable so frames can be compared in tests.
  using Clock = std::function<kestrune_core::LocalDateTime()>;

  /// An empty buffer. No room is set aside up front: the buffer grows with what it holds, so a
  /// huge `max_alerts` costs nothing until rows arrive.
  explicit AlertDisplay(DisplaySettings settings, int out_fd = 1,
                        Clock clock = kestrune_core::local_now);

  /// Writes the header and H empty lines that reserve the alert area. Flushes C stdio's
  /// standard output first, so earlier lines printed through it come before the header.
  void print_header();
  /// Redraws the alert area: one frame, one write loop.
  void render();
  /// Blanks the alert area and leaves the cursor at its first line; the header stays.
  void clear_area();

  /// Admits `row` if its tier passes `min_tier`: rings the bell for tier A when enabled, puts
  /// the row first, drops the oldest beyond `max_alerts`, redraws. A filtered row changes
  /// nothing.
  void add_alert(kestrune_core::AlertRow row);

  /// Marks every buffered row of `symbol` (byte-for-byte equal) as having breaking news with
  /// the given headline, time text and keywords; the score is replaced only when given.
  /// Redraws once if a row matched; otherwise does nothing.
  void mark_breaking_news(std::string_view symbol, std::string_view headline,
                          const std::optional<std::string>& latest_news_ts,
                          const std::vector<std::string>& keywords,
                          std::optional<float> news_sentiment);

  const std::deque<kestrune_core::AlertRow>& rows() const { return rows_; }
  const DisplaySettings& settings() const { return settings_; }
  /// Lines per alert: 1 compact, 2 standard.
  std::size_t lines_per_alert() const;
  /// H: the height of the alert area in lines.
  std::size_t area_height() const;

 private:
  DisplaySettings settings_;
  int out_fd_;
  Clock clock_;
  std::deque<kestrune_core::AlertRow> rows_;
};

/// The header lines followed by `area_height` line feeds.
std::string build_header(std::size_t area_height);

/// One whole frame of the alert area of `display`, with `now` as the footer's clock.
std::string build_frame(const AlertDisplay& display, const kestrune_core::LocalDateTime& now);

/// The bytes that blank an area of `area_height` lines.
std::string build_clear_area(std::size_t area_height);

}  // namespace kestrune
