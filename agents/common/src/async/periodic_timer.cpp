/*
 * Compares the steady clock with a stored deadline that only take_tick moves.
 */
#include "async/periodic_timer.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace quorvel_common {

PeriodicTimer::PeriodicTimer(boost::asio::any_io_executor executor, Clock::duration period)
    : timer_(std::move(executor)), period_(period), deadline_(Clock::now()) {}

bool PeriodicTimer::ready() const {
  return Clock::now() >= deadline_;
}

bool PeriodicTimer::take_tick() {
  if (!ready()) return false;
  // Adds to the old deadline, not to the current time: 1200 ms past it with a 500 ms period, three
  // calls succeed.
  deadline_ += period_;
  return true;
}

boost::asio::awaitable<void> PeriodicTimer::wait_ready() {
  if (ready()) co_return;
  co_await async_wait_ready(boost::asio::use_awaitable);
}

}  // namespace quorvel_common
