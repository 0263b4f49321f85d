#include "rabbitmq/amqp_connection.hpp"
#include "rabbitmq/amqp_uri.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>

#include "broker_support.hpp"

namespace quorvel_common::rabbitmq {
namespace {

using boost::asio::awaitable;
using broker_test::run_on_workers;
using ::testing::HasSubstr;
using ::testing::Not;

namespace asio = boost::asio;

// Waits (without blocking a thread) until `probe()` yields true, for at most `limit`.
template <class Probe>
awaitable<bool> eventually(Probe probe, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (const bool done = co_await probe(); done) co_return true;
    timer.expires_after(std::chrono::milliseconds(100));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return false;
}

class AmqpConnectionTest : public broker_test::BrokerSuite {
 protected:
  static std::string queue_name() { return broker_test::unique_name("adapter-q"); }
};

struct ConnectionAndChannel {
  Connection connection;
  Channel channel;
};

awaitable<Result<ConnectionAndChannel, AmqpError>> open_connection_and_channel(std::string url) {
  auto connection = co_await Connection::open(url);
  if (!connection) co_return Err{connection.error()};
  auto channel = co_await connection->open_channel();
  if (!channel) co_return Err{channel.error()};
  co_return ConnectionAndChannel{std::move(*connection), std::move(*channel)};
}

// A connection and a channel on which the plain queue `queue` is declared.
awaitable<Result<ConnectionAndChannel, AmqpError>> open_with_queue(std::string url,
                                                                   std::string queue) {
  auto opened = co_await open_connection_and_channel(std::move(url));
  if (!opened) co_return Err{opened.error()};
  const QueueOptions plain;
  auto declared = co_await opened->channel.queue_declare(queue, plain);
  if (!declared) co_return Err{declared.error()};
  co_return std::move(*opened);
}

// The ready messages of `queue` (a passive declare); nothing when the declare failed.
awaitable<std::optional<std::uint32_t>> ready_messages(Channel& channel, std::string queue) {
  QueueOptions passive;
  passive.passive = true;
  auto declared = co_await channel.queue_declare(std::move(queue), passive);
  if (!declared) co_return std::nullopt;
  co_return declared->message_count;
}

awaitable<void> heartbeat_is_negotiated(std::string url, std::string url_with_heartbeat) {
  auto connection = co_await Connection::open(url);
  CO_REQUIRE(connection, connection.error().text);
  // The broker proposes 60 s by default; without a URI setting the client asks for less.
  EXPECT_EQ(connection->heartbeat_seconds(), quorvel_common::rabbitmq::DEFAULT_HEARTBEAT_SECONDS);
  {
    const auto open = co_await connection->is_open();
    EXPECT_TRUE(open);
  }
  auto with_own = co_await Connection::open(url_with_heartbeat);
  CO_REQUIRE(with_own, with_own.error().text);
  EXPECT_EQ(with_own->heartbeat_seconds(), 5);
}

TEST_F(AmqpConnectionTest, HeartbeatIsFifteenSecondsUnlessTheUriSetsOne) {
  run_on_workers(
      [&] { return heartbeat_is_negotiated(vhost().url(), vhost().url(5672, "heartbeat=5")); });
}

awaitable<void> refusal_closes_the_channel(std::string url, std::string queue, std::string vhost) {
  auto connection = co_await Connection::open(url);
  CO_REQUIRE(connection, connection.error().text);
  auto channel = co_await connection->open_channel();
  CO_REQUIRE(channel, channel.error().text);

  QueueOptions passive;
  passive.passive = true;
  auto missing = co_await channel->queue_declare(queue, passive);
  CO_REQUIRE(!missing, "a missing queue was found");
  EXPECT_EQ(missing.error().text,
            fmt::format("channel closed by broker: NOT_FOUND - no queue '{}' in vhost '{}'", queue,
                        vhost));
  EXPECT_EQ(missing.error().refusal, (BrokerRefusal{404, AmqpMethod::QueueDeclare}));
  {
    const auto open = co_await channel->is_open();
    EXPECT_FALSE(open);
  }

  // The refused channel is never used again: the next call fails without the broker.
  auto again = co_await channel->queue_declare(queue, passive);
  CO_REQUIRE(!again, "a closed channel declared a queue");
  EXPECT_THAT(again.error().text, HasSubstr("is already closed"));
  EXPECT_THAT(again.error().text, HasSubstr("NOT_FOUND"));

  // The connection and other channels are unaffected.
  {
    const auto open = co_await connection->is_open();
    EXPECT_TRUE(open);
  }
  auto fresh = co_await connection->open_channel();
  CO_REQUIRE(fresh, fresh.error().text);
  EXPECT_NE(fresh->id(), channel->id());
  const QueueOptions plain;
  auto declared = co_await fresh->queue_declare(queue, plain);
  CO_REQUIRE(declared, declared.error().text);
  EXPECT_EQ(declared->queue, queue);
  auto deleted = co_await fresh->queue_delete(queue, false, false);
  EXPECT_TRUE(deleted);
}

TEST_F(AmqpConnectionTest, ARefusalCarriesTheReplyAndClosesOnlyItsChannel) {
  run_on_workers(
      [&] { return refusal_closes_the_channel(vhost().url(), queue_name(), vhost().name()); });
}

awaitable<void> declare_with_arguments(std::string url, std::string queue, std::string dlq) {
  auto connection = co_await Connection::open(url);
  CO_REQUIRE(connection, connection.error().text);
  auto channel = co_await connection->open_channel();
  CO_REQUIRE(channel, channel.error().text);
  QueueOptions options;
  options.arguments = FieldTable{{"x-dead-letter-exchange", std::string()},
                                 {"x-dead-letter-routing-key", dlq},
                                 {"x-message-ttl", std::int64_t{5000}}};
  auto declared = co_await channel->queue_declare(queue, options);
  CO_REQUIRE(declared, declared.error().text);
  EXPECT_EQ(declared->message_count, 0u);
  EXPECT_EQ(declared->consumer_count, 0u);

  // Declaring again with other arguments is refused with the broker's own words.
  QueueOptions other;
  other.arguments = FieldTable{{"x-message-ttl", std::int64_t{6000}}};
  auto refused = co_await channel->queue_declare(queue, other);
  CO_REQUIRE(!refused, "inequivalent arguments were accepted");
  EXPECT_THAT(refused.error().text, HasSubstr("PRECONDITION_FAILED"));
  EXPECT_THAT(refused.error().text, HasSubstr("inequivalent arg 'x-message-ttl'"));
}

TEST_F(AmqpConnectionTest, ArgumentTablesReachTheBrokerWithTheirTypes) {
  const std::string queue = queue_name();
  run_on_workers([&] { return declare_with_arguments(vhost().url(), queue, queue + ".dlq"); });
  const std::string listed = vhost().list_queues("name arguments");
  EXPECT_THAT(listed, HasSubstr(queue));
  EXPECT_THAT(listed, HasSubstr("{\"x-dead-letter-exchange\","));  // an empty string shows as []
  EXPECT_THAT(listed,
              HasSubstr(fmt::format("{{\"x-dead-letter-routing-key\",\"{}.dlq\"}}", queue)));
  EXPECT_THAT(listed, HasSubstr("{\"x-message-ttl\",5000}"));
}

awaitable<void> deliver_ack_and_nack(std::string url, std::string queue, std::string dlq) {
  auto opened = co_await open_with_queue(url, dlq);
  CO_REQUIRE(opened, opened.error().text);
  Connection& connection = opened->connection;
  Channel& setup = opened->channel;
  QueueOptions options;
  options.arguments =
      FieldTable{{"x-dead-letter-exchange", std::string()}, {"x-dead-letter-routing-key", dlq}};
  auto declared = co_await setup.queue_declare(queue, options);
  CO_REQUIRE(declared, declared.error().text);

  auto consume_channel = co_await connection.open_channel();
  CO_REQUIRE(consume_channel, consume_channel.error().text);
  auto qos = co_await consume_channel->basic_qos(0, false);
  CO_REQUIRE(qos, qos.error().text);
  ConsumeOptions consume;
  consume.consumer_tag = "adapter-test";
  auto stream = co_await Channel::basic_consume(std::move(*consume_channel), queue, consume);
  CO_REQUIRE(stream, stream.error().text);
  EXPECT_EQ(stream->consumer_tag(), "adapter-test");

  const std::string first = "first", second = "second", default_exchange;
  {
    const auto published = co_await setup.basic_publish(default_exchange, queue, first);
    CO_REQUIRE(published, "publish failed");
  }
  {
    const auto published = co_await setup.basic_publish(default_exchange, queue, second);
    CO_REQUIRE(published, "publish failed");
  }

  auto one = co_await stream->next();
  CO_REQUIRE(std::holds_alternative<Delivery>(one), "no first delivery");
  auto& acked = std::get<Delivery>(one);
  EXPECT_EQ(acked.body(), "first");
  EXPECT_EQ(acked.routing_key(), queue);
  EXPECT_FALSE(acked.redelivered());
  auto ack = co_await acked.ack();
  EXPECT_TRUE(ack) << ack.error().text;
  auto twice = co_await acked.ack();  // a second settlement never reaches the broker
  CO_REQUIRE(!twice, "a delivery was acknowledged twice");
  EXPECT_THAT(twice.error().text, HasSubstr("already acknowledged or rejected"));

  auto two = co_await stream->next();
  CO_REQUIRE(std::holds_alternative<Delivery>(two), "no second delivery");
  auto& rejected = std::get<Delivery>(two);
  EXPECT_EQ(rejected.body(), "second");
  auto nack = co_await rejected.nack(false);
  EXPECT_TRUE(nack) << nack.error().text;
  EXPECT_FALSE(stream->try_next());  // nothing else is ready

  // The rejected message is dead-lettered into the DLQ; the acknowledged one is gone.
  auto dlq_has_one = [&]() -> awaitable<bool> {
    co_return co_await ready_messages(setup, dlq) == 1u;
  };
  {
    const auto happened = co_await eventually(dlq_has_one, std::chrono::seconds(5));
    EXPECT_TRUE(happened);
  }
  QueueOptions passive;
  passive.passive = true;
  auto main_queue = co_await setup.queue_declare(queue, passive);
  CO_REQUIRE(main_queue, main_queue.error().text);
  EXPECT_EQ(main_queue->message_count, 0u);
  EXPECT_EQ(main_queue->consumer_count, 1u);

  // Dropping the stream cancels the consumer and closes its channel.
  { auto dropped = std::move(*stream); }
  {
    const auto open = co_await connection.is_open();
    EXPECT_TRUE(open);  // the thread has run the cancel by now
  }
  auto after = co_await setup.queue_declare(queue, passive);
  CO_REQUIRE(after, after.error().text);
  EXPECT_EQ(after->consumer_count, 0u);
}

TEST_F(AmqpConnectionTest, DeliveriesArriveAndAreAckedOrDeadLettered) {
  const std::string queue = queue_name();
  run_on_workers([&] { return deliver_ack_and_nack(vhost().url(), queue, queue + ".dlq"); });
}

// Acknowledgements handed over without waiting reach the broker before anything handed to the
// connection later (here its close); the ones that cannot be sent are kept for the stream.
awaitable<void> acks_without_waiting(std::string url, std::string queue) {
  auto opened = co_await open_with_queue(url, queue);
  CO_REQUIRE(opened, opened.error().text);
  auto& [connection, channel] = *opened;
  const std::string default_exchange;
  for (const std::string body : {"first", "second", "third"}) {
    const auto published = co_await channel.basic_publish(default_exchange, queue, body);
    CO_REQUIRE(published, "publish failed");
  }
  auto consume_channel = co_await connection.open_channel();
  CO_REQUIRE(consume_channel, consume_channel.error().text);
  const ConsumeOptions consume;
  auto stream = co_await Channel::basic_consume(std::move(*consume_channel), queue, consume);
  CO_REQUIRE(stream, stream.error().text);

  std::vector<Delivery> deliveries;
  while (deliveries.size() < 3) {
    auto item = co_await stream->next();
    CO_REQUIRE(std::holds_alternative<Delivery>(item), "a delivery is missing");
    deliveries.push_back(std::move(std::get<Delivery>(item)));
  }
  deliveries[0].ack_without_waiting();
  deliveries[1].ack_without_waiting();
  deliveries[1].ack_without_waiting();  // a second settlement never reaches the broker
  auto twice = stream->take_ack_failures();
  CO_REQUIRE(twice.size() == 1, "the second ack of one delivery was not refused");
  EXPECT_THAT(twice[0].text, HasSubstr("already acknowledged or rejected"));

  co_await connection.close();  // the unacknowledged third message goes back to the queue
  deliveries[2].ack_without_waiting();
  auto closed = stream->take_ack_failures();
  CO_REQUIRE(closed.size() == 1, "an ack on a closed connection did not fail");
  EXPECT_THAT(closed[0].text, HasSubstr("closed"));
  EXPECT_TRUE(stream->take_ack_failures().empty());  // each failure is reported once

  auto checker = co_await open_connection_and_channel(url);
  CO_REQUIRE(checker, checker.error().text);
  auto only_third_left = [&]() -> awaitable<bool> {
    co_return co_await ready_messages(checker->channel, queue) == 1u;
  };
  const auto happened = co_await eventually(only_third_left, std::chrono::seconds(5));
  EXPECT_TRUE(happened) << "the acknowledged messages are not gone, or the third is lost";
}

TEST_F(AmqpConnectionTest, AcksWithoutWaitingGoOutInOrderAndKeepTheirFailures) {
  const std::string queue = queue_name();
  run_on_workers([&] { return acks_without_waiting(vhost().url(), queue); });
}

// A receiver run on the stream's executor is on the connection thread: it takes deliveries and
// settles them there, acks handed over without waiting as well as a nack it awaits. With a
// prefetch window of 10, the 40 deliveries come only as the acks go out.
awaitable<void> receiver_on_the_connection_thread(std::string url, std::string queue) {
  constexpr int kMessages = 40;
  constexpr int kNacked = 17;
  auto opened = co_await open_with_queue(url, queue);
  CO_REQUIRE(opened, opened.error().text);
  auto& [connection, channel] = *opened;
  const std::string default_exchange;
  for (int i = 0; i < kMessages; ++i) {
    const auto published =
        co_await channel.basic_publish(default_exchange, queue, fmt::format("message {}", i));
    CO_REQUIRE(published, "publish failed");
  }
  auto consume_channel = co_await connection.open_channel();
  CO_REQUIRE(consume_channel, consume_channel.error().text);
  auto qos = co_await consume_channel->basic_qos(10, false);
  CO_REQUIRE(qos, qos.error().text);
  const ConsumeOptions consume;
  auto stream = co_await Channel::basic_consume(std::move(*consume_channel), queue, consume);
  CO_REQUIRE(stream, stream.error().text);

  struct Seen {
    std::vector<std::string> bodies;
    std::vector<std::string> threads;
    std::optional<AmqpError> nack_failure;
  };
  auto receive = [](DeliveryStream& deliveries) -> awaitable<Seen> {
    Seen seen;
    while (seen.bodies.size() < kMessages) {
      auto item = co_await deliveries.next();
      auto* delivery = std::get_if<Delivery>(&item);
      if (delivery == nullptr) break;
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      seen.threads.emplace_back(name);
      seen.bodies.push_back(delivery->body());
      if (seen.bodies.size() == kNacked) {
        auto nacked = co_await delivery->nack(false);
        if (!nacked) seen.nack_failure = nacked.error();
      } else {
        delivery->ack_without_waiting();
      }
    }
    co_return seen;
  };
  auto receiving = asio::co_spawn(stream->executor(), receive(*stream), asio::use_awaitable);
  const Seen seen = co_await std::move(receiving);
  CO_REQUIRE(seen.bodies.size() == kMessages, "deliveries are missing");
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(seen.bodies[i], fmt::format("message {}", i));
  EXPECT_THAT(seen.threads, ::testing::Each(std::string("amqp-connection")));
  EXPECT_FALSE(seen.nack_failure) << seen.nack_failure->text;
  EXPECT_TRUE(stream->take_ack_failures().empty());

  // Every delivery was settled: closing the consumer returns nothing to the queue.
  { DeliveryStream dropped = std::move(*stream); }  // cancels the consumer
  co_await connection.close();
  auto checker = co_await open_connection_and_channel(url);
  CO_REQUIRE(checker, checker.error().text);
  EXPECT_EQ(co_await ready_messages(checker->channel, queue), 0u);
}

TEST_F(AmqpConnectionTest, AReceiverOnTheConnectionThreadTakesAndSettlesDeliveries) {
  const std::string queue = queue_name();
  run_on_workers([&] { return receiver_on_the_connection_thread(vhost().url(), queue); });
}

// A queue that holds one message and refuses the rest: the broker acks the first publish and
// nacks the others; a window of 0 waits until every message is answered.
awaitable<void> confirms_answer_every_publish(std::string url, std::string queue) {
  auto connection = co_await Connection::open(url);
  CO_REQUIRE(connection, connection.error().text);
  auto channel = co_await connection->open_channel();
  CO_REQUIRE(channel, channel.error().text);
  QueueOptions options;
  options.arguments =
      FieldTable{{"x-max-length", std::int64_t{1}}, {"x-overflow", std::string("reject-publish")}};
  auto declared = co_await channel->queue_declare(queue, options);
  CO_REQUIRE(declared, declared.error().text);

  std::vector<OutgoingMessage> messages;
  for (const char* body : {"one", "two", "three"}) messages.push_back({"", queue, body});
  PublishOptions plain;
  {
    std::vector<OutgoingMessage> copy = messages;
    auto refused = co_await channel->publish_confirmed(std::move(copy), plain, 0);
    CO_REQUIRE(!refused, "published without confirm mode");
    EXPECT_THAT(refused.error().text, HasSubstr("not in confirm mode"));
  }
  auto selected = co_await channel->confirm_select();
  CO_REQUIRE(selected, selected.error().text);

  auto answered = co_await channel->publish_confirmed(std::move(messages), plain, 0);
  CO_REQUIRE(answered, answered.error().text);
  EXPECT_EQ(answered->published, 3u);
  EXPECT_EQ(answered->acked, 1u);
  EXPECT_EQ(answered->nacked, 2u);
  EXPECT_EQ(answered->outstanding(), 0u);

  EXPECT_EQ(co_await ready_messages(*channel, queue), 1u);
}

TEST_F(AmqpConnectionTest, PublisherConfirmsAnswerEveryMessage) {
  const std::string queue = queue_name();
  run_on_workers([&] { return confirms_answer_every_publish(vhost().url(), queue); });
}

// A connection with a set-up channel and a consumer on a fresh `queue`.
struct Consuming {
  Connection connection;
  Channel setup;
  DeliveryStream stream;
};

awaitable<Result<Consuming, AmqpError>> start_consuming_from(std::string url, std::string queue) {
  auto opened = co_await open_with_queue(url, queue);
  if (!opened) co_return Err{opened.error()};
  auto consume_channel = co_await opened->connection.open_channel();
  if (!consume_channel) co_return Err{consume_channel.error()};
  const ConsumeOptions options;
  auto stream = co_await Channel::basic_consume(std::move(*consume_channel), queue, options);
  if (!stream) co_return Err{stream.error()};
  co_return Consuming{std::move(opened->connection), std::move(opened->channel),
                      std::move(*stream)};
}

awaitable<void> broker_cancel_ends_stream(std::string url, std::string queue) {
  auto consuming = co_await start_consuming_from(url, queue);
  CO_REQUIRE(consuming, consuming.error().text);
  auto& [connection, setup, stream] = *consuming;
  EXPECT_THAT(stream.consumer_tag(), Not(::testing::IsEmpty()));  // the broker chose one

  {
    const auto deleted = co_await setup.queue_delete(queue, false, false);
    CO_REQUIRE(deleted, "delete failed");
  }
  auto item = co_await stream.next();
  EXPECT_TRUE(std::holds_alternative<StreamEnd>(item)) << item.index();
  {
    const auto open = co_await connection.is_open();
    EXPECT_TRUE(open);
  }
}

TEST_F(AmqpConnectionTest, AConsumerCancelledByTheBrokerEndsItsStream) {
  run_on_workers([&] { return broker_cancel_ends_stream(vhost().url(), queue_name()); });
}

awaitable<void> broker_close_reaches_every_handle(std::string url, std::string queue,
                                                  broker_test::ScopedVhost* vhost) {
  auto consuming = co_await start_consuming_from(url, queue);
  CO_REQUIRE(consuming, consuming.error().text);
  auto& [connection, setup, stream] = *consuming;

  vhost->close_all_connections("closed by the test");
  auto item = co_await stream.next();
  CO_REQUIRE(std::holds_alternative<AmqpError>(item), "the stream did not report the close");
  EXPECT_EQ(std::get<AmqpError>(item).text,
            "connection closed by broker: CONNECTION_FORCED - closed by the test");
  const auto last = co_await stream.next();
  EXPECT_TRUE(std::holds_alternative<StreamEnd>(last));
  {
    const auto open = co_await connection.is_open();
    EXPECT_FALSE(open);
  }
  {
    const auto open = co_await setup.is_open();
    EXPECT_FALSE(open);
  }
  auto refused = co_await connection.open_channel();
  CO_REQUIRE(!refused, "a channel opened on a closed connection");
  EXPECT_THAT(refused.error().text, HasSubstr("CONNECTION_FORCED"));
}

TEST_F(AmqpConnectionTest, ABrokerCloseReachesEveryHandle) {
  run_on_workers(
      [&] { return broker_close_reaches_every_handle(vhost().url(), queue_name(), &vhost()); });
}

awaitable<void> lost_when(std::string url, std::function<void()> cut, std::string expected) {
  auto connection = co_await Connection::open(url);
  CO_REQUIRE(connection, connection.error().text);
  auto channel = co_await connection->open_channel();
  CO_REQUIRE(channel, channel.error().text);
  cut();
  auto lost = [&]() -> awaitable<bool> { co_return !(co_await connection->is_open()); };
  {
    const auto happened = co_await eventually(lost, std::chrono::seconds(10));
    CO_REQUIRE(happened, "the loss went unnoticed");
  }
  const QueueOptions plain;
  auto refused = co_await channel->queue_declare(expected, plain);
  CO_REQUIRE(!refused, "a lost connection declared a queue");
  EXPECT_THAT(refused.error().text, HasSubstr(expected));
}

TEST_F(AmqpConnectionTest, ASocketClosedUnderneathMarksTheConnectionLost) {
  broker_test::TcpProxy proxy;
  run_on_workers([&] {
    return lost_when(
        vhost().url(proxy.port()), [&] { proxy.shut(); }, "connection lost");
  });
}

TEST_F(AmqpConnectionTest, AMissedHeartbeatMarksTheConnectionLost) {
  broker_test::TcpProxy proxy;
  run_on_workers([&] {
    return lost_when(
        vhost().url(proxy.port(), "heartbeat=1"), [&] { proxy.freeze(); },
        "connection lost: heartbeat timeout");
  });
}

awaitable<Result<Connection, AmqpError>> open(std::string url) {
  co_return co_await Connection::open(url);
}

TEST_F(AmqpConnectionTest, AnUnreachableBrokerFailsAtOnce) {
  broker_test::TcpProxy proxy;
  proxy.shut();
  const std::string url = vhost().url(proxy.port());
  auto result = run_on_workers([&] { return open(url); });
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().text,
              HasSubstr(fmt::format("could not connect to localhost:{}: ", proxy.port())));
}

// A peer that accepts the connection and then never says a word: the open gives up at the
// URI's connection_timeout, for the TLS handshake (amqps) and the AMQP handshake (amqp) alike.
TEST_F(AmqpConnectionTest, ASilentPeerFailsTheOpenAtTheTimeLimit) {
  broker_test::TcpProxy proxy;
  proxy.freeze();
  for (const char* scheme : {"amqps", "amqp"}) {
    const std::string url = fmt::format("{}://guest:guest@localhost:{}/{}?connection_timeout=300",
                                        scheme, proxy.port(), vhost().name());
    auto opening =
        std::async(std::launch::async, [&] { return run_on_workers([&] { return open(url); }); });
    if (opening.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << scheme << ": the open still waits on a silent peer";
      std::_Exit(1);  // the hung open cannot be taken back
    }
    auto result = opening.get();
    ASSERT_FALSE(result) << scheme;
    EXPECT_THAT(result.error().text, HasSubstr(fmt::format("localhost:{}", proxy.port())))
        << scheme;
  }
}

TEST_F(AmqpConnectionTest, AWrongPasswordIsRefusedWithoutShowingIt) {
  const std::string url = fmt::format("amqp://guest:Wr0ngPass@localhost:5672/{}", vhost().name());
  auto result = run_on_workers([&] { return open(url); });
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().text, HasSubstr("ACCESS_REFUSED"));
  EXPECT_THAT(result.error().text, Not(HasSubstr("Wr0ngPass")));
}

