// The main loop: redraws on a fixed period, applies consumer events, and applies keys to the view.
//
// Runs on the root task and owns nothing but what it creates: the refresh timer, the resize
// watch and the keyboard source, all released when it returns (so the keyboard's descriptor
// gets its original flags back before the shell prints its last line). Each iteration waits
// until the timer, the event channel, a terminal resize or the keyboard is ready (readiness
// only: a lost race loses no item), then examines the four starting at a random one and
// handles exactly one item. A resize that changed the size redraws header and area at once.
// Keys change the view (see view_state.hpp), which the loop owns and hands to the display.
// The footer shows the source as connecting from the start until the first Connected event.
// Returns when a quit key was pressed, after setting the shutdown signal, or when the event
// channel has closed and been drained, without touching the signal.
#pragma once

#include <unistd.h>
#include <boost/asio/awaitable.hpp>

#include <chrono>

#include "async/shutdown_signal.hpp"
#include "display.hpp"
#include "model/news_context.hpp"
#include "sources/consumer_event.hpp"

namespace kestrune {

struct MainLoopOptions {
  int keyboard_fd = STDIN_FILENO;                  // read, never closed
  std::chrono::milliseconds update_interval{500};  // refresh period, positive
  bool replay = false;                             // the footer says the rows are replayed
};

boost::asio::awaitable<void> run_main_loop(AlertDisplay& display,
                                           kestrune_core::ConsumerEventReceiver& events,
                                           const kestrune_core::ShutdownSender& shutdown,
                                           MainLoopOptions options);

/// Applies one consumer event to the display: rows are added (an evaluated alert converted
/// first), breaking news marks the rows of its symbol, Connected makes the source live,
/// Disconnected and Error make it disconnected.
void apply_event(AlertDisplay& display, kestrune_core::ConsumerEvent event);

/// Breaking news of `news` applied to the display's rows of its symbol; nothing when the
/// context has no breaking news.
void apply_news(AlertDisplay& display, const kestrune_core::NewsContext& news);

}  // namespace kestrune
