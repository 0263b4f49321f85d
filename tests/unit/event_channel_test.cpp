#include "async/event_channel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include "run_task.hpp"

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorvel_common {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

TEST(EventChannel, DeliversInOrderThenReportsClosedAfterLastSender) {
  auto [tx, rx] = make_event_channel<std::string>();
  auto copy = tx;
  EXPECT_FALSE(rx.ready());
  EXPECT_EQ(rx.try_receive(), std::nullopt);

  EXPECT_TRUE(tx.send("a"));
  EXPECT_TRUE(copy.send("b"));
  tx.release();
  EXPECT_FALSE(rx.closed());
  copy.release();  // the last sender: closed once the queue is drained
  EXPECT_TRUE(rx.ready());
  EXPECT_FALSE(rx.closed());
  EXPECT_EQ(rx.try_receive(), "a");
  EXPECT_EQ(rx.try_receive(), "b");
  EXPECT_EQ(rx.try_receive(), std::nullopt);
  EXPECT_TRUE(rx.closed());
  EXPECT_TRUE(rx.ready());
}

TEST(EventChannel, ItemsTakenInABatchComeBeforeLaterOnesAndBeforeTheClose) {
  auto [tx, rx] = make_event_channel<int>();
  tx.send(1);
  tx.send(2);
  EXPECT_EQ(rx.try_receive(), 1);  // 2 is taken with it and waits in the receiver
  tx.send(3);
  tx.release();
  EXPECT_TRUE(rx.ready());
  EXPECT_FALSE(rx.closed()) << "2 and 3 are still to come";
  EXPECT_EQ(rx.try_receive(), 2);
  EXPECT_FALSE(rx.closed());
  EXPECT_EQ(rx.try_receive(), 3);
  EXPECT_TRUE(rx.closed());
}

TEST(EventChannel, AWaitCompletesAtOnceWhileTakenItemsWait) {
  asio::io_context io;
  auto [tx, rx] = make_event_channel<int>();
  tx.send(1);
  tx.send(2);
  EXPECT_EQ(rx.try_receive(), 1);
  bool woken = false;
  rx.async_wait_ready(asio::bind_executor(io, [&](boost::system::error_code ec) { woken = !ec; }));
  io.poll();
  EXPECT_TRUE(woken) << "2 waits in the receiver, not in the queue";
}

TEST(EventChannel, SendAfterReceiverIsGoneDropsTheValue) {
  auto channel = make_event_channel<std::shared_ptr<int>>();
  auto tx = channel.sender;
  auto value = std::make_shared<int>(1);
  EXPECT_TRUE(tx.send(value));
  EXPECT_EQ(value.use_count(), 2);
  { auto gone = std::move(channel.receiver); }
  EXPECT_EQ(value.use_count(), 1) << "queued items are released with the receiver";
  EXPECT_FALSE(tx.send(value));
  EXPECT_EQ(value.use_count(), 1);
}

TEST(EventChannel, SenderAssignmentKeepsTheCountRight) {
  auto [tx, rx] = make_event_channel<int>();
  auto [other_tx, other_rx] = make_event_channel<int>();
  EventSender<int> a = tx;
  a = other_tx;  // a leaves the first channel
  tx.release();
  EXPECT_TRUE(rx.closed());
  other_tx.release();
  EXPECT_FALSE(other_rx.closed());
  a = EventSender<int>();
  EXPECT_TRUE(other_rx.closed());
}

TEST(EventChannel, BacklogCountsWhatWasSentAndIsNotTakenYet) {
  EXPECT_EQ(EventSender<int>{}.backlog(), 0u);
  auto [tx, rx] = make_event_channel<int>();
  for (int i = 0; i < 3; ++i) tx.send(i);
  EXPECT_EQ(tx.backlog(), 3u);
  ASSERT_EQ(rx.try_receive(), 0);  // all three leave the queue, one is taken
  EXPECT_EQ(tx.backlog(), 2u);
  tx.send(3);
  EXPECT_EQ(tx.backlog(), 3u);
  while (rx.try_receive()) {
  }
  EXPECT_EQ(tx.backlog(), 0u);
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(4));
  EXPECT_EQ(tx.backlog(), 0u) << "a value dropped is no value waiting";
}

