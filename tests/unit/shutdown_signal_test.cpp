#include "async/shutdown_signal.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include "run_task.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <thread>
#include <vector>

namespace quorvel_common {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

TEST(ShutdownSignal, SetIsSeenByEveryHandleAndHappensOnce) {
  auto [tx, rx] = make_shutdown_signal();
  auto watcher = tx;
  auto rx_copy = rx;
  EXPECT_FALSE(tx.value());
  EXPECT_FALSE(rx.value());
  watcher.set();
  watcher.release();
  EXPECT_TRUE(tx.value());
  EXPECT_TRUE(rx.value());
  EXPECT_TRUE(rx_copy.value());
  tx.set();  // idempotent
  EXPECT_TRUE(rx.value());
}

TEST(ShutdownSignal, ChangedReportsASetMadeBeforeTheWaitOnce) {
  asio::io_context io;
  auto [tx, rx] = make_shutdown_signal();
  tx.set();
  tx.set();
  kestrune_test::run_task(io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await rx.changed());
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timeout(ex, 5ms);
    auto again = co_await (rx.changed() || timeout.async_wait(asio::use_awaitable));
    EXPECT_EQ(again.index(), 1u) << "the second set was no change";
  }());
}

TEST(ShutdownSignal, ChangedWakesOnSetFromAnotherThread) {
  asio::io_context io;
  auto [tx, rx] = make_shutdown_signal();
  bool parked = false;
  bool woken = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        parked = true;  // the wait below parks in the same step
        woken = co_await rx.changed();
        EXPECT_TRUE(rx.value());
      },
      asio::detached);
  while (!parked) io.run_one();
  EXPECT_EQ(io.poll(), 0u) << "the receiver waits for a change";
  std::thread setter([tx = tx] { tx.set(); });
  setter.join();
  io.run();
  EXPECT_TRUE(woken);
}

TEST(ShutdownSignal, ChangedReturnsFalseWhenEverySenderIsGone) {
  asio::io_context io;
  auto [tx, rx] = make_shutdown_signal();
  kestrune_test::run_task(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer later(co_await asio::this_coro::executor, 5ms);
    later.async_wait([&](auto) { tx.release(); });
    EXPECT_FALSE(co_await rx.changed());
    EXPECT_FALSE(co_await rx.changed()) << "and again without waiting";
  }());
}

TEST(ShutdownSignal, CopiedReceiverKeepsWhatItHasSeen) {
  asio::io_context io;
  auto [tx, rx] = make_shutdown_signal();
  tx.set();
  tx.release();
  kestrune_test::run_task(io, [&]() -> asio::awaitable<void> {
    auto fresh = rx;
    EXPECT_TRUE(co_await rx.changed());
    auto seen = rx;
    EXPECT_FALSE(co_await seen.changed());
    EXPECT_TRUE(co_await fresh.changed());
  }());
}

TEST(ShutdownSignal, EveryWaiterOnAThreadPoolWakes) {
  constexpr int kWaiters = 16;
  asio::thread_pool pool(4);
  auto [tx, rx] = make_shutdown_signal();
  std::atomic<int> woken = 0;
  std::atomic<int> parked = 0;
  for (int i = 0; i < kWaiters; ++i) {
    asio::co_spawn(
        asio::make_strand(pool),
        [&woken, &parked, receiver = rx]() mutable -> asio::awaitable<void> {
          ++parked;
          if (const bool changed = co_await receiver.changed(); changed) ++woken;
        },
        asio::detached);
  }
  std::vector<std::thread> setters;
  while (parked < kWaiters) std::this_thread::sleep_for(1ms);
  for (int i = 0; i < 3; ++i) setters.emplace_back([tx = tx] { tx.set(); });
  for (auto& t : setters) t.join();
  pool.join();
  EXPECT_EQ(woken, kWaiters);
}

}  // namespace
}  // namespace quorvel_common
