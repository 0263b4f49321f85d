#include "async/pending_completion.hpp"

#include <gtest/gtest.h>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>

namespace quorvel_common::detail {
namespace {

namespace asio = boost::asio;

struct Recorder {
  std::shared_ptr<std::optional<int>> got = std::make_shared<std::optional<int>>();
  auto handler(asio::io_context& io) {
    return asio::bind_executor(io, [got = got](int value) { *got = value; });
  }
};

TEST(PendingCompletion, CompleteHereRunsTheHandlerAtOnceAndOnlyOnce) {
  asio::io_context io;
  Recorder r;
  const PendingCompletion<int> pending(r.handler(io));
  EXPECT_TRUE(pending.complete_here(4));
  EXPECT_EQ(*r.got, 4) << "run on the calling thread, not posted";
  EXPECT_FALSE(pending.complete_here(5));
  EXPECT_FALSE(pending.complete(6));
  EXPECT_EQ(io.poll(), 0u) << "nothing was posted";
  EXPECT_EQ(*r.got, 4);

  // The other way round: a posted completion cannot be run again here.
  Recorder posted;
  const PendingCompletion<int> once(posted.handler(io));
  EXPECT_TRUE(once.complete(1));
  EXPECT_FALSE(once.complete_here(2));
  io.restart();
  io.poll();
  EXPECT_EQ(*posted.got, 1);
}

TEST(PendingCompletion, AHandlerDroppedByItsContextIsNeverRun) {
  Recorder r;
  std::optional<PendingCompletion<int>> pending;
  {
    asio::io_context io;
    pending.emplace(r.handler(io));
  }
  EXPECT_FALSE(pending->complete_here(3));
  EXPECT_FALSE(r.got->has_value());
}

}  // namespace
}  // namespace quorvel_common::detail
