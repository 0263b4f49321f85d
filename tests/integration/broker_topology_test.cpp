#include "rabbitmq/topology.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "broker_support.hpp"

namespace quorvel_common::rabbitmq {
namespace {

using boost::asio::awaitable;
using broker_test::LogCapture;
using broker_test::run_on_workers;
using ::testing::HasSubstr;
using ::testing::Not;
using Level = spdlog::level::level_enum;
using Pool = std::shared_ptr<RabbitMQPool>;

class BrokerTopologyTest : public broker_test::BrokerSuite {
 protected:
  Pool connect(int port = 5672) {
    auto pool = broker_test::connect_pool(vhost().url(port));
    EXPECT_TRUE(pool) << pool.error().to_string();
    return pool ? *pool : nullptr;
  }

  // Runs one topology operation to its end.
  template <class Op>
  Status<CommonError> run(Op op) {
    return run_on_workers(std::move(op));
  }

  // The line of `rabbitmqctl list_queues name arguments messages` for `queue`.
  std::string queue_line(const std::string& queue) {
    const std::string listed = vhost().list_queues("name arguments messages");
    std::istringstream lines(listed);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(queue + "\t", 0) == 0) return line;
    }
    return "";
  }

  LogCapture log_;
};

TEST_F(BrokerTopologyTest, TheWhitelistRefusesNearMissesWithoutAskingTheBroker) {
  broker_test::TcpProxy proxy;
  Pool pool = connect(proxy.port());
  ASSERT_TRUE(pool);
  const std::string queue = broker_test::unique_name("whitelist-q");
  const std::size_t bytes_before = proxy.client_bytes();
  for (const std::string exchange :
       {"Quorvel.alerts.evaluated", "quorvel.alerts.evaluated ", "quorvel.alerts.evaluated.x"}) {
    auto refused = run([&] { return bind_queue_to_exchange(pool, queue, exchange); });
    ASSERT_FALSE(refused) << exchange;
    EXPECT_EQ(refused.error().to_string(), "RabbitMQ error: " + unknown_exchange_message(exchange));
  }
  EXPECT_EQ(proxy.client_bytes(), bytes_before);  // not a byte went to the broker

  // The exact name passes: the exchange is declared and the queue bound to it.
  auto declared = run([&]() -> awaitable<Status<CommonError>> {
    auto channel = co_await pool->get_channel();
    if (!channel) co_return Err{channel.error()};
    const QueueOptions plain;
    auto ok = co_await channel->queue_declare(queue, plain);
    if (!ok) co_return Err{CommonError::rabbitmq(ok.error().text)};
    co_return Unit{};
  });
  ASSERT_TRUE(declared) << declared.error().to_string();
  const std::string exchange = "quorvel.alerts.evaluated";
  auto bound = run([&] { return bind_queue_to_exchange(pool, queue, exchange); });
  ASSERT_TRUE(bound) << bound.error().to_string();
  EXPECT_EQ(log_.count(Level::info, "Declared fanout exchange: quorvel.alerts.evaluated"), 1);
  EXPECT_EQ(log_.count(Level::info, fmt::format("Bound queue {} to exchange {}", queue, exchange)),
            1);
  EXPECT_THAT(vhost().list_bindings("source_name destination_name"),
              HasSubstr(fmt::format("{}\t{}", exchange, queue)));
}

TEST_F(BrokerTopologyTest, DeclaringAnExchangeAgainSucceedsAndAnotherTypeIsRefused) {
  Pool pool = connect();
  ASSERT_TRUE(pool);
  const std::string exchange = broker_test::unique_name("fanout-x");
  for (int i = 0; i < 2; ++i) {
    auto declared = run([&] { return declare_fanout_exchange(pool, exchange); });
    ASSERT_TRUE(declared) << declared.error().to_string();
  }
  EXPECT_EQ(log_.count(Level::info, "Declared fanout exchange: " + exchange), 2);
  EXPECT_THAT(vhost().list_exchanges("name type durable auto_delete"),
              HasSubstr(exchange + "\tfanout\ttrue\tfalse"));

  const std::string direct = broker_test::unique_name("direct-x");
  auto made_direct = run([&]() -> awaitable<Status<CommonError>> {
    auto channel = co_await pool->get_channel();
    if (!channel) co_return Err{channel.error()};
    ExchangeOptions options;
    options.type = "direct";
    auto ok = co_await channel->exchange_declare(direct, options);
    if (!ok) co_return Err{CommonError::rabbitmq(ok.error().text)};
    co_return Unit{};
  });
  ASSERT_TRUE(made_direct);
  auto refused = run([&] { return declare_fanout_exchange(pool, direct); });
  ASSERT_FALSE(refused);
  EXPECT_THAT(
      refused.error().to_string(),
      HasSubstr(fmt::format("RabbitMQ error: Failed to declare fanout exchange {}: channel "
                            "closed by broker: PRECONDITION_FAILED - inequivalent arg 'type'",
                            direct)));
}

