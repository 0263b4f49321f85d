// Writing the display's output (display.hpp) to the terminal.
//
// `print_header` and `clear_area` run before and after the main loop and wait until the
// terminal has taken every byte. While the main loop runs, `ScreenWriter` writes without ever
// waiting: it makes the descriptor non-blocking, writes what the terminal takes now and offers
// a readiness wait for when it takes more, so a slow terminal never holds the loop or its quit
// keys. What it could not write yet stays in the display, which builds nothing newer until
// that is written; `clear_area` writes what is left before blanking the area. Frames come at
// the display's pace (`FramePacer`): a change after a quiet spell is drawn at once, and after a
// frame the next is not built before the frame interval has passed, so frames that would be
// replaced before any display could show them are never built; the next shows the state of its
// time. Bells rung meanwhile are written at once, ahead of the frame they belong to, and
// `draw_at_once` lets a frame that must not wait (a resize) through.
//
// The descriptor is not owned. Standard output usually shares its open file (and so its file
// status flags) with standard input: the writer and the keyboard each restore the flags they
// found, in the reverse order of their creation. A descriptor the reactor cannot watch (a
// regular file) is written to with waiting writes, which a file serves at once. Used by the
// root task alone; not thread-safe.
//
//     ScreenWriter screen(executor, STDOUT_FILENO, 1s / 120);
//     screen.write(display);                                // what the terminal takes now
//     if (display.has_output() && !screen.ready()) co_await screen.async_wait_ready(use_awaitable);
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>

#include "terminal/file_flags.hpp"
#include "view/display.hpp"

namespace kestrune {

/// Reads the size of the terminal on `fd` into `display`, then writes the header and the
/// empty lines that reserve the alert area, waiting until all is written. Flushes C stdio's
/// standard output first, so earlier lines printed through it come before the header.
void print_header(AlertDisplay& display, int fd);

/// Writes all the display owes: the rest of the output begun, then any bells and frame owed
/// (a frame held back by the frame pacer, say). Waits until all is written; flushes C stdio's
/// standard output first. Frames are written while the terminal is raw: call it before the
/// terminal's modes are given back.
void write_owed(AlertDisplay& display, int fd);

/// Writes all the display owes (`write_owed`), then blanks the alert area and leaves the cursor
/// at its first line; the header stays. Waits until all is written.
void clear_area(AlertDisplay& display, int fd);

/// Writes the rest of the output begun, so that the area on screen is whole and the cursor at
/// the start of the line below it (for a stop of the process: the shell writes there). Waits
/// until all is written.
void leave_area(AlertDisplay& display, int fd);

/// When a frame may be built: at once after a quiet spell, else an interval after the frame
/// before. Pure: the time is passed in.
class FramePacer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit FramePacer(Clock::duration interval) : interval_(interval) {}

  /// Whether a frame may be built at `now`.
  bool due(Clock::time_point now) const { return now >= next_; }
  /// When the next frame may be built.
  Clock::time_point next_due() const { return next_; }
  /// Records a frame built at `now`: the next waits the interval.
  void built(Clock::time_point now) { next_ = now + interval_; }
  /// Lets the next frame be built at once.
  void release() { next_ = Clock::time_point::min(); }
  Clock::duration interval() const { return interval_; }

 private:
  Clock::duration interval_;
  Clock::time_point next_ = Clock::time_point::min();
};

class ScreenWriter {
 public:
  using Clock = FramePacer::Clock;

  /// Frames at most once per `interval` (none: each at once), timed by `clock`.
  ScreenWriter(boost::asio::any_io_executor executor, int fd,
               Clock::duration interval = Clock::duration::zero(),
               std::function<Clock::time_point()> clock = Clock::now);
  ScreenWriter(const ScreenWriter&) = delete;
  ScreenWriter& operator=(const ScreenWriter&) = delete;
  ~ScreenWriter();

  /// Writes of `display`'s output what the descriptor takes now, building new output when the
  /// begun output is all written and more is owed. Never waits (but on a descriptor that cannot
  /// be watched). A frame is not built until the pacer lets it: it stays owed, and only the
  /// bells owed are written meanwhile. A failed write drops the rest of that output, as a
  /// terminal that is gone would.
  void write(AlertDisplay& display);
  /// True unless the last `write` found the descriptor full or left a frame held back by the
  /// interval. Makes no system call: a terminal read since is seen by `async_wait_ready`.
  bool ready() const;
  /// True while the last `write` left a frame owed and unbuilt and the interval has not passed.
  bool held_back() const { return holding_ && !pacer_.due(clock_()); }
  /// Lets the next frame be built at once, whenever the last was.
  void draw_at_once() { pacer_.release(); }
  /// For a stop of the process: the descriptor's flags as the writer found them, until
  /// `resume`.
  void suspend() noexcept { saved_flags_.set_aside(); }
  void resume() noexcept { saved_flags_.reapply(); }
  /// Completes with `void(error_code)` once owed output held back by the interval may be built
  /// or, when none is, once the descriptor takes bytes (at once if it does now, or if it cannot
  /// be watched); operation_aborted when cancelled.
  template <class CompletionToken>
  auto async_wait_ready(CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
        [this](auto handler) {
          if (held_back()) {
            pace_.expires_at(pacer_.next_due());
            pace_.async_wait(std::move(handler));
            return;
          }
          // The reactor reports a change to writable; one that came before the wait began is
          // seen here.
          if (ready() || !saved_flags_.active()) {
            auto executor = descriptor_.get_executor();
            boost::asio::post(executor,
                              boost::asio::append(std::move(handler), boost::system::error_code{}));
            return;
          }
          descriptor_.async_wait(boost::asio::posix::stream_descriptor::wait_write,
                                 std::move(handler));
        },
        token);
  }

 private:
  int fd_;
  SavedFileFlags saved_flags_;  // not active: the flags were left alone
  boost::asio::posix::stream_descriptor descriptor_;
  FramePacer pacer_;
  std::function<Clock::time_point()> clock_;
  bool holding_ = false;  // the last write left a frame owed and unbuilt for the interval
  bool full_ = false;     // the last write found the descriptor full
  boost::asio::steady_timer pace_;
};

}  // namespace kestrune
