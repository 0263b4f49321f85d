#include "async/unbounded_async_queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>
#include <vector>

namespace quorvel_common {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Queue = UnboundedAsyncQueue<int>;

TEST(UnboundedAsyncQueue, ItemsComeOutInOrderThenTheEnd) {
  auto queue = std::make_shared<Queue>();
  EXPECT_FALSE(queue->ready());
  queue->push(1);
  queue->push(2);
  queue->close();
  queue->push(3);  // after the end: dropped
  EXPECT_TRUE(queue->ready());
  EXPECT_EQ(queue->try_pop(), 1);
  EXPECT_FALSE(queue->finished());
  EXPECT_EQ(queue->try_pop(), 2);
  EXPECT_EQ(queue->try_pop(), std::nullopt);
  EXPECT_TRUE(queue->finished());
  EXPECT_TRUE(queue->ready());
}

TEST(UnboundedAsyncQueue, AClosedReceiverDropsEverything) {
  auto queue = std::make_shared<Queue>();
  queue->push(1);
  queue->close_receiver();
  queue->push(2);
  EXPECT_EQ(queue->try_pop(), std::nullopt);
  EXPECT_TRUE(queue->finished());
}

TEST(UnboundedAsyncQueue, ALostRaceTakesNothing) {
  auto queue = std::make_shared<Queue>();
  asio::io_context io;
  int timer_won = 0, ready_won = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io, std::chrono::milliseconds(5));
        auto first = co_await (queue->async_wait_ready(asio::use_awaitable) ||
                               timer.async_wait(asio::use_awaitable));
        timer_won += first.index() == 1;
        queue->push(7);  // nobody waits now; the item must still be there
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

TEST(UnboundedAsyncQueue, ManyProducersOneConsumerLoseNothing) {
  auto queue = std::make_shared<Queue>();
  constexpr int producers = 4, per_producer = 5000;
  asio::io_context io;
  long long sum = 0;
  int count = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (count < producers * per_producer) {
          co_await queue->async_wait_ready(asio::use_awaitable);
          while (auto item = queue->try_pop()) {
            sum += *item;
            ++count;
          }
        }
      },
      asio::detached);
  std::thread consumer([&] { io.run(); });
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&] {
      for (int i = 1; i <= per_producer; ++i) queue->push(i);
    });
  }
  for (auto& t : threads) t.join();
  consumer.join();
  EXPECT_EQ(count, producers * per_producer);
  EXPECT_EQ(sum, static_cast<long long>(producers) * per_producer * (per_producer + 1) / 2);
}

TEST(UnboundedAsyncQueue, AWaitParkedInAContextThatWentAwayIsDroppedUnrun) {
  auto queue = std::make_shared<Queue>();
  bool resumed = false;
  {
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await queue->async_wait_ready(asio::use_awaitable);
          resumed = true;
        },
        asio::detached);
    io.run_for(std::chrono::milliseconds(10));  // parked: the queue keeps it waiting
  }
  queue->push(1);  // must not touch the destroyed context
  EXPECT_FALSE(resumed);
  EXPECT_EQ(queue->try_pop(), 1);
}

}  // namespace
}  // namespace quorvel_common
