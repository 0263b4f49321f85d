// JobControlWatch: the stop and continue signals of job control (SIGTSTP, SIGCONT) while the
// program holds the terminal in raw mode.
//
// From construction on, SIGTSTP no longer stops the process at once: the watch remembers that
// it came, so the main loop can first give the terminal back (raw mode off, its file flags as
// found) and then stop the process with `stop_process`. SIGCONT is remembered too: after a stop
// the program did not see coming (SIGSTOP), the screen is drawn afresh. Readiness only, like
// `ResizeWatch`: a wait that loses a race loses nothing. Used by one task; not thread-safe. When
// a signal cannot be listened for, the failure is logged and that signal keeps its default
// action. Destroyed, the watch gives SIGTSTP its default action back.
//
//     JobControlWatch jobs(executor);
//     co_await jobs.async_wait_ready(use_awaitable);
//     if (jobs.take().stop) { give_back_terminal(); jobs.stop_process(); take_terminal(); }
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/signal_set.hpp>

#include <memory>
#include <utility>

#include "async/event_channel.hpp"

namespace kestrune {

class JobControlWatch {
 public:
  /// What came since the last `take`.
  struct Signals {
    bool stop = false;       // SIGTSTP
    bool continued = false;  // SIGCONT
  };

  explicit JobControlWatch(const boost::asio::any_io_executor& executor);
  JobControlWatch(const JobControlWatch&) = delete;
  JobControlWatch& operator=(const JobControlWatch&) = delete;
  ~JobControlWatch();

  /// True when a signal came since the last `take`. Never waits.
  bool ready() const { return state_->signalled.receiver.ready(); }
  /// Completes with `void(error_code)` once `ready()`; operation_aborted when cancelled.
  template <class CompletionToken>
  auto async_wait_ready(CompletionToken&& token) {
    return state_->signalled.receiver.async_wait_ready(std::forward<CompletionToken>(token));
  }
  /// The signals that came since the last call; forgets them.
  Signals take();

  /// Stops the process as SIGTSTP's default action does, and returns once it is continued, or
  /// at once when the system does not stop it (an orphaned process group, with no shell to
  /// continue it). A SIGTSTP that comes meanwhile is taken by the same stop.
  void stop_process();

 private:
  struct State {
    explicit State(const boost::asio::any_io_executor& executor) : signals(executor) {}
    boost::asio::signal_set signals;
    quorvel_common::EventChannel<int> signalled = quorvel_common::make_event_channel<int>();
  };

  static void listen(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  bool stop_watched_ = false;  // SIGTSTP is in the set
};

}  // namespace kestrune
