/*
 * Exercises consumer queue selection against a live RabbitMQ broker, checking results through
 * returned values, captured log lines and the broker's own listings. A test opens a pool, has a
 * queue picked for a base name, and where needed attaches a consumer so that the name counts as
 * taken. The asynchronous calls are handed to worker threads and their results waited for, so test
 * bodies read sequentially. Streams and pools are kept in scope while later steps rely on the
 * consumers or exclusive queues they hold on the broker.
 */
#include "rabbitmq/queue_selection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include "broker_support.hpp"
#include "rabbitmq/topology.hpp"

namespace quorvel_common::rabbitmq {
namespace {

using boost::asio::awaitable;
using broker_test::LogCapture;
using broker_test::run_on_workers;
using ::testing::HasSubstr;
using Level = spdlog::level::level_enum;
using Pool = std::shared_ptr<RabbitMQPool>;

const std::string kExchange = "quorvel.alerts.evaluated";

class BrokerQueueSelectionTest : public broker_test::BrokerSuite {
 protected:
  // Returns null after recording a failure, because gtest's fatal assertions cannot be used in a
  // function that returns a value. Callers must therefore assert on the pool before using it.
  Pool connect() {
    auto pool = broker_test::connect_pool(vhost().url());
    EXPECT_TRUE(pool) << pool.error().to_string();
    return pool ? *pool : nullptr;
  }

  Result<std::string, CommonError> setup(const Pool& pool, const std::string& base) {
    return run_on_workers([&] {
      return setup_fanout_consumer_queue(pool, kExchange, base, MESSAGE_TTL_MS, DLQ_TTL_MS,
                                         MAX_QUEUE_ATTEMPTS);
    });
  }

  Result<DeliveryStream, CommonError> consume(const Pool& pool, const std::string& queue,
                                              std::uint16_t prefetch = 10) {
    // The fixed tag "test-consumer" is what the prefetch test looks for in the broker's consumer
    // listing.
    return run_on_workers([&] { return start_consuming(pool, queue, "test-consumer", prefetch); });
  }

  // Queue names in this suite's vhost, one per line.
  std::string queue_names() { return vhost().list_queues("name"); }