// A TLS front for the broker: terminates TLS with a throwaway certificate for "localhost" and
// relays the bytes to the broker's plain port.
class TlsProxy {
 public:
  explicit TlsProxy(const std::filesystem::path& dir)
      : tls_(asio::ssl::context::tls_server),
        acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    tls_.use_certificate_chain_file((dir / "server.pem").string());
    tls_.use_private_key_file((dir / "server.key").string(), asio::ssl::context::pem);
    SSL_CTX_set_tlsext_servername_callback(tls_.native_handle(), &TlsProxy::on_server_name);
    SSL_CTX_set_tlsext_servername_arg(tls_.native_handle(), this);
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TlsProxy() {
    io_.stop();
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }
  std::string server_name() const {
    std::lock_guard lock(mutex_);
    return server_name_;
  }

 private:
  using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

  static int on_server_name(SSL* ssl, int*, void* arg) {
    auto* self = static_cast<TlsProxy*>(arg);
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    std::lock_guard lock(self->mutex_);
    self->server_name_ = name != nullptr ? name : "";
    return SSL_TLSEXT_ERR_OK;
  }

  awaitable<void> accept_loop() {
    for (;;) {
      auto client = std::make_shared<TlsStream>(io_, tls_);
      co_await acceptor_.async_accept(client->next_layer(), asio::use_awaitable);
      asio::co_spawn(io_, serve(client), asio::detached);
    }
  }