TEST_F(BrokerTopologyTest, QueueAndDeadLetterQueueCarryTheirArguments) {
  Pool pool = connect();
  ASSERT_TRUE(pool);
  const std::string queue = broker_test::unique_name("consumer-q");
  const std::string dlq = queue + ".dlq";
  auto declared = run([&] { return declare_queue_with_dlq(pool, queue, dlq, 60000, 5000); });
  ASSERT_TRUE(declared) << declared.error().to_string();
  EXPECT_EQ(log_.count(Level::info, fmt::format("Declared queue: {} (message TTL: 5000ms)", queue)),
            1);
  EXPECT_EQ(log_.count(Level::info, fmt::format("Declared DLQ: {} (TTL: 60000ms)", dlq)), 1);
  EXPECT_EQ(
      queue_line(queue),
      fmt::format("{}\t[{{\"x-dead-letter-exchange\",[]}},{{\"x-dead-letter-routing-key\",\"{}\"}},"
                  "{{\"x-message-ttl\",5000}}]\t0",
                  queue, dlq));
  EXPECT_EQ(queue_line(dlq), fmt::format("{}\t[{{\"x-message-ttl\",60000}}]\t0", dlq));

  // The same declaration again changes nothing and migrates nothing.
  auto again = run([&] { return declare_queue_with_dlq(pool, queue, dlq, 60000, 5000); });
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(
      log_.count(Level::warn,
                 fmt::format("Queue {} exists with different arguments, deleting and recreating...",
                             queue)),
      0);
}

// Declares `queue` with other arguments and puts `messages` messages in it.
awaitable<Status<CommonError>> older_queue(Pool pool, std::string queue, FieldTable arguments,
                                           int messages) {
  auto channel = co_await pool->get_channel();
  if (!channel) co_return Err{channel.error()};
  QueueOptions options;
  options.arguments = std::move(arguments);
  auto declared = co_await channel->queue_declare(queue, options);
  if (!declared) co_return Err{CommonError::rabbitmq(declared.error().text)};
  const std::string default_exchange, body = "old";
  for (int i = 0; i < messages; ++i) {
    auto published = co_await channel->basic_publish(default_exchange, queue, body);
    if (!published) co_return Err{CommonError::rabbitmq(published.error().text)};
  }
  co_return Unit{};
}

TEST_F(BrokerTopologyTest, QueuesWithOlderArgumentsAreMigratedAndLoseTheirMessages) {
  Pool pool = connect();
  ASSERT_TRUE(pool);
  const std::string queue = broker_test::unique_name("old-ttl-q");
  const std::string dlq = queue + ".dlq";
  ASSERT_TRUE(run([&] { return older_queue(pool, queue, main_queue_arguments(dlq, 10000), 2); }));
  ASSERT_TRUE(run([&] { return older_queue(pool, dlq, dead_letter_queue_arguments(30000), 1); }));
  ASSERT_THAT(queue_line(queue), ::testing::EndsWith("\t2"));

  auto migrated = run([&] { return declare_queue_with_dlq(pool, queue, dlq, 60000, 5000); });
  ASSERT_TRUE(migrated) << migrated.error().to_string();
  const std::vector<std::pair<Level, std::string>> expected = {
      {Level::warn,
       fmt::format("Queue {} exists with different arguments, deleting and recreating...", queue)},
      {Level::info, fmt::format("Deleted queue: {}", queue)},
      {Level::info, fmt::format("Recreated queue: {} with message TTL: 5000ms", queue)},
      {Level::warn,
       fmt::format("DLQ {} exists with different arguments, deleting and recreating...", dlq)},
      {Level::info, fmt::format("Deleted DLQ: {}", dlq)},
      {Level::info, fmt::format("Recreated DLQ: {} with TTL: 60000ms", dlq)},
  };
  std::vector<std::pair<Level, std::string>> seen;
  for (const auto& line : log_.lines()) {
    if (line.message.find(queue) != std::string::npos && line.level != Level::debug) {
      seen.emplace_back(line.level, line.message);
    }
  }
  EXPECT_EQ(seen, expected) << log_.dump();
  EXPECT_THAT(queue_line(queue), HasSubstr("{\"x-message-ttl\",5000}]\t0"));
  EXPECT_THAT(queue_line(dlq), HasSubstr("{\"x-message-ttl\",60000}]\t0"));
}

