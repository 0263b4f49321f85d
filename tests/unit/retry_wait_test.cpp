/*
 * Drives wait_to_retry to each of its outcomes: Retry when the delay runs out, Stop when shutdown
 * is set or its sender is released. ParkedWait starts the wait, so a test can act on the signal
 * before finish() runs the context to its end.
 */
#include "async/retry_wait.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <optional>

#include "run_task.hpp"

namespace quorvel_common {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Starts the wait and steps the context until it is parked (nothing left ready to run).
struct ParkedWait {
  asio::io_context io;
  ShutdownSignal signal;
  std::optional<AfterWait> result;

  explicit ParkedWait(std::chrono::steady_clock::duration delay) {
    asio::co_spawn(
        io,
        [this, delay]() -> asio::awaitable<void> {
          result = co_await wait_to_retry(signal.receiver, delay);
        },
        [](const std::exception_ptr& e) {
          if (e) std::rethrow_exception(e);
        });
    // poll() runs only what is ready and never blocks, so with a delay of 1h it returns with the
    // coroutine suspended.
    io.poll();
  }

  AfterWait finish() {
    io.run();
    EXPECT_TRUE(result.has_value());
    return result.value_or(AfterWait::Retry);
  }
};

TEST(WaitToRetry, RetriesOnceTheDelayHasPassed) {
  ParkedWait wait{1ms};
  EXPECT_EQ(wait.finish(), AfterWait::Retry);
}

TEST(WaitToRetry, StopsWhenShutdownIsSetBeforeOrDuringTheWait) {
  {
    // The signal is set before the wait starts, so the wait must end at once; otherwise run_task
    // would block for the hour.
    ShutdownSignal signal;
    signal.sender.set();
    asio::io_context io;
    std::optional<AfterWait> result;
    kestrune_test::run_task(io, [&]() -> asio::awaitable<void> {
      result = co_await wait_to_retry(signal.receiver, 1h);
    }());
    EXPECT_EQ(result, AfterWait::Stop);
  }
  ParkedWait wait{1h};
  ASSERT_FALSE(wait.result) << "still waiting";
  wait.signal.sender.set();
  EXPECT_EQ(wait.finish(), AfterWait::Stop);
}

TEST(WaitToRetry, StopsWhenEverySenderIsGone) {
  ParkedWait wait{1h};
  ASSERT_FALSE(wait.result) << "still waiting";
  wait.signal.sender.release();
  EXPECT_EQ(wait.finish(), AfterWait::Stop);
}

}  // namespace
}  // namespace quorvel_common