  // gtest builds a new fixture object for each test, so the exact counts of 1 are not disturbed by
  // messages from another test.
  LogCapture log_;
};

TEST_F(BrokerQueueSelectionTest, AFreshNameGetsItsQueueDeadLetterQueueAndBinding) {
  Pool pool = connect();
  ASSERT_TRUE(pool);
  auto queue = setup(pool, "kestrune-terminal");
  ASSERT_TRUE(queue) << queue.error().to_string();
  EXPECT_EQ(*queue, "quorvel.alerts.evaluated.kestrune-terminal");
  EXPECT_EQ(
      log_.count(Level::info,
                 "Created new queue 'quorvel.alerts.evaluated.kestrune-terminal' for consumer "
                 "'kestrune-terminal' (message TTL: 5000ms)"),
      1)
      << log_.dump();
  // The trailing newline pins the end of the listed name, so a longer name that merely starts this
  // way does not match.
  EXPECT_THAT(queue_names(), HasSubstr("quorvel.alerts.evaluated.kestrune-terminal.dlq\n"));
  // Columns are separated by a tab. The newline after the destination keeps a row for the ".dlq"
  // queue from satisfying this check.
  EXPECT_THAT(vhost().list_bindings("source_name destination_name"),
              HasSubstr("quorvel.alerts.evaluated\tquorvel.alerts.evaluated.kestrune-terminal\n"));

  // Without a consumer the same queue is taken again, its arguments brought up to date.
  auto again = setup(pool, "kestrune-terminal");
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(*again, *queue);
  EXPECT_EQ(
      log_.count(Level::info,
                 "Found available queue 'quorvel.alerts.evaluated.kestrune-terminal' (exists, 0 "
                 "consumers) - ensuring queue/DLQ config is current"),
      1);
}

TEST_F(BrokerQueueSelectionTest, ANameInUseIsSkipped) {
  Pool pool = connect();
  ASSERT_TRUE(pool);
  const std::string base = broker_test::unique_name("in-use");
  auto first = setup(pool, base);
  ASSERT_TRUE(first) << first.error().to_string();
  // The stream stays in scope through the second setup, so the first queue still has its one
  // consumer when it is examined.
  auto stream = consume(pool, *first);
  ASSERT_TRUE(stream) << stream.error().to_string();

  auto second = setup(pool, base);
  ASSERT_TRUE(second) << second.error().to_string();
  // The first candidate is the bare name and the next one adds "-1", so a base of "x" gives
  // "quorvel.alerts.evaluated.x" and then "quorvel.alerts.evaluated.x-1".
  EXPECT_EQ(*second, fmt::format("{}.{}-1", kExchange, base));
  EXPECT_EQ(log_.count(Level::debug,
                       fmt::format("Queue '{}' has 1 active consumers, trying next", *first)),
            1);
}

TEST_F(BrokerQueueSelectionTest, TenNamesInUseGiveUp) {
  Pool pool = connect();
  ASSERT_TRUE(pool);
  const std::string base = broker_test::unique_name("crowded");
  // Holds every stream until the test ends, so each queue taken earlier remains in use.
  std::vector<DeliveryStream> consumers;
  // Round n finds names 0 to n-1 occupied and must receive name n. After the last round no
  // candidate is left for the setup that follows.
  for (std::uint32_t n = 0; n < MAX_QUEUE_ATTEMPTS; ++n) {
    auto queue = setup(pool, base);
    ASSERT_TRUE(queue) << queue.error().to_string();
    EXPECT_EQ(*queue, consumer_queue_names(kExchange, base, n).queue);
    auto stream = consume(pool, *queue);
    ASSERT_TRUE(stream) << stream.error().to_string();
    consumers.push_back(std::move(*stream));
  }
  const std::string before = queue_names();
  auto full = setup(pool, base);
  ASSERT_FALSE(full);
  EXPECT_EQ(
      full.error().to_string(),
      fmt::format("RabbitMQ error: Could not find available queue after 10 attempts (base: {})",
                  base));
  EXPECT_EQ(queue_names(), before);  // nothing declared but the exchange
}

TEST_F(BrokerQueueSelectionTest, AnExistingQueueWithAnOlderTtlIsMigratedAndTaken) {
  Pool pool = connect();
  ASSERT_TRUE(pool);
  const std::string base = broker_test::unique_name("older");
  const ConsumerQueueNames names = consumer_queue_names(kExchange, base, 0);
  // Declares the first candidate with a message TTL of 60000 ms, where setup uses 5000 ms.
  // RabbitMQ refuses to redeclare a queue with different arguments, so the queue has to be deleted
  // and recreated. It has no consumer, so it is not skipped as in use.
  auto older = run_on_workers(
      [&] { return declare_queue_with_dlq(pool, names.queue, names.dlq, 60000, 10000); });
  ASSERT_TRUE(older) << older.error().to_string();

  auto queue = setup(pool, base);
  ASSERT_TRUE(queue) << queue.error().to_string();
  EXPECT_EQ(*queue, names.queue);
  EXPECT_EQ(
      log_.count(Level::warn,
                 fmt::format("Queue {} exists with different arguments, deleting and recreating...",
                             names.queue)),
      1);
  EXPECT_EQ(log_.count(Level::info,
                       fmt::format("Recreated queue: {} with message TTL: 5000ms", names.queue)),
            1);
}

// An exclusive queue belongs to the connection that declared it, not to the channel, so the lock
// outlasts this coroutine for as long as that connection stays open.
awaitable<Status<CommonError>> hold_exclusive(Pool pool, std::string queue) {
  auto channel = co_await pool->get_channel();
  if (!channel) co_return Err{channel.error()};
  QueueOptions options;
  options.exclusive = true;
  auto declared = co_await channel->queue_declare(queue, options);
  if (!declared) co_return Err{CommonError::rabbitmq(declared.error().text)};
  co_return Unit{};
}

TEST_F(BrokerQueueSelectionTest, ACheckRefusedForAnotherReasonStops) {
  // Two pools give two connections. The connection that owns an exclusive queue may still use it,
  // so a single pool would not provoke the refusal.
  Pool owner = connect();
  Pool pool = connect();
  ASSERT_TRUE(owner && pool);
  const std::string base = broker_test::unique_name("locked");
  const std::string queue = consumer_queue_names(kExchange, base, 0).queue;
  ASSERT_TRUE(run_on_workers([&] { return hold_exclusive(owner, queue); }));

  auto refused = setup(pool, base);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().to_string(),
              HasSubstr(fmt::format("RabbitMQ error: Failed to check queue '{}': channel closed by "
                                    "broker: RESOURCE_LOCKED",
                                    queue)));
  // Selection must end at the refusal instead of treating the name as busy and moving on to "-1".
  EXPECT_THAT(queue_names(), ::testing::Not(HasSubstr(queue + "-1")));
}

TEST_F(BrokerQueueSelectionTest, PrefetchZeroReachesTheBrokerAsNoLimit) {
  Pool pool = connect();
  ASSERT_TRUE(pool);
  auto queue = setup(pool, broker_test::unique_name("prefetch"));
  ASSERT_TRUE(queue) << queue.error().to_string();
  // In AMQP a prefetch count of 0 means unlimited, not that no messages are delivered.
  auto stream = consume(pool, *queue, 0);
  ASSERT_TRUE(stream) << stream.error().to_string();
  EXPECT_EQ(log_.count(Level::info,
                       fmt::format("Started consuming from queue: {} (prefetch: 0)", *queue)),
            1);
  // The log only shows what the client asked for; this row shows what the broker recorded,
  // including that acknowledgements are required.
  EXPECT_THAT(
      broker_test::rabbitmqctl(fmt::format("list_consumers -p '{}' --no-table-headers queue_name "
                                           "consumer_tag ack_required prefetch_count",
                                           vhost().name())),
      HasSubstr(fmt::format("{}\ttest-consumer\ttrue\t0", *queue)));

  auto missing = consume(pool, *queue + "-missing");
  ASSERT_FALSE(missing);
  EXPECT_THAT(
      missing.error().to_string(),
      HasSubstr("RabbitMQ error: Failed to start consuming: channel closed by broker: NOT_FOUND"));
}

// Publishes two alerts to the exchange, acknowledges the first and rejects the second.
awaitable<void> ack_and_reject(Pool pool, DeliveryStream& stream, std::string dlq) {
  // CO_REQUIRE stands in for ASSERT_TRUE, whose plain return statement is not allowed inside a
  // coroutine.
  auto channel = co_await pool->get_channel();
  CO_REQUIRE(channel, channel.error().to_string());
  const std::string key, good = "{\"alert\":1}", bad = "not json";
  {
    // Both messages go out on one channel, which preserves their order, so the first delivery can
    // be expected to carry the first body.
    const auto published = co_await channel->basic_publish(kExchange, key, good);
    CO_REQUIRE(published, "publish failed");
  }
  {
    const auto published = co_await channel->basic_publish(kExchange, key, bad);
    CO_REQUIRE(published, "publish failed");
  }

  auto first = co_await stream.next();
  CO_REQUIRE(std::holds_alternative<Delivery>(first), "no first delivery");
  EXPECT_EQ(std::get<Delivery>(first).body(), good);
  {
    const auto acked = co_await std::get<Delivery>(first).ack();
    EXPECT_TRUE(acked);
  }
  auto second = co_await stream.next();
  CO_REQUIRE(std::holds_alternative<Delivery>(second), "no second delivery");
  EXPECT_EQ(std::get<Delivery>(second).body(), bad);
  {
    // Passing false rejects without requeueing, which lets the broker dead-letter the message
    // instead of delivering it again.
    const auto nacked = co_await std::get<Delivery>(second).nack(false);
    EXPECT_TRUE(nacked);
  }

  // A passive declare creates nothing: it reports the message count of an existing queue and fails
  // if the queue is absent.
  QueueOptions passive;
  passive.passive = true;
  // Dead-lettering happens asynchronously after the nack, so the count is polled up to 50 times
  // with 100 ms pauses, about five seconds in all.
  for (int tries = 0; tries < 50; ++tries) {
    auto check_channel = co_await pool->get_channel();
    CO_REQUIRE(check_channel, check_channel.error().to_string());
    auto counted = co_await check_channel->queue_declare(dlq, passive);
    CO_REQUIRE(counted, counted.error().text);
    if (counted->message_count == 1) co_return;
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor,
                                    std::chrono::milliseconds(100));
    // Waiting on a timer suspends only this coroutine, whereas a sleep would block the worker
    // thread.
    co_await pause.async_wait(boost::asio::use_awaitable);
  }
  ADD_FAILURE() << "the rejected message never reached " << dlq;
}

TEST_F(BrokerQueueSelectionTest, DeliveriesAreAcknowledgedOrDeadLettered) {
  Pool pool = connect();
  ASSERT_TRUE(pool);
  auto queue = setup(pool, broker_test::unique_name("alerts"));
  ASSERT_TRUE(queue) << queue.error().to_string();
  auto stream = consume(pool, *queue);
  ASSERT_TRUE(stream) << stream.error().to_string();
  // The dead-letter name is a temporary that dies when the lambda returns, before the coroutine
  // finishes, so the coroutine takes it by value. The stream is passed by reference and outlives
  // the call.
  run_on_workers([&] { return ack_and_reject(pool, *stream, *queue + ".dlq"); });
}

}  // namespace
}  // namespace quorvel_common::rabbitmq
