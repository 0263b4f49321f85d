// ResizeWatch: news that the terminal may have changed its size (SIGWINCH).
//
// Listens for the window-change signal from construction on and remembers that one came, so
// the main loop can wait for it beside its other sources (readiness only: a wait that loses a
// race loses nothing) and read the new size itself. Signals that come before `take` are taken
// together. Used by one task; not thread-safe. When the signal cannot be listened for, the
// failure is logged and the watch never becomes ready. The signal's handler shares the watch's
// state only while the watch lives: one that runs after it is gone (a completion already
// queued when it was destroyed) touches nothing.
//
//     ResizeWatch resizes(executor);
//     co_await resizes.async_wait_ready(use_awaitable);
//     if (resizes.take()) display.follow_terminal_size(read_terminal_size(STDOUT_FILENO));
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/signal_set.hpp>

#include <memory>
#include <utility>

#include "async/event_channel.hpp"

namespace kestrune {

class ResizeWatch {
 public:
  explicit ResizeWatch(const boost::asio::any_io_executor& executor);
  ResizeWatch(const ResizeWatch&) = delete;
  ResizeWatch& operator=(const ResizeWatch&) = delete;
  ~ResizeWatch();

  /// True when a signal came since the last `take`. Never waits.
  bool ready() const { return state_->signalled.receiver.ready(); }
  /// Completes with `void(error_code)` once `ready()`; operation_aborted when cancelled.
  template <class CompletionToken>
  auto async_wait_ready(CompletionToken&& token) {
    return state_->signalled.receiver.async_wait_ready(std::forward<CompletionToken>(token));
  }
  /// Whether a signal came since the last call; forgets the signals that came.
  bool take();

 private:
  struct State {
    explicit State(const boost::asio::any_io_executor& executor) : signals(executor) {}
    boost::asio::signal_set signals;
    quorvel_common::EventChannel<bool> signalled = quorvel_common::make_event_channel<bool>();
  };

  static void listen(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

}  // namespace kestrune
