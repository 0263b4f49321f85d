/*
 * Collects alerts, feed state and size changes as flags and pending bytes, and turns them into
 * terminal output only when the writer asks. The mutators set `frame_owed_` or `redraw_owed_`, or
 * append to `signals_`; `next_output` moves the signals into `output_`, adds title and frame, and
 * clears the flags. Until `mark_written` has counted `output_` to its end, `next_output` and
 * `next_signals` hand back its rest and build nothing new.
 */
#include "view/display.hpp"

#include <algorithm>
#include <utility>

namespace kestrune {
namespace {

using kestrune_core::QualityTier;

// Relies on `enum_index` giving a better tier the smaller number: a row passes when its index is
// no greater than the minimum's.
bool tier_admitted(QualityTier tier, QualityTier minimum) {
  return kestrune_core::enum_index(tier) <= kestrune_core::enum_index(minimum);
}

}  // namespace

// `rows_` and `view_` read the member `settings_`, so it must stay declared before them in the
// class.
AlertDisplay::AlertDisplay(DisplaySettings settings, Clock clock)
    : settings_(settings),
      clock_(std::move(clock)),
      rows_(settings_.max_alerts),
      view_(initial_view(settings_)) {}

std::size_t AlertDisplay::lines_per_alert() const {
  return kestrune::lines_per_alert(view_.mode);
}

std::uint64_t AlertDisplay::slots() const {
  return fitting_slots(view_, terminal_);
}

std::size_t AlertDisplay::area_height() const {
  return fitting_area_height(view_, terminal_);
}

FrameInput AlertDisplay::frame_input() const {
  return {rows_,       rows_.admitted(),   state_,           terminal_,
          view_parts_, settings_.min_tier, settings_.colour, quiet_,
          feed_line_};
}

void AlertDisplay::follow_terminal_size(std::optional<TerminalSize> size) {
  if (size == terminal_) return;
  terminal_ = size;
  redraw_owed_ = true;
}

// The text is kept even while the view hides the line, so it is current once the line is shown.
void AlertDisplay::set_feed_line(std::string text) {
  if (text == feed_line_) return;
  feed_line_ = std::move(text);
  if (view_.feed_line) render();
}

void AlertDisplay::set_source_state(SourceState state,
                                    std::optional<kestrune_core::LocalDateTime> at) {
  if (state == state_) return;
  if (state == SourceState::Disconnected && state_ == SourceState::Live) {
    down_since_ = at ? *at : clock_();
  }
  // `state_` starts as Live, so a Disconnected before the first connection also sets
  // `down_since_`; `been_live_` keeps that first wait out of the tape.
  if (state == SourceState::Live && state_ == SourceState::Disconnected && been_live_ &&
      down_since_) {
    // Back after a while without the feed: the hole goes into the tape.
    const kestrune_core::LocalDateTime now = at ? *at : clock_();
    // Measured in UTC, so a shift of local time does not count as an outage. Down at 10:00:00 and
    // back at 10:00:02 gives 2 and is marked; one second is not.
    if (kestrune_core::whole_seconds_between(down_since_->utc, now.utc) >= kGapMarked.count()) {
      rows_.push_gap(FeedGap{*down_since_, now});
    }
  }
  if (state == SourceState::Live) been_live_ = true;
  state_ = state;
  render();
}

void AlertDisplay::set_quiet(std::optional<std::chrono::seconds> quiet) {
  if (quiet == quiet_) return;
  quiet_ = quiet;
  render();
}

std::string_view AlertDisplay::next_output() {
  if (!unwritten().empty()) return unwritten();
  // `output_` is fully written here, so the swap may take its place with the signals, and the
  // clear then drops the old bytes.
  output_.swap(signals_);
  signals_.clear();
  if (settings_.title && frame_owed()) {
    std::string title = window_title(rows_.alert_count(), seen_a_ ? &newest_a_ : nullptr);
    if (title != title_) {
      output_ += title_sequence(title);
      title_ = std::move(title);
    }
  }
  // A redraw already contains a frame, so it wins when both are owed, and both flags are cleared
  // below.
  if (redraw_owed_) {
    output_ += build_redraw(*this, clock_());
  } else if (frame_owed_) {
    output_ += build_frame(*this, clock_());
  }
  written_ = 0;
  frame_owed_ = false;
  redraw_owed_ = false;
  return output_;
}

std::string_view AlertDisplay::next_signals() {
  if (!unwritten().empty()) return unwritten();
  output_.swap(signals_);
  signals_.clear();
  written_ = 0;
  return output_;
}

// Held to the output's size because `unwritten()` calls `substr`, which throws when its start lies
// past the end.
void AlertDisplay::mark_written(std::size_t n) {
  written_ = std::min(written_ + n, output_.size());
}

void AlertDisplay::add_alert(kestrune_core::AlertRow row) {
  ++received_;
  const bool watched = !view_.watch.empty() && is_watched(view_.watch, row.symbol);
  if (!watched && !tier_admitted(row.tier, settings_.min_tier)) return;
  if ((watched || row.tier == QualityTier::A) && !view_.muted) {
    if (settings_.audio_alerts) signals_.push_back('\a');
    if (settings_.notify != NotifyStyle::None) {
      // No body means nothing is sent now; `notify_held` asks the pacer later for what it held
      // back.
      if (auto body = notifier_.offer(row, std::chrono::steady_clock::now())) {
        signals_ += notification_sequence(settings_.notify, "Kestrune", *body, settings_.tmux);
      }
    }
  }
  // Symbol and time are copied here because `row` is moved into the buffer below.
  if (row.tier == QualityTier::A) {
    newest_a_.symbol = row.symbol;
    newest_a_.timestamp = row.timestamp;
    seen_a_ = true;
  }
  rows_.push(std::move(row), clock_());
  // The detail page shows one row: new ones are counted and belled, not drawn.
  if (!view_.detail) render();
}

// While muted the pacer is not asked, so nothing is taken from it. The signal goes out without
// asking for a frame.
void AlertDisplay::notify_held(std::chrono::steady_clock::time_point now) {
  if (settings_.notify == NotifyStyle::None || view_.muted) return;
  if (auto body = notifier_.due(now)) {
    signals_ += notification_sequence(settings_.notify, "Kestrune", *body, settings_.tmux);
  }
}

void AlertDisplay::mark_breaking_news(std::string_view symbol, std::string_view headline,
                                      const std::optional<std::string>& latest_news_ts,
                                      const std::vector<std::string>& keywords,
                                      std::optional<float> news_sentiment) {
  // Kept once for the symbol, not copied into its rows.
  if (rows_.mark_news(symbol, RowNews{std::string(headline), latest_news_ts, keywords},
                      news_sentiment)) {
    render();
  }
}

std::string build_header(const AlertDisplay& display, const ViewState& view) {
  return build_header(display.frame_input(), view);
}

std::string build_header(const AlertDisplay& display) {
  return build_header(display, display.view());
}

// Taking the view separately lets a caller draw another one without `set_view`; rows and feed
// state still come from `display`.
std::string build_frame(const AlertDisplay& display, const ViewState& view,
                        const kestrune_core::LocalDateTime& now) {
  return build_frame(display.frame_input(), view, now);
}

std::string build_frame(const AlertDisplay& display, const kestrune_core::LocalDateTime& now) {
  return build_frame(display, display.view(), now);
}

std::string build_redraw(const AlertDisplay& display, const ViewState& view,
                         const kestrune_core::LocalDateTime& now) {
  return build_redraw(display.frame_input(), view, now);
}

std::string build_redraw(const AlertDisplay& display, const kestrune_core::LocalDateTime& now) {
  return build_redraw(display, display.view(), now);
}

}  // namespace kestrune
