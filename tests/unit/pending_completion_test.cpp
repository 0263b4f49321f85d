#include "async/pending_completion.hpp"

#include <gtest/gtest.h>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

namespace quorvel_common::detail {
namespace {

namespace asio = boost::asio;

// A handler bound to `io` that records the value it got and the thread it ran on.
struct Recorder {
  std::optional<int> value;
  std::thread::id ran_on;
  bool destroyed_unrun = false;
};

auto recording_handler(asio::io_context& io, std::shared_ptr<Recorder> record) {
  // The guard tells a handler destroyed unrun from one that ran.
  auto guard = std::shared_ptr<void>(nullptr, [record](void*) {
    if (!record->value) record->destroyed_unrun = true;
  });
  return asio::bind_executor(io, [record, guard](std::unique_ptr<int> value) {
    record->value = *value;
    record->ran_on = std::this_thread::get_id();
  });
}

TEST(PendingCompletion, CompletionFromAnotherThreadRunsOnTheHandlersExecutor) {
  asio::io_context io;
  auto record = std::make_shared<Recorder>();
  PendingCompletion<std::unique_ptr<int>> pending(recording_handler(io, record));

  std::thread completer([&] { EXPECT_TRUE(pending.complete(std::make_unique<int>(7))); });
  completer.join();
  EXPECT_FALSE(record->value) << "the handler must be posted, never run by the completer";

  io.run();  // returns once the posted handler ran: the parked one kept the context busy
  ASSERT_EQ(record->value, 7);  // a move-only argument arrives whole
  EXPECT_EQ(record->ran_on, std::this_thread::get_id());
}

TEST(PendingCompletion, CompletesOnceOnly) {
  asio::io_context io;
  auto record = std::make_shared<Recorder>();
  PendingCompletion<std::unique_ptr<int>> pending(recording_handler(io, record));
  EXPECT_TRUE(pending.complete(std::make_unique<int>(1)));
  EXPECT_FALSE(pending.complete(std::make_unique<int>(2)));
  io.run();
  EXPECT_EQ(record->value, 1);
}

TEST(PendingCompletion, ParkedHandlerKeepsItsContextRunningUntilCompleted) {
  asio::io_context io;
  auto record = std::make_shared<Recorder>();
  PendingCompletion<std::unique_ptr<int>> pending(recording_handler(io, record));

  std::atomic<bool> returned{false};
  std::thread runner([&] {
    io.run();
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned) << "outstanding work must be tracked while the handler is parked";
  pending.complete(std::make_unique<int>(3));
  runner.join();
  EXPECT_EQ(record->value, 3);
}

TEST(PendingCompletion, ContextShutDownDestroysTheParkedHandlerUnrunAndLaterCompletionsDoNothing) {
  auto record = std::make_shared<Recorder>();
  PendingCompletion<std::unique_ptr<int>> pending;
  {
    asio::io_context io;
    pending = PendingCompletion<std::unique_ptr<int>>(recording_handler(io, record));
  }  // the context is destroyed with the handler still parked in it
  EXPECT_TRUE(record->destroyed_unrun);
  EXPECT_FALSE(pending.complete(std::make_unique<int>(4)));
  EXPECT_FALSE(record->value);
}

// A context whose shutdown the test can call, as its destructor does.
struct ClosingContext : asio::io_context {
  using asio::io_context::shutdown;
};

TEST(PendingCompletion, HandlerParkedAfterItsContextShutDownNeverRuns) {
  ClosingContext io;
  auto first = std::make_shared<Recorder>();
  PendingCompletion<std::unique_ptr<int>> before(recording_handler(io, first));
  io.shutdown();
  EXPECT_TRUE(first->destroyed_unrun);

  auto second = std::make_shared<Recorder>();
  PendingCompletion<std::unique_ptr<int>> after(recording_handler(io, second));
  EXPECT_TRUE(second->destroyed_unrun);
  EXPECT_FALSE(after.complete(std::make_unique<int>(5)));
  EXPECT_FALSE(second->value);
}

}  // namespace
}  // namespace quorvel_common::detail