  awaitable<void> serve(std::shared_ptr<TlsStream> client) {
    boost::system::error_code ec;
    co_await client->async_handshake(asio::ssl::stream_base::server,
                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;  // the client refused our certificate
    auto upstream = std::make_shared<asio::ip::tcp::socket>(io_);
    co_await upstream->async_connect(
        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 5672), asio::use_awaitable);
    asio::co_spawn(io_, relay(*client, *upstream, client, upstream), asio::detached);
    asio::co_spawn(io_, relay(*upstream, *client, client, upstream), asio::detached);
  }

  template <class From, class To>
  awaitable<void> relay(From& from, To& to, std::shared_ptr<TlsStream> keep_client,
                        std::shared_ptr<asio::ip::tcp::socket> keep_upstream) {
    std::array<char, 16384> buffer{};
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n = co_await from.async_read_some(
          asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      co_await asio::async_write(to, asio::buffer(buffer.data(), n),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    boost::system::error_code ignored;
    keep_client->next_layer().close(ignored);
    keep_upstream->close(ignored);
  }

  asio::io_context io_;
  asio::ssl::context tls_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::string server_name_;
};

// A throwaway CA and a certificate for "localhost" signed by it.
std::filesystem::path make_certificates() {
  const auto dir = std::filesystem::temp_directory_path() / broker_test::unique_name("amqps-certs");
  std::filesystem::create_directories(dir);
  const std::string d = dir.string();
  broker_test::shell(fmt::format(
      "cd '{0}' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
      "-subj '/CN=amqps test CA' && openssl req -newkey rsa:2048 -nodes -keyout server.key "
      "-out server.csr -subj '/CN=localhost' && printf 'subjectAltName=DNS:localhost\\n' > ext.cnf "
      "&& openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
      "-out server.pem -days 2 -extfile ext.cnf",
      d));
  return dir;
}

awaitable<void> amqps_round_trip(std::string url, std::string queue) {
  auto opened = co_await open_with_queue(url, queue);
  CO_REQUIRE(opened, opened.error().text);
  {
    const auto deleted = co_await opened->channel.queue_delete(queue, false, false);
    EXPECT_TRUE(deleted);
  }
}

TEST_F(AmqpConnectionTest, AmqpsVerifiesTheBrokersCertificateAndName) {
  const auto dir = make_certificates();
  TlsProxy proxy(dir);
  const std::string path = fmt::format("/{}", vhost().name());
  const std::string trusted_ca = (dir / "ca.pem").string();

  // Trusted through SSL_CERT_FILE, as an administrator would add a private CA.
  ::setenv("SSL_CERT_FILE", trusted_ca.c_str(), 1);
  const std::string good = fmt::format("amqps://guest:guest@localhost:{}{}", proxy.port(), path);
  run_on_workers([&] { return amqps_round_trip(good, queue_name()); });
  EXPECT_EQ(proxy.server_name(), "localhost");

  // The certificate names localhost, not 127.0.0.1.
  const std::string wrong_name =
      fmt::format("amqps://guest:guest@127.0.0.1:{}{}", proxy.port(), path);
  auto by_address = run_on_workers([&] { return open(wrong_name); });
  ASSERT_FALSE(by_address);
  EXPECT_THAT(by_address.error().text, HasSubstr("verification failed"));

  // Without the private CA the system trust store does not know this broker.
  ::unsetenv("SSL_CERT_FILE");
  auto untrusted = run_on_workers([&] { return open(good); });
  ASSERT_FALSE(untrusted);
  EXPECT_THAT(untrusted.error().text,
              HasSubstr(fmt::format("could not connect to localhost:{}", proxy.port())));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quorvel_common::rabbitmq
