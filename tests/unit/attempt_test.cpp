#include "async/attempt.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <optional>

#include "run_task.hpp"

namespace quorvel_common {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Work deaf to cancellation (like a name lookup) ends only when `until` expires.
asio::awaitable<int> deaf_work(std::shared_ptr<asio::steady_timer> until) {
  co_await until->async_wait(
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  co_return 7;
}

struct Fixture {
  asio::io_context io;
  ShutdownSignal signal;
  std::shared_ptr<asio::steady_timer> until = std::make_shared<asio::steady_timer>(io, 1h);
  std::optional<AttemptEnd<int>> ended;

  void start(std::optional<std::chrono::steady_clock::duration> limit = std::nullopt) {
    asio::co_spawn(
        io,
        [this, limit]() -> asio::awaitable<void> {
          ended = co_await attempt_until_shutdown(deaf_work(until), signal.receiver, limit);
        },
        [](const std::exception_ptr& e) {
          if (e) std::rethrow_exception(e);
        });
  }
  // Runs until the attempt has ended; the deaf work is still pending then.
  void run_until_ended() {
    while (!ended && io.run_one() > 0) {
    }
  }
};

TEST(AttemptUntilShutdown, YieldsTheWorksResult) {
  Fixture f;
  f.until->expires_after(1ms);
  f.start(1h);
  f.run_until_ended();
  ASSERT_TRUE(f.ended);
  EXPECT_EQ(std::get<0>(*f.ended), 7);
}

TEST(AttemptUntilShutdown, ShutdownGivesUpWorkThatIgnoresCancellation) {
  Fixture f;
  f.start();
  f.io.poll();
  ASSERT_FALSE(f.ended) << "still waiting";
  f.signal.sender.set();
  f.run_until_ended();
  ASSERT_TRUE(f.ended);
  EXPECT_EQ(std::get<Abandoned>(*f.ended), Abandoned::Shutdown);

  Fixture already;  // set before the attempt: the work never starts waiting
  already.signal.sender.set();
  already.start();
  already.run_until_ended();
  ASSERT_TRUE(already.ended);
  EXPECT_EQ(std::get<Abandoned>(*already.ended), Abandoned::Shutdown);
}

TEST(AttemptUntilShutdown, TheTimeLimitGivesUpWorkThatIgnoresCancellation) {
  Fixture f;
  f.start(1ms);
  f.run_until_ended();
  ASSERT_TRUE(f.ended);
  EXPECT_EQ(std::get<Abandoned>(*f.ended), Abandoned::TimeLimit);
}

}  // namespace
}  // namespace quorvel_common
