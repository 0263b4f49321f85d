// The main loop: redraws on a fixed period, applies consumer events, and applies keys to the view.
//
// Runs on the root task and owns nothing but what it creates: the refresh timer, the resize
// watch, the keyboard source and the screen writer, all released when it returns (so the
// keyboard's and the screen's descriptors get their original flags back before the shell
// prints its last line). Each iteration first writes to the screen what the terminal takes now
// (see below), then waits until the timer, the event channel, a terminal resize or the
// keyboard is ready, or the screen can take more output (readiness only: a lost race
// loses no item; each source's wait stays armed across iterations until it completes, see
// async/readiness_watch.hpp), then examines the four sources starting at a random one and handles
// the first that is ready. A resize that changed the size redraws header and area from the top.
// Keys change the view (see view_state.hpp), which the loop owns and hands to the display.
// The footer shows the source as connecting from the start until the first Connected event.
// Returns when a quit key was pressed or the keyboard's input ended (the terminal is gone),
// after setting the shutdown signal, when the signal was set from outside (a stop signal), or
// when the event channel has closed and been drained, without touching the signal.
//
// Job control. The terminal's suspend character (Ctrl+Z) and SIGTSTP give the terminal back
// (raw mode off, the descriptors' flags as found), stop the process, and on its return take the
// terminal again and draw header and area afresh; SIGCONT alone draws them afresh. What the
// terminal has not taken by then stays in the display, for `clear_area` to write.
//
// Batching. Handling the event channel takes every event already waiting, up to
// `EventBatch::max_events` or until `EventBatch::max_time` has passed, and applies each exactly
// as one by one (filter, bell, insert, trim, news marking); the display then owes one frame for
// the whole batch. The other sources, the quit keys among them, are examined between batches
// (from the random start, as ever), so in a flood a quit key waits for a batch or two.
//
// Drawing. Changes only ask the display for a redraw; the screen writer builds the frame when
// the terminal can take it, from the state of that moment, and writes it without waiting, the
// bells rung since in front of it. Frames come at the display's pace: the first change after a
// quiet spell is drawn at once, and after a frame the next waits the frame interval
// (`MainLoopOptions::frame_interval`); what comes meanwhile is drawn together in the next frame.
// With bells on, events are applied as they come, and their bells written at once; with bells
// off they wait in the channel until the frame is due, so a burst wakes the loop once per frame.
// A resize is drawn at once (see screen_writer.hpp). Frames are never queued: while the terminal is
// slow, the changes that arrive meanwhile are all in the next frame, and a frame begun is written
// to its end before a newer one is built. The screen left after a burst is the one per-event
// drawing would have left; only frames nobody could have seen are skipped.
#pragma once

#include <unistd.h>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>

#include "async/shutdown_signal.hpp"
#include "model/news_context.hpp"
#include "model/session_record.hpp"
#include "sources/consumer_event.hpp"
#include "terminal/terminal.hpp"
#include "view/display.hpp"
#include "view/feed_status.hpp"

namespace kestrune {

inline constexpr int kDefaultMaxFps = 120;

/// The frame interval for at most `max_fps` frames a second (1 or more).
constexpr std::chrono::nanoseconds frame_interval_of(int max_fps) {
  return std::chrono::nanoseconds{std::chrono::seconds{1}} / (max_fps < 1 ? 1 : max_fps);
}

/// How much of the event channel one iteration of the loop takes at most.
struct EventBatch {
  std::size_t max_events = 1000;
  std::chrono::microseconds max_time{2000};  // an event begun within it is finished
};

/// Sees each change of the source's connection, with the instant it counts from (the one the
/// display marks it at): a recorder.
using ChangeWatch =
    std::function<void(kestrune_core::ConnectionChange, const kestrune_core::UtcDateTime&)>;

struct MainLoopOptions {
  int keyboard_fd = STDIN_FILENO;                  // read, never closed
  std::chrono::milliseconds update_interval{500};  // refresh period, positive
  int screen_fd = STDOUT_FILENO;                   // written, never closed
  EventBatch batch{};
  // After a frame, the next is not built before this has passed (1/`display.max_fps` s): in a
  // burst, frames that would be replaced before any display could show them are skipped. A
  // change after a quiet spell is drawn at once.
  std::chrono::nanoseconds frame_interval = frame_interval_of(kDefaultMaxFps);
  bool replay = false;  // the footer says the rows are replayed
  // What the feed line calls the source: "rabbitmq", "websocket {host}:{port}", "replay {file}".
  std::string source{};
  // Sees each change of the source's connection (a recorder); empty: nobody watches.
  ChangeWatch record_change{};
  // A live source silent this long shows "quiet {age}" in the footer (0: never; a replay never).
  std::chrono::seconds quiet_after{60};
  // Set from outside (a stop signal): the loop returns as after a quit key.
  quorvel_common::ShutdownReceiver stop_requested{};
  // The terminal's raw mode, given back while the process is stopped (Ctrl+Z, SIGTSTP); none:
  // only the descriptors' flags are.
  RawMode* terminal_mode = nullptr;
};

boost::asio::awaitable<void> run_main_loop(AlertDisplay& display,
                                           kestrune_core::ConsumerEventReceiver& events,
                                           const quorvel_common::ShutdownSender& shutdown,
                                           MainLoopOptions options);

/// Applies one consumer event to the display: rows are added (an evaluated alert converted
/// first), breaking news marks the rows of its symbol, Connected makes the source live,
/// Disconnected and Error make it disconnected. With `feed`, the event is also noted there as
/// applied at `now`.
void apply_event(AlertDisplay& display, kestrune_core::ConsumerEvent event,
                 FeedStatus* feed = nullptr, SteadyTime now = {},
                 const ChangeWatch& record_change = {});

/// Applies the events waiting in `events` in order, each as `apply_event` does, until none is
/// waiting (or the channel is closed), `batch.max_events` are applied or `batch.max_time` has
/// passed; one waiting event is applied in any case. Returns how many were applied. Never
/// waits.
std::size_t apply_waiting_events(AlertDisplay& display,
                                 kestrune_core::ConsumerEventReceiver& events, EventBatch batch,
                                 FeedStatus* feed = nullptr, const ChangeWatch& record_change = {});

/// Breaking news of `news` applied to the display's rows of its symbol; nothing when the
/// context has no breaking news.
void apply_news(AlertDisplay& display, const kestrune_core::NewsContext& news);

}  // namespace kestrune
