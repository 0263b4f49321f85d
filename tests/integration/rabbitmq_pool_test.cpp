#include "rabbitmq/rabbitmq_pool.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "async/attempt.hpp"
#include "broker_support.hpp"
#include "url_mask.hpp"

namespace quorvel_common::rabbitmq {
namespace {

using boost::asio::awaitable;
using broker_test::LogCapture;
using broker_test::run_on_workers;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace boost::asio::experimental::awaitable_operators;
using Level = spdlog::level::level_enum;

class RabbitMQPoolTest : public broker_test::BrokerSuite {
 protected:
  LogCapture log_;
};

TEST_F(RabbitMQPoolTest, ConnectLogsTheMaskedUrlAndOpensEverySlot) {
  auto pool = broker_test::connect_pool(vhost().url(), 3);
  ASSERT_TRUE(pool) << pool.error().to_string();
  const std::string masked = fmt::format("amqp://guest:****@localhost:5672/{}", vhost().name());
  EXPECT_EQ(log_.count(Level::info, "Connecting to RabbitMQ: " + masked), 1) << log_.dump();
  EXPECT_EQ(log_.count(Level::info, "Connected to RabbitMQ"), 1);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(log_.count(Level::debug, fmt::format("Created channel {}", i)), 1);
  for (const auto& line : log_.lines())
    EXPECT_THAT(line.message, ::testing::Not(HasSubstr("guest@")));

  std::vector<std::size_t> visited;
  for (int n = 0; n < 6; ++n) visited.push_back((*pool)->next_index());
  EXPECT_EQ(visited, (std::vector<std::size_t>{0, 1, 2, 0, 1, 2}));
}

TEST_F(RabbitMQPoolTest, ConnectFailuresNameTheStep) {
  broker_test::TcpProxy closed;
  closed.shut();
  auto unreachable = broker_test::connect_pool(vhost().url(closed.port()), 1);
  ASSERT_FALSE(unreachable);
  EXPECT_THAT(
      unreachable.error().to_string(),
      StartsWith(fmt::format("RabbitMQ error: Failed to connect: could not connect to localhost:{}",
                             closed.port())));
  EXPECT_EQ(log_.count(Level::info, "Connected to RabbitMQ"), 0);

  // A connection allowing one channel cannot fill a second slot.
  auto too_small = broker_test::connect_pool(vhost().url(5672, "channel_max=1"), 2);
  ASSERT_FALSE(too_small);
  EXPECT_EQ(too_small.error().to_string(),
            "RabbitMQ error: Failed to create channel 1: no free channel number on the connection");
  EXPECT_EQ(log_.count(Level::info, "Connected to RabbitMQ"), 1);

  auto no_slots = broker_test::connect_pool(vhost().url(), 0);
  ASSERT_FALSE(no_slots);
  EXPECT_THAT(no_slots.error().to_string(), HasSubstr("pool_size must be at least 1"));
}

awaitable<void> two_fresh_channels(std::shared_ptr<RabbitMQPool> pool, std::string queue) {
  auto first = co_await pool->get_channel();
  CO_REQUIRE(first, first.error().to_string());
  auto second = co_await pool->get_channel();
  CO_REQUIRE(second, second.error().to_string());
  // The slot's channel (the first one opened, number 1) is never handed out.
  EXPECT_NE(first->id(), second->id());
  EXPECT_NE(first->id(), 1);
  EXPECT_NE(second->id(), 1);
  // Each is usable on its own: a refusal on one leaves the other open.
  QueueOptions passive;
  passive.passive = true;
  auto refused = co_await first->queue_declare(queue, passive);
  EXPECT_FALSE(refused);
  {
    const auto open = co_await second->is_open();
    EXPECT_TRUE(open);
  }
  auto third = co_await pool->get_channel();
  EXPECT_TRUE(third);
}

TEST_F(RabbitMQPoolTest, EveryGetChannelGivesAFreshChannel) {
  auto pool = broker_test::connect_pool(vhost().url(), 1);
  ASSERT_TRUE(pool) << pool.error().to_string();
  run_on_workers([&] { return two_fresh_channels(*pool, broker_test::unique_name("missing")); });
  EXPECT_EQ(log_.count(Level::warn, "Replaced closed channel in pool slot 0 with new channel"), 0);
}

awaitable<Result<Channel, CommonError>> get(std::shared_ptr<RabbitMQPool> pool) {
  co_return co_await pool->get_channel();
}

// One caller of get_channel that checks what it got.
awaitable<void> get_working_channel(std::shared_ptr<RabbitMQPool> pool) {
  auto channel = co_await pool->get_channel();
  CO_REQUIRE(channel, channel.error().to_string());
  {
    const auto open = co_await channel->is_open();
    EXPECT_TRUE(open);
  }
}

awaitable<void> many_callers_after_loss(std::shared_ptr<RabbitMQPool> pool) {
  co_await (get_working_channel(pool) && get_working_channel(pool) && get_working_channel(pool) &&
            get_working_channel(pool));
}

TEST_F(RabbitMQPoolTest, ABrokerClosedConnectionIsReplacedOnceForManyCallers) {
  auto pool = broker_test::connect_pool(vhost().url(), 1);
  ASSERT_TRUE(pool) << pool.error().to_string();
  vhost().close_all_connections("pool test");
  ASSERT_EQ(vhost().connection_count(), 0);

  run_on_workers([&] { return many_callers_after_loss(*pool); });
  EXPECT_EQ(log_.count(Level::warn, "RabbitMQ connection is dead, attempting to reconnect..."), 1)
      << log_.dump();
  EXPECT_EQ(log_.count(Level::info, "Successfully reconnected to RabbitMQ"), 1);
  EXPECT_EQ(log_.count(Level::warn, "Replaced closed channel in pool slot 0 with new channel"), 1);
  EXPECT_EQ(vhost().connection_count(), 1);
}

TEST_F(RabbitMQPoolTest, AnUnreachableBrokerFailsEachCallAtOnceWithTheReplacementError) {
  auto proxy = std::make_unique<broker_test::TcpProxy>();
  const int port = proxy->port();
  auto pool = broker_test::connect_pool(vhost().url(port), 1);
  ASSERT_TRUE(pool) << pool.error().to_string();
  proxy->shut();  // the connection drops and nothing listens there any more

  for (int call = 1; call <= 2; ++call) {
    auto channel = run_on_workers([&] { return get(*pool); });
    ASSERT_FALSE(channel);
    EXPECT_THAT(
        channel.error().to_string(),
        StartsWith(fmt::format(
            "RabbitMQ error: Failed to create replacement channel for slot 0: "
            "RabbitMQ error: Failed to reconnect to RabbitMQ: could not connect to localhost:{}",
            port)));
    EXPECT_EQ(log_.count(Level::warn, "RabbitMQ connection is dead, attempting to reconnect..."),
              call);
  }
  EXPECT_EQ(log_.count(Level::info, "Successfully reconnected to RabbitMQ"), 0);
}

// Several URLs: each node is a proxy of its own in front of the broker.

Result<std::shared_ptr<RabbitMQPool>, ConnectFailure> connect_any(std::vector<std::string> urls) {
  PoolConfig config{std::move(urls), 1};
  return run_on_workers([&] { return RabbitMQPool::connect_to_any(config); });
}

std::string masked(const std::string& url) {
  return mask_password(url);
}

TEST_F(RabbitMQPoolTest, ConnectTriesEachUrlInTurnAndReportsEveryFailure) {
  broker_test::TcpProxy down, up;
  down.shut();
  const std::string down_url = vhost().url(down.port()), up_url = vhost().url(up.port());
  auto pool = connect_any({down_url, up_url});
  ASSERT_TRUE(pool) << pool.error().back().to_string();
  EXPECT_EQ(log_.count(Level::info, "Connecting to RabbitMQ: " + masked(down_url)), 1)
      << log_.dump();
  EXPECT_EQ(log_.count(Level::info, "Connecting to RabbitMQ: " + masked(up_url)), 1);
  EXPECT_EQ(log_.count(Level::info, "Connected to RabbitMQ"), 1);
  EXPECT_EQ(up.client_bytes() > 0, true);

  broker_test::TcpProxy also_down;
  also_down.shut();
  const std::string also_down_url = vhost().url(also_down.port());
  auto none = connect_any({down_url, also_down_url});
  ASSERT_FALSE(none);
  ASSERT_EQ(none.error().size(), 2u);
  EXPECT_THAT(none.error()[0].to_string(),
              StartsWith(fmt::format("RabbitMQ error: Failed to connect: {}: could not connect to "
                                     "localhost:{}",
                                     masked(down_url), down.port())));
  EXPECT_THAT(
      none.error()[1].to_string(),
      StartsWith(fmt::format("RabbitMQ error: Failed to connect: {}: ", masked(also_down_url))));
  for (const auto& line : log_.lines())
    EXPECT_THAT(line.message, ::testing::Not(HasSubstr("guest@")));
}

TEST_F(RabbitMQPoolTest, AReconnectStartsAfterTheUrlThatFailedLast) {
  auto first = std::make_unique<broker_test::TcpProxy>();
  auto second = std::make_unique<broker_test::TcpProxy>();
  const std::string first_url = vhost().url(first->port()),
                    second_url = vhost().url(second->port());
  auto pool = connect_any({first_url, second_url});
  ASSERT_TRUE(pool) << pool.error().back().to_string();
  EXPECT_EQ(log_.count(Level::info, "Connecting to RabbitMQ: " + masked(second_url)), 0);

  // The first node goes away: the reconnect goes straight to the second.
  first->shut();
  auto channel = run_on_workers([&] { return get(*pool); });
  ASSERT_TRUE(channel) << channel.error().to_string();
  EXPECT_EQ(log_.count(Level::info, "Connecting to RabbitMQ: " + masked(first_url)), 1)
      << log_.dump();
  EXPECT_EQ(log_.count(Level::info, "Connecting to RabbitMQ: " + masked(second_url)), 1);
  EXPECT_EQ(log_.count(Level::info, "Successfully reconnected to RabbitMQ"), 1);

  // Now both are gone: the round starts after the second, and the error names both, in order.
  second->shut();
  auto failed = run_on_workers([&] { return get(*pool); });
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().to_string(),
              HasSubstr(fmt::format("Failed to reconnect to RabbitMQ: {}: could not connect to "
                                    "localhost:{}",
                                    masked(first_url), first->port())));
  EXPECT_THAT(failed.error().to_string(),
              HasSubstr(fmt::format("; {}: could not connect to localhost:{}", masked(second_url),
                                    second->port())));
  EXPECT_EQ(log_.count(Level::info, "Connecting to RabbitMQ: " + masked(first_url)), 2);
  EXPECT_EQ(log_.count(Level::info, "Connecting to RabbitMQ: " + masked(second_url)), 2);
}

awaitable<void> give_up_while_connecting(PoolConfig config) {
  auto [stop_tx, stop_rx] = make_shutdown_signal();
  const auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer{executor, std::chrono::milliseconds(200)};
  auto stop_soon = [&]() -> awaitable<void> {
    co_await timer.async_wait(boost::asio::use_awaitable);
    stop_tx.set();
  };
  boost::asio::co_spawn(executor, stop_soon(), boost::asio::detached);
  auto connecting = RabbitMQPool::connect_to_any(std::move(config));
  auto ended = co_await attempt_until_shutdown(std::move(connecting), stop_rx);
  EXPECT_TRUE(std::holds_alternative<Abandoned>(ended));
  // Long enough for the abandoned attempt to reach its first URL's time limit.
  timer.expires_after(std::chrono::seconds(2));
  co_await timer.async_wait(boost::asio::use_awaitable);
}

TEST_F(RabbitMQPoolTest, AnAttemptGivenUpStopsBeforeTheNextUrl) {
  broker_test::TcpProxy silent, up;
  silent.hold();  // accepts, and never answers
  const std::string silent_url = vhost().url(silent.port(), "connection_timeout=1000");
  const std::string up_url = vhost().url(up.port());
  run_on_workers([&] { return give_up_while_connecting(PoolConfig{{silent_url, up_url}, 1}); });
  EXPECT_EQ(log_.count(Level::info, "Connecting to RabbitMQ: " + masked(silent_url)), 1)
      << log_.dump();
  EXPECT_EQ(log_.count(Level::info, "Connecting to RabbitMQ: " + masked(up_url)), 0);
  EXPECT_EQ(up.client_bytes(), 0u);
}

}  // namespace
}  // namespace quorvel_common::rabbitmq
