/*
 * Checks the rules of the queue itself: order, the two ways of closing it, and waits that only
 * report readiness. Items go in with push_or_drop and come out with try_pop; a wait never takes
 * one, so a wait that is cancelled or destroyed loses nothing. Contexts are run by hand to fix the
 * moment at which a handler may run.
 */
#include "async/never_blocking_queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>

// The event channel is this queue behind sender handles: event_channel_test.cpp covers the
// waits across threads; these cases cover what only the queue itself offers.

namespace quorvel_common {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Queue = NeverBlockingQueue<int>;

// Closing refuses new items but keeps the queued ones, so closed() turns true only after the last
// is popped. ready() stays true at the end, which lets a waiting reader wake up and find out.
TEST(NeverBlockingQueue, ItemsComeOutInOrderThenTheEnd) {
  auto queue = std::make_shared<Queue>();
  EXPECT_FALSE(queue->ready());
  EXPECT_TRUE(queue->push_or_drop(1));
  EXPECT_TRUE(queue->push_or_drop(2));
  queue->close();
  EXPECT_FALSE(queue->push_or_drop(3)) << "after the end: dropped";
  EXPECT_TRUE(queue->ready());
  EXPECT_EQ(queue->try_pop(), 1);
  EXPECT_FALSE(queue->closed());
  EXPECT_EQ(queue->try_pop(), 2);
  EXPECT_EQ(queue->try_pop(), std::nullopt);
  EXPECT_TRUE(queue->closed());
  EXPECT_TRUE(queue->ready());
}

// Unlike close, close_receiver also discards what is queued: the 1 accepted before it is gone.
TEST(NeverBlockingQueue, AClosedReceiverDropsEverythingAndAbortsItsWait) {
  auto queue = std::make_shared<Queue>();
  EXPECT_TRUE(queue->push_or_drop(1));
  queue->close_receiver();
  EXPECT_FALSE(queue->push_or_drop(2));
  EXPECT_EQ(queue->try_pop(), std::nullopt);
  EXPECT_TRUE(queue->closed());

  // A second queue is needed because the first is already closed and could not park a wait.
  auto waited = std::make_shared<Queue>();
  asio::io_context io;
  std::optional<boost::system::error_code> result;
  waited->async_wait_ready(
      asio::bind_executor(io, [&](boost::system::error_code ec) { result = ec; }));
  EXPECT_EQ(io.poll(), 0u) << "parked: nothing to run yet";
  waited->close_receiver();
  io.run();
  EXPECT_EQ(result, asio::error::operation_aborted);
}

TEST(NeverBlockingQueue, ALostRaceTakesNothing) {
  auto queue = std::make_shared<Queue>();
  asio::io_context io;
  int timer_won = 0, ready_won = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io, std::chrono::milliseconds(5));
        // The operator cancels the losing wait and resumes once both have finished. Index 0 is the
        // queue and index 1 the timer.
        auto first = co_await (queue->async_wait_ready(asio::use_awaitable) ||
                               timer.async_wait(asio::use_awaitable));
        timer_won += first.index() == 1;
        queue->push_or_drop(7);  // nobody waits now; the item must still be there
        // The item is already queued, so the queue wins at once; five seconds only bound the test
        // if it does not.
        asio::steady_timer slow(io, std::chrono::seconds(5));
        auto second = co_await (queue->async_wait_ready(asio::use_awaitable) ||
                                slow.async_wait(asio::use_awaitable));
        ready_won += second.index() == 0;
      },
      asio::detached);
  io.run();
  EXPECT_EQ(timer_won, 1);
  EXPECT_EQ(ready_won, 1);
  EXPECT_EQ(queue->try_pop(), 7);
}

// The inner scope destroys the context, and the suspended coroutine with it. The queue outlives
// both, so a later push must find no handler left to post.
TEST(NeverBlockingQueue, AWaitParkedInAContextThatWentAwayIsDroppedUnrun) {
  auto queue = std::make_shared<Queue>();
  bool resumed = false;
  {
    asio::io_context io;
    bool parked = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          parked = true;  // the wait below parks in the same step
          co_await queue->async_wait_ready(asio::use_awaitable);
          resumed = true;
        },
        asio::detached);
    while (!parked) io.run_one();
    io.poll();
    ASSERT_FALSE(io.stopped()) << "the parked wait keeps work outstanding";
  }
  EXPECT_TRUE(queue->push_or_drop(1)) << "must not touch the destroyed context";
  EXPECT_FALSE(resumed);
  EXPECT_EQ(queue->try_pop(), 1);
}

}  // namespace
}  // namespace quorvel_common
