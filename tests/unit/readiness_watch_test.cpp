#include "async/readiness_watch.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <optional>

#include "async/event_channel.hpp"
#include "run_task.hpp"

namespace quorvel_common {
namespace {

namespace asio = boost::asio;

// Two sources that only the test makes ready: an event channel and a timer that never expires
// on its own.
struct Sources {
  explicit Sources(asio::io_context& io)
      : wake(io.get_executor(), 2), never(io, asio::steady_timer::time_point::max()) {}

  void arm_both() {
    wake.arm(0, [&](auto handler) { channel.receiver.async_wait_ready(std::move(handler)); });
    wake.arm(1, [&](auto handler) { never.async_wait(std::move(handler)); });
  }

  quorvel_common::EventChannel<int> channel = quorvel_common::make_event_channel<int>();
  ReadinessWatch wake;
  asio::steady_timer never;
};

TEST(ReadinessWatch, AWaitWakesTheLoopAndStaysArmedUntilItCompletes) {
  asio::io_context io;
  Sources s(io);
  bool woken = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        s.arm_both();
        co_await s.wake.wait();
        woken = true;
      },
      asio::detached);
  io.poll();
  EXPECT_FALSE(woken) << "no source is ready";
  EXPECT_TRUE(s.wake.armed(0));
  EXPECT_FALSE(s.wake.arm(0, [](auto) { FAIL() << "an armed source is not armed twice"; }));

  s.channel.sender.send(7);
  io.poll();
  EXPECT_TRUE(woken);
  EXPECT_FALSE(s.wake.armed(0)) << "completed, so disarmed";
  EXPECT_TRUE(s.wake.armed(1)) << "the other wait is kept, not cancelled";
  EXPECT_EQ(s.channel.receiver.try_receive(), 7) << "the wait took nothing";

  s.wake.cancel(1);
  io.run();  // the cancelled timer's completion was the last work
  EXPECT_FALSE(s.wake.armed(1));
}

TEST(ReadinessWatch, AWakeUpThatCameWhileNobodyWaitedIsKept) {
  asio::io_context io;
  Sources s(io);
  kestrune_test::run_task(io, [&]() -> asio::awaitable<void> {
    s.arm_both();
    s.channel.sender.send(1);
    s.wake.cancel(1);
    co_await s.wake.wait();  // one of the two completions
    co_await s.wake.wait();  // the other: it may have come before this wait began
    EXPECT_FALSE(s.wake.armed(0));
    EXPECT_FALSE(s.wake.armed(1));
  }());
}

TEST(ReadinessWatch, DisarmAllLeavesNoWaitParked) {
  asio::io_context io;
  Sources s(io);
  // run_task returns only once the context has no work left: a wait left parked in the channel
  // or the timer would keep it running for ever.
  kestrune_test::run_task(io, [&]() -> asio::awaitable<void> {
    s.arm_both();
    co_await s.wake.disarm_all();
    EXPECT_FALSE(s.wake.armed(0));
    EXPECT_FALSE(s.wake.armed(1));
  }());
  s.channel.sender.send(1);
  EXPECT_EQ(io.poll(), 0u) << "nothing completes into the finished loop";
}

TEST(ReadinessWatch, AContextShutDownWhileTheLoopWaitsDestroysTheLoop) {
  auto gone = std::make_shared<bool>(false);
  {
    asio::io_context io;
    auto s = std::make_shared<Sources>(io);
    // Marks the loop's frame destroyed.
    struct Mark {
      std::shared_ptr<bool> gone;
      ~Mark() { *gone = true; }
    };
    asio::co_spawn(
        io,
        [](std::shared_ptr<Sources> s, std::shared_ptr<bool> gone) -> asio::awaitable<void> {
          Mark mark{std::move(gone)};
          s->arm_both();
          co_await s->wake.wait();
        }(s, gone),
        asio::detached);
    io.poll();
    EXPECT_FALSE(*gone);
  }
  EXPECT_TRUE(*gone) << "the parked wait does not keep the loop alive";
}

}  // namespace
}  // namespace quorvel_common
