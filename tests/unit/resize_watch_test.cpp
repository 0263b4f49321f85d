#include "terminal/resize_watch.hpp"

#include <gtest/gtest.h>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <csignal>
#include <memory>
#include <optional>

namespace kestrune {
namespace {

using namespace std::chrono_literals;

// Runs `io` until `done` or a second has passed.
template <class Done>
void run_until(boost::asio::io_context& io, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + 1s;
  while (!done() && std::chrono::steady_clock::now() < deadline) io.run_one_for(10ms);
}

TEST(ResizeWatch, SignalsThatCameBeforeATakeAreTakenTogether) {
  boost::asio::io_context io;
  ResizeWatch watch(io.get_executor());
  EXPECT_FALSE(watch.ready());
  EXPECT_FALSE(watch.take());

  std::optional<boost::system::error_code> waited;
  watch.async_wait_ready(
      boost::asio::bind_executor(io, [&](boost::system::error_code ec) { waited = ec; }));
  ASSERT_EQ(std::raise(SIGWINCH), 0);
  run_until(io, [&] { return waited.has_value(); });
  ASSERT_TRUE(waited.has_value());
  EXPECT_FALSE(*waited);
  ASSERT_EQ(std::raise(SIGWINCH), 0);
  io.poll();  // the handler of the second signal runs
  EXPECT_TRUE(watch.ready());
  EXPECT_TRUE(watch.take());
  EXPECT_FALSE(watch.ready()) << "both signals went with one take";
  EXPECT_FALSE(watch.take());
}

TEST(ResizeWatch, AWaitIsAbortedWhenCancelledByTheWatchsEnd) {
  boost::asio::io_context io;
  auto watch = std::make_unique<ResizeWatch>(io.get_executor());
  std::optional<boost::system::error_code> waited;
  watch->async_wait_ready(
      boost::asio::bind_executor(io, [&](boost::system::error_code ec) { waited = ec; }));
  watch.reset();
  io.run();  // returns: nothing is left listening
  ASSERT_TRUE(waited.has_value());
  EXPECT_EQ(*waited, boost::asio::error::operation_aborted);
}

TEST(ResizeWatch, ASignalQueuedWhenTheWatchGoesTouchesNothing) {
  // The signal's completion is queued, then the watch is destroyed before it runs; under
  // AddressSanitizer a handler that kept a pointer to the watch is a use after free.
  boost::asio::io_context io;
  auto watch = std::make_unique<ResizeWatch>(io.get_executor());
  ASSERT_EQ(std::raise(SIGWINCH), 0);
  io.poll_one();
  watch.reset();
  io.run();
  // A new watch listens afresh.
  io.restart();
  ResizeWatch again(io.get_executor());
  ASSERT_EQ(std::raise(SIGWINCH), 0);
  run_until(io, [&] { return again.ready(); });
  EXPECT_TRUE(again.take());
}

}  // namespace
}  // namespace kestrune
