// PeriodicTimer: ticks every `period`, the first at once, missed ticks delivered back to back.
//
// The timer keeps the deadline of its next tick. A tick is due once the clock has reached that
// deadline; taking it moves the deadline on by exactly one period, so ticks missed while the
// owner was busy stay due and come one after another until the timer has caught up. Waiting
// is for readiness only: a wait never takes a tick, so it can lose a race (`||`) or be cancelled
// without losing one. Used by one task; not thread-safe.
//
//     PeriodicTimer timer(executor, 500ms);
//     co_await timer.wait_ready();
//     if (timer.take_tick()) render();
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <utility>

namespace quorvel_common {

class PeriodicTimer {
 public:
  using Clock = std::chrono::steady_clock;

  /// `period` must be positive.
  PeriodicTimer(boost::asio::any_io_executor executor, Clock::duration period);

  /// True when a tick is due.
  bool ready() const;
  /// Takes the due tick, if there is one.
  bool take_tick();
  /// Completes once a tick is due; takes nothing. Throws boost::system::system_error when
  /// cancelled.
  boost::asio::awaitable<void> wait_ready();
  /// Completes with `void(error_code)` once a tick is due (operation_aborted when cancelled);
  /// takes nothing. One wait at a time: a new one cancels the one pending.
  template <class CompletionToken>
  auto async_wait_ready(CompletionToken&& token) {
    timer_.expires_at(deadline_);  // already passed when a tick is due: completes at once
    return timer_.async_wait(std::forward<CompletionToken>(token));
  }

  Clock::time_point next_deadline() const { return deadline_; }

 private:
  boost::asio::steady_timer timer_;
  Clock::duration period_;
  Clock::time_point deadline_;
};

}  // namespace quorvel_common
