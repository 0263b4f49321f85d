/*
 * Checks that the timer counts ticks on a fixed grid and that waiting is separate from taking.
 * wait_ready only lasts until a tick is due; take_tick consumes it and moves the deadline on by
 * one period.
 */
#include "async/periodic_timer.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <thread>

#include "run_task.hpp"

namespace quorvel_common {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(PeriodicTimer, FirstTickAtOnceThenMissedTicksBackToBack) {
  asio::io_context io;
  constexpr auto period = 20ms;
  PeriodicTimer timer(io.get_executor(), period);
  const auto start = timer.next_deadline();
  EXPECT_TRUE(timer.take_tick()) << "the first tick is due at once";

  // Sleeping 2.5 periods passes the deadlines at 20 and 40 ms. A slow machine may pass more, hence
  // the lower bound; with two ticks taken the next deadline is 60 ms after the start.
  std::this_thread::sleep_until(start + 2 * period + period / 2);  // two ticks missed
  int ticks = 0;
  while (timer.take_tick()) ++ticks;
  EXPECT_GE(ticks, 2);
  EXPECT_EQ(timer.next_deadline(), start + (ticks + 1) * period)
      << "deadlines stay on the period grid";
}

TEST(PeriodicTimer, WaitingTakesNoTick) {
  asio::io_context io;
  constexpr auto period = 20ms;
  PeriodicTimer timer(io.get_executor(), period);
  // The closure is a temporary that lives until run_task returns, so the coroutine can use its
  // captures throughout.
  kestrune_test::run_task(io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(timer.take_tick());
    const auto due = timer.next_deadline();
    co_await timer.wait_ready();
    EXPECT_GE(PeriodicTimer::Clock::now(), due) << "the wait lasts until the tick is due";
    co_await timer.wait_ready();  // still due: nothing was taken
    EXPECT_TRUE(timer.take_tick());
    EXPECT_EQ(timer.next_deadline(), due + period);
  }());
}

}  // namespace
}  // namespace quorvel_common