TEST(EventChannel, WaitReadyTakesNothing) {
  asio::io_context io;
  auto [tx, rx] = make_event_channel<int>();
  kestrune_test::run_task(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer later(co_await asio::this_coro::executor, 5ms);
    later.async_wait([&](auto) { tx.send(7); });
    co_await rx.wait_ready();
    co_await rx.wait_ready();  // still ready: the item was not taken
    EXPECT_EQ(rx.try_receive(), 7);
  }());
}

TEST(EventChannel, WaitReadyCompletesOnClose) {
  asio::io_context io;
  auto [tx, rx] = make_event_channel<int>();
  kestrune_test::run_task(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer later(co_await asio::this_coro::executor, 5ms);
    later.async_wait([&](auto) { tx.release(); });
    co_await rx.wait_ready();
    EXPECT_TRUE(rx.closed());
  }());
}

TEST(EventChannel, CancelledWaitLosesNoItem) {
  asio::io_context io;
  auto [tx, rx] = make_event_channel<int>();
  kestrune_test::run_task(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timeout(ex, 1ms);
    auto first = co_await (rx.wait_ready() || timeout.async_wait(asio::use_awaitable));
    EXPECT_EQ(first.index(), 1u) << "nothing was sent, the timer wins";
    tx.send(3);
    timeout.expires_after(10s);
    auto second = co_await (rx.wait_ready() || timeout.async_wait(asio::use_awaitable));
    EXPECT_EQ(second.index(), 0u);
    EXPECT_EQ(rx.try_receive(), 3);
  }());
}

TEST(EventChannel, ManyProducerThreadsLoseAndReorderNothing) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 20000;
  asio::io_context io;
  auto [tx, rx] = make_event_channel<std::pair<int, int>>();
  std::vector<int> next(kProducers, 0);
  int received = 0;

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, sender = tx] {
      for (int i = 0; i < kPerProducer; ++i) sender.send({p, i});
    });
  }
  tx.release();  // the threads hold the only senders now

  kestrune_test::run_task(io, [&]() -> asio::awaitable<void> {
    for (;;) {
      co_await rx.wait_ready();
      auto item = rx.try_receive();
      if (!item) {
        EXPECT_TRUE(rx.closed());
        break;
      }
      auto [p, i] = *item;
      EXPECT_EQ(i, next[p]) << "producer " << p;
      next[p] = i + 1;
      ++received;
    }
  }());
  for (auto& t : producers) t.join();
  EXPECT_EQ(received, kProducers * kPerProducer);
}

TEST(EventChannel, ConsumerOnAnotherThreadIsWokenByEachSend) {
  asio::io_context io;
  auto [tx, rx] = make_event_channel<int>();
  std::vector<int> seen;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          co_await rx.wait_ready();
          auto item = rx.try_receive();
          if (!item) co_return;
          seen.push_back(*item);
        }
      },
      asio::detached);
  std::thread consumer([&] { io.run(); });
  for (int i = 0; i < 1000; ++i) {
    tx.send(i);
    if (i % 100 == 0) std::this_thread::sleep_for(1ms);  // let the consumer park in between
  }
  tx.release();
  consumer.join();
  ASSERT_EQ(seen.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(seen[i], i);
}

TEST(EventChannel, ContextDestroyedWithAParkedWaitFreesTheWaitingTask) {
  auto [tx, rx] = make_event_channel<int>();
  auto alive = std::make_shared<int>(0);
  {
    asio::io_context io;
    bool parked = false;
    asio::co_spawn(
        io,
        [&rx, &parked, token = alive]() -> asio::awaitable<void> {
          parked = true;  // the wait below parks in the same step
          co_await rx.wait_ready();
        },
        asio::detached);
    while (!parked) io.run_one();
    io.poll();
    EXPECT_FALSE(io.stopped()) << "the parked wait keeps work outstanding";
    EXPECT_EQ(alive.use_count(), 2);
  }
  EXPECT_EQ(alive.use_count(), 1) << "the coroutine frame went with its context";
  EXPECT_TRUE(tx.send(1));
}

}  // namespace
}  // namespace quorvel_common
