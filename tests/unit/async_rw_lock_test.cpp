#include "async/async_rw_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <string>
#include <thread>
#include <vector>

namespace quorvel_common {
namespace {

namespace asio = boost::asio;

TEST(AsyncRwLock, ReadersShareAndAWriterIsAlone) {
  AsyncRwLock lock;
  std::atomic<int> readers{0}, writers{0}, violations{0}, done{0};
  asio::io_context io;
  constexpr int tasks = 200;
  for (int i = 0; i < tasks; ++i) {
    const bool exclusive = i % 5 == 0;
    asio::co_spawn(
        io,
        [&, exclusive]() -> asio::awaitable<void> {
          for (int round = 0; round < 20; ++round) {
            AsyncRwLock::Guard guard;
            if (exclusive) {
              guard = co_await lock.lock();
            } else {
              guard = co_await lock.lock_shared();
            }
            if (exclusive) {
              if (writers.fetch_add(1) != 0 || readers.load() != 0) ++violations;
            } else {
              if (readers.fetch_add(1), writers.load() != 0) ++violations;
            }
            co_await asio::post(io, asio::use_awaitable);  // hold it across a suspension
            (exclusive ? writers : readers).fetch_sub(1);
          }
          ++done;
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), tasks);
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(lock.readers(), 0u);
  EXPECT_FALSE(lock.has_writer());
}

TEST(AsyncRwLock, AReaderArrivingBehindAWaitingWriterWaitsForIt) {
  AsyncRwLock lock;
  asio::io_context io;
  std::string order;
  AsyncRwLock::Guard first;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        first = co_await lock.lock_shared();
        order += "R1 ";
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto guard = co_await lock.lock();
        order += "W ";
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto guard = co_await lock.lock_shared();
        order += "R2 ";
      },
      asio::detached);
  io.run_for(std::chrono::milliseconds(20));  // the waiters keep the context busy
  EXPECT_EQ(order, "R1 ");                    // the writer waits for R1; R2 waits behind the writer
  first.release();
  io.restart();
  io.run();
  EXPECT_EQ(order, "R1 W R2 ");
}

TEST(AsyncRwLock, AGrantedWaiterResumesOnItsOwnContext) {
  AsyncRwLock lock;
  asio::io_context holder, waiter;
  AsyncRwLock::Guard held;
  asio::co_spawn(
      holder, [&]() -> asio::awaitable<void> { held = co_await lock.lock(); }, asio::detached);
  holder.run();
  ASSERT_TRUE(lock.has_writer());

  bool parked = false;
  bool on_own_context = false;
  asio::co_spawn(
      waiter,
      [&]() -> asio::awaitable<void> {
        parked = true;  // the lock is held: the wait below parks in the same step
        auto guard = co_await lock.lock();
        on_own_context = waiter.get_executor().running_in_this_thread();
      },
      asio::detached);
  while (!parked) waiter.run_one();
  // Released on another thread; the waiter must not run there.
  std::thread releaser([&] { held.release(); });
  releaser.join();
  waiter.run();
  EXPECT_TRUE(on_own_context);
  EXPECT_FALSE(lock.has_writer());
}

TEST(AsyncRwLock, AWaiterWhoseContextWentAwayGivesItsTurnBack) {
  AsyncRwLock lock;
  AsyncRwLock::Guard held;
  {
    asio::io_context io;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { held = co_await lock.lock(); }, asio::detached);
    io.run();
  }
  {
    asio::io_context io;
    bool parked = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          parked = true;  // the wait below parks in the same step
          auto g = co_await lock.lock_shared();
        },
        asio::detached);
    while (!parked) io.run_one();
    io.poll();
    ASSERT_FALSE(io.stopped()) << "the parked reader keeps work outstanding";
  }  // the reader's context is destroyed with the reader parked
  held.release();
  EXPECT_EQ(lock.readers(), 0u);
  EXPECT_FALSE(lock.has_writer());
}

}  // namespace
}  // namespace quorvel_common