TEST_F(BrokerTopologyTest, ADeclarationRefusedForAnotherReasonTouchesNothingElse) {
  Pool pool = connect();
  ASSERT_TRUE(pool);
  const std::string queue = "amq." + broker_test::unique_name("reserved");
  const std::string dlq = broker_test::unique_name("never-declared") + ".dlq";
  auto refused = run([&] { return declare_queue_with_dlq(pool, queue, dlq, 60000, 5000); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            fmt::format("RabbitMQ error: Failed to declare queue {0}: channel closed by broker: "
                        "ACCESS_REFUSED - queue name '{0}' contains reserved prefix 'amq.*'",
                        queue));
  EXPECT_EQ(queue_line(dlq), "");
  for (const auto& line : log_.lines()) EXPECT_THAT(line.message, Not(HasSubstr("Deleted")));
}

awaitable<Status<CommonError>> delete_exchange(Pool pool, std::string exchange) {
  auto channel = co_await pool->get_channel();
  if (!channel) co_return Err{channel.error()};
  auto deleted = co_await channel->exchange_delete(exchange, false);
  if (!deleted) co_return Err{CommonError::rabbitmq(deleted.error().text)};
  co_return Unit{};
}

TEST_F(BrokerTopologyTest, EnsureBindingRecreatesAVanishedExchange) {
  Pool pool = connect();
  ASSERT_TRUE(pool);
  const std::string queue = broker_test::unique_name("ensure-q");
  const std::string exchange = broker_test::unique_name("not.whitelisted");  // any name will do
  ASSERT_TRUE(run([&] { return older_queue(pool, queue, FieldTable{}, 0); }));
  ASSERT_TRUE(run([&] { return declare_fanout_exchange(pool, exchange); }));
  ASSERT_TRUE(run([&] { return ensure_binding(pool, queue, exchange); }));
  EXPECT_EQ(log_.count(Level::debug,
                       fmt::format("Verified binding: queue {} -> exchange {}", queue, exchange)),
            1);

  ASSERT_TRUE(run([&] { return delete_exchange(pool, exchange); }));
  ASSERT_THAT(vhost().list_exchanges("name"), Not(HasSubstr(exchange)));
  auto restored = run([&] { return ensure_binding(pool, queue, exchange); });
  ASSERT_TRUE(restored) << restored.error().to_string();
  EXPECT_EQ(
      log_.count(Level::info,
                 fmt::format("Exchange {} not found while binding queue {}, re-creating exchange",
                             exchange, queue)),
      1);
  EXPECT_EQ(log_.count(Level::info, fmt::format("Re-established binding: queue {} -> exchange {}",
                                                queue, exchange)),
            1);
  EXPECT_THAT(vhost().list_exchanges("name type durable"), HasSubstr(exchange + "\tfanout\ttrue"));
  EXPECT_THAT(vhost().list_bindings("source_name destination_name"),
              HasSubstr(fmt::format("{}\t{}", exchange, queue)));

  // A vanished queue reads as NOT_FOUND too: the exchange is declared, the second bind fails.
  const std::string missing = broker_test::unique_name("missing-q");
  auto failed = run([&] { return ensure_binding(pool, missing, exchange); });
  ASSERT_FALSE(failed);
  EXPECT_THAT(
      failed.error().to_string(),
      HasSubstr(fmt::format("RabbitMQ error: Failed to bind queue {} to exchange {} after "
                            "re-creating: channel closed by broker: NOT_FOUND - no queue '{}'",
                            missing, exchange, missing)));
}

}  // namespace
}  // namespace quorvel_common::rabbitmq
