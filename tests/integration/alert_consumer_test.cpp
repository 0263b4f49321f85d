// The broker alert consumer against the real broker: queue set-up, consumption, dead-lettering,
// a vanished queue, shutdown, and a broker that cannot be reached.
#include "sources/consumer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <future>
#include <sstream>
#include <thread>

#include "broker_support.hpp"
#include "model/document_limit.hpp"
#include "process_exit.hpp"

namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using broker_test::LogCapture;
using broker_test::ScopedVhost;
using kestrune_core::ConsumerEvent;
using kestrune_core::consumer::AlertConsumer;
namespace asio = boost::asio;

constexpr const char* kExchange = "quorvel.alerts.evaluated";

// The next event, or nothing after `timeout`.
asio::awaitable<std::optional<ConsumerEvent>> next_event(
    kestrune_core::ConsumerEventReceiver& events, std::chrono::milliseconds timeout) {
  asio::steady_timer timer{co_await asio::this_coro::executor, timeout};
  if (!events.ready()) co_await (events.wait_ready() || timer.async_wait(asio::use_awaitable));
  co_return events.try_receive();
}

template <class Kind>
bool is(const std::optional<ConsumerEvent>& event) {
  return event && std::holds_alternative<Kind>(event->kind);
}

// Publishes `count` evaluated alerts (every `malformed_every`-th one unreadable) with the feed.
void publish(const ScopedVhost& vhost, int count, int malformed_every = 0) {
  broker_test::shell(
      fmt::format("{} amqp --url '{}' --count {} --rate 0 --malformed-every {} --seed 7",
                  KESTRUNE_FEED_BINARY, vhost.url(), count, malformed_every));
}

// Publishes one message with `body` to the exchange, as any producer might.
void publish_body(const ScopedVhost& vhost, std::string body) {
  broker_test::run_on_workers([&]() -> asio::awaitable<void> {
    auto pool = co_await quorvel_common::rabbitmq::RabbitMQPool::connect(
        quorvel_common::rabbitmq::PoolConfig{vhost.url(), 1});
    if (!pool) throw std::runtime_error(pool.error().to_string());
    auto channel = co_await (*pool)->get_channel();
    if (!channel) throw std::runtime_error(channel.error().to_string());
    const std::string exchange = kExchange, routing_key;
    auto published = co_await channel->basic_publish(exchange, routing_key, std::move(body));
    if (!published) throw std::runtime_error(published.error().text);
    co_await (*pool)->close();
  });
}

// Waits up to `limit` until the broker lists no connection to the vhost; true when it does not.
bool connections_gone(const ScopedVhost& vhost, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (vhost.connection_count() != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

asio::awaitable<void> pause(std::chrono::milliseconds how_long) {
  asio::steady_timer timer{co_await asio::this_coro::executor, how_long};
  co_await timer.async_wait(asio::use_awaitable);
}

struct Running {
  Running(kestrune_core::ConsumerEventReceiver receiver, quorvel_common::ShutdownSender sender)
      : events(std::move(receiver)), stop(std::move(sender)) {}
  kestrune_core::ConsumerEventReceiver events;
  quorvel_common::ShutdownSender stop;
  // Written by the run's task before `finished` is set; read by the test only after.
  std::optional<quorvel_common::Status<kestrune_core::consumer::ConsumerError>> outcome;
  std::atomic<bool> finished{false};
};

// What the run ended with, for failure messages.
std::string outcome_of(const Running& running) {
  if (!running.finished.load(std::memory_order_acquire)) return "run still going";
  if (*running.outcome) return "run ended well";
  return running.outcome->error().message + ": " + running.outcome->error().cause.to_string();
}

// Runs the test coroutine on a strand of a context served by two threads, as the program runs
// its tasks; every task of the test gets a strand of its own from `strands`.
asio::io_context* strands = nullptr;

template <class MakeTask>
void run_test(MakeTask make_task) {
  asio::io_context io;
  strands = &io;
  auto work = asio::make_work_guard(io);
  std::promise<void> finished;
  std::exception_ptr failure;
  asio::co_spawn(asio::make_strand(io), make_task(), [&](std::exception_ptr e) {
    failure = e;
    finished.set_value();
  });
  std::thread a([&] { io.run(); }), b([&] { io.run(); });
  finished.get_future().wait();
  work.reset();
  io.stop();
  a.join();
  b.join();
  strands = nullptr;
  if (failure) std::rethrow_exception(failure);
}

// Creates the consumer (reaching the broker through `port`) and starts `run` beside the calling
// test coroutine.
asio::awaitable<std::shared_ptr<Running>> start(const ScopedVhost& vhost,
                                                kestrune_core::DocumentTap tap = {},
                                                int port = 5672) {
  const std::string url = vhost.url(port), exchange = kExchange, name = "kestrune-terminal";
  auto created = co_await AlertConsumer::create(url, exchange, name, 10);
  if (!created) throw std::runtime_error(created.error().cause.to_string());
  auto [tx, rx] = quorvel_common::make_event_channel<ConsumerEvent>();
  auto [stop_tx, stop_rx] = quorvel_common::make_shutdown_signal();
  auto running = std::make_shared<Running>(std::move(rx), stop_tx);
  auto consumer = std::make_shared<AlertConsumer>(std::move(*created));
  asio::co_spawn(
      asio::make_strand(*strands),
      [consumer, tx = std::move(tx), stop_rx = std::move(stop_rx), r = running,
       tap = std::move(tap)]() mutable -> asio::awaitable<void> {
        r->outcome = co_await consumer->run(std::move(tx), std::move(stop_rx), std::move(tap));
        r->finished.store(true, std::memory_order_release);
      },
      asio::detached);
  co_return running;
}

// Starts the consumer and waits for its Connected event; null when it does not come.
asio::awaitable<std::shared_ptr<Running>> start_connected(const ScopedVhost& vhost,
                                                          const LogCapture& log, int port = 5672) {
  auto running = co_await start(vhost, {}, port);
  const auto connected = co_await next_event(running->events, 20s);
  if (!is<ConsumerEvent::Connected>(connected)) {
    ADD_FAILURE() << "no Connected event: " << outcome_of(*running) << "\n" << log.dump();
    co_return nullptr;
  }
  co_return running;
}

TEST(AlertConsumer, ConsumesAcknowledgesAndDeadLettersUnreadableBodies) {
  ScopedVhost vhost;
  LogCapture log;
  // Every body, as a recorder sees it, readable or not.
  auto tapped = std::make_shared<std::atomic<int>>(0);
  run_test([&]() -> asio::awaitable<void> {
    // Named first (see "g++ 12 and coroutines" in the README).
    kestrune_core::DocumentTap tap = [tapped](std::string_view) { ++*tapped; };
    auto running = co_await start(vhost, std::move(tap));
    auto first = co_await next_event(running->events, 20s);
    CO_REQUIRE(is<ConsumerEvent::Connected>(first),
               log.dump() + outcome_of(*running) +
                   (first ? fmt::format(" event {}", first->kind.index()) : " no event"));
    EXPECT_EQ(std::get<ConsumerEvent::Connected>(first->kind).where,
              fmt::format("localhost:5672 {}.kestrune-terminal", kExchange))
        << "the node and the queue, for the feed line";

    publish(vhost, 6, 3);  // the 3rd and 6th are unreadable
    publish_body(vhost, std::string(kestrune_core::MAX_DOCUMENT_BYTES + 1, ' '));
    int evaluated = 0;
    int unreadable = 0;
    while (evaluated + unreadable < 7) {
      auto event = co_await next_event(running->events, 20s);
      CO_REQUIRE(is<ConsumerEvent::Evaluated>(event) || is<ConsumerEvent::Unreadable>(event),
                 log.dump());
      ++(is<ConsumerEvent::Evaluated>(event) ? evaluated : unreadable);
    }
    EXPECT_EQ(evaluated, 4);
    EXPECT_EQ(unreadable, 3) << "each one dead-lettered is counted";
    // Every message settled: nothing waits unacknowledged, the two bad ones are dead-lettered.
    const std::string queue = std::string{kExchange} + ".kestrune-terminal";
    auto counts = [&] {
      return vhost.list_queues(fmt::format(
                 "name messages_unacknowledged messages | grep -F '{}	' || true", queue)) +
             vhost.list_queues(fmt::format(
                 "name messages_unacknowledged messages | grep -F '{}.dlq' || true", queue));
    };
    const std::string settled = fmt::format("{}\t0\t0\n{}.dlq\t0\t3\n", queue, queue);
    for (int i = 0; i < 300 && counts() != settled; ++i) {
      co_await pause(100ms);
    }
    EXPECT_EQ(counts(), settled);
    EXPECT_EQ(tapped->load(), 6);

    running->stop.set();
    auto after = co_await next_event(running->events, 10s);
    EXPECT_FALSE(after) << "no event after shutdown";
    EXPECT_TRUE(running->events.closed());

    EXPECT_EQ(log.count(spdlog::level::info, "Consuming from queue: " + queue), 1) << log.dump();
    EXPECT_EQ(log.count(spdlog::level::info,
                        "Started periodic binding maintenance task (every 5 minutes)"),
              1);
    EXPECT_EQ(log.count(spdlog::level::info, "Connected to RabbitMQ, consuming from " + queue), 1);
    EXPECT_EQ(log.count(spdlog::level::info, "Shutdown signal received"), 1);
    int parse_errors = 0;
    for (const auto& line : log.lines())
      parse_errors += line.level == spdlog::level::err &&
                      line.message.starts_with("Failed to parse evaluated alert: ");
    EXPECT_EQ(parse_errors, 3) << log.dump();
    EXPECT_EQ(log.count(spdlog::level::err, "Failed to parse evaluated alert: " +
                                                kestrune_core::document_too_large(
                                                    kestrune_core::MAX_DOCUMENT_BYTES + 1)),
              1)
        << log.dump();
  });
}

TEST(AlertConsumer, SecondInstanceTakesTheNextQueueName) {
  ScopedVhost vhost;
  LogCapture log;
  run_test([&]() -> asio::awaitable<void> {
    auto first = co_await start(vhost);
    const auto first_event = co_await next_event(first->events, 20s);
    CO_REQUIRE(is<ConsumerEvent::Connected>(first_event), log.dump());
    auto second = co_await start(vhost);
    const auto second_event = co_await next_event(second->events, 20s);
    CO_REQUIRE(is<ConsumerEvent::Connected>(second_event), log.dump());
    EXPECT_EQ(log.count(spdlog::level::info,
                        std::string{"Consuming from queue: "} + kExchange + ".kestrune-terminal-1"),
              1)
        << log.dump();
    first->stop.set();
    second->stop.set();
    co_await next_event(first->events, 10s);
    co_await next_event(second->events, 10s);
  });
}

TEST(AlertConsumer, VanishedQueueIsDeclaredAgainUnderTheSameName) {
  ScopedVhost vhost;
  LogCapture log;
  run_test([&]() -> asio::awaitable<void> {
    auto running = co_await start_connected(vhost, log);
    CO_REQUIRE(running, log.dump());
    const std::string queue = std::string{kExchange} + ".kestrune-terminal";
    broker_test::rabbitmqctl(fmt::format("delete_queue -p '{}' '{}'", vhost.name(), queue));

    const auto lost = co_await next_event(running->events, 20s);
    CO_REQUIRE(is<ConsumerEvent::Disconnected>(lost), log.dump());
    auto back = co_await next_event(running->events, 20s);
    CO_REQUIRE(is<ConsumerEvent::Connected>(back), log.dump());
    EXPECT_EQ(log.count(spdlog::level::info, "Reconnecting to RabbitMQ..."), 1);
    EXPECT_EQ(log.count(spdlog::level::warn,
                        "Queue " + queue + " is gone from the broker; declaring it again"),
              1)
        << log.dump();

    publish(vhost, 1);
    const auto alert = co_await next_event(running->events, 20s);
    EXPECT_TRUE(is<ConsumerEvent::Evaluated>(alert)) << log.dump();
    running->stop.set();
    co_await next_event(running->events, 10s);
  });
}

TEST(AlertConsumer, ShutdownBeforeTheFirstCycleIsLoggedAndSendsNothing) {
  ScopedVhost vhost;
  LogCapture log;
  run_test([&]() -> asio::awaitable<void> {
    const std::string url = vhost.url(), exchange = kExchange, name = "kestrune-terminal";
    auto created = co_await AlertConsumer::create(url, exchange, name, 10);
    CO_REQUIRE(created, "create");
    auto [tx, rx] = quorvel_common::make_event_channel<ConsumerEvent>();
    auto [stop_tx, stop_rx] = quorvel_common::make_shutdown_signal();
    stop_tx.set();
    auto outcome = co_await created->run(std::move(tx), std::move(stop_rx));
    EXPECT_TRUE(outcome);
    EXPECT_FALSE(rx.try_receive()) << "no event at all";
    EXPECT_EQ(log.count(spdlog::level::info, "Shutdown requested, stopping consumer"), 1)
        << log.dump();
  });
}

// Raises shutdown and waits (at most `limit`) for the run to end; every event sent after the
// raise is handed to `after`.
template <class OnEvent>
asio::awaitable<bool> stop_and_drain(Running& running, std::chrono::milliseconds limit,
                                     OnEvent after) {
  running.stop.set();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto event = co_await next_event(running.events, 100ms);
    if (event) after(*event);
    // The run has ended once its task says so (the channel closes a moment before).
    if (running.events.closed() && running.finished.load(std::memory_order_acquire)) co_return true;
  }
  co_return false;
}

TEST(AlertConsumer, ShutdownDuringTheWaitBetweenCyclesEndsTheRunAtOnceAndSilently) {
  ScopedVhost vhost;
  LogCapture log;
  run_test([&]() -> asio::awaitable<void> {
    auto running = co_await start_connected(vhost, log);
    CO_REQUIRE(running, log.dump());
    vhost.close_all_connections();
    const auto error = co_await next_event(running->events, 20s);
    CO_REQUIRE(is<ConsumerEvent::Error>(error), log.dump());
    const auto lost = co_await next_event(running->events, 5s);
    CO_REQUIRE(is<ConsumerEvent::Disconnected>(lost), log.dump());

    // Now in the 5-second wait: the run ends well before it is over, with no line or event.
    const std::size_t lines_before = log.lines().size();
    const auto raised = std::chrono::steady_clock::now();
    int events_after = 0;
    const bool ended = co_await stop_and_drain(*running, 10s, [&](auto&&) { ++events_after; });
    CO_REQUIRE(ended, log.dump());
    EXPECT_LT(std::chrono::steady_clock::now() - raised, quorvel_common::RECONNECT_DELAY);
    EXPECT_EQ(events_after, 0);
    EXPECT_EQ(log.lines().size(), lines_before) << log.dump();
    EXPECT_EQ(outcome_of(*running), "run ended well");
  });
}

// While a consumer waits to reconnect, one started meanwhile takes its queue: the broker refuses
// the first one's exclusive consumer, and it moves to the next name without an error.
TEST(AlertConsumer, QueueTakenWhileWaitingToReconnectSendsTheConsumerToTheNextName) {
  ScopedVhost vhost;
  LogCapture log;
  // The first one reaches the broker through a proxy that holds its reconnection until the
  // second one consumes.
  broker_test::TcpProxy proxy;
  run_test([&]() -> asio::awaitable<void> {
    auto first = co_await start_connected(vhost, log, proxy.port());
    CO_REQUIRE(first, log.dump());
    proxy.hold();
    vhost.close_all_connections();
    for (;;) {
      const auto event = co_await next_event(first->events, 20s);
      CO_REQUIRE(event, log.dump());
      if (is<ConsumerEvent::Disconnected>(event)) break;
    }
    auto second = co_await start_connected(vhost, log);
    CO_REQUIRE(second, log.dump());
    proxy.release();
    const auto back = co_await next_event(first->events, 20s);
    CO_REQUIRE(is<ConsumerEvent::Connected>(back), log.dump());

    const std::string queue = std::string{kExchange} + ".kestrune-terminal";
    EXPECT_EQ(log.count(spdlog::level::info,
                        "Queue " + queue + " is in use by another consumer, trying the next name"),
              1)
        << log.dump();
    EXPECT_EQ(log.count(spdlog::level::info, "Consuming from queue: " + queue + "-1"), 1);
    // The first one's binding check moved with it.
    EXPECT_EQ(log.count(spdlog::level::info,
                        "Started periodic binding maintenance task (every 5 minutes)"),
              3);
    EXPECT_EQ(vhost.list_queues("name consumers | grep -v dlq | sort"),
              queue + "\t1\n" + queue + "-1\t1\n");

    publish(vhost, 2);
    for (auto* running : {first.get(), second.get()}) {
      for (int i = 0; i < 2; ++i) {
        const auto event = co_await next_event(running->events, 20s);
        CO_REQUIRE(is<ConsumerEvent::Evaluated>(event), log.dump());
      }
    }
    const bool first_ended = co_await stop_and_drain(*first, 10s, [](auto&&) {});
    const bool second_ended = co_await stop_and_drain(*second, 10s, [](auto&&) {});
    EXPECT_TRUE(first_ended && second_ended);
  });
}

// An alert that cannot be handed over (the receiver is gone) is not acknowledged: it goes back
// to the queue, the run ends by itself, and its connection goes with it.
TEST(AlertConsumer, AlertWithoutReceiverGoesBackToTheQueueAndEndsTheRun) {
  ScopedVhost vhost;
  LogCapture log;
  run_test([&]() -> asio::awaitable<void> {
    auto running = co_await start_connected(vhost, log);
    CO_REQUIRE(running, log.dump());
    running->events = kestrune_core::ConsumerEventReceiver{};
    publish(vhost, 3);
    for (int i = 0; i < 200 && !running->finished.load(std::memory_order_acquire); ++i) {
      co_await pause(100ms);
    }
    CO_REQUIRE(running->finished.load(std::memory_order_acquire), log.dump());
    EXPECT_EQ(outcome_of(*running), "run ended well");
    EXPECT_EQ(log.count(spdlog::level::warn, "Alert receiver is gone, stopping consumer"), 1)
        << log.dump();
    EXPECT_TRUE(connections_gone(vhost, 2s)) << "the consumer's connection outlived its run";
    // None acknowledged: all three wait in the queue (or, once expired, in its dead-letter queue).
    const std::string queue = std::string{kExchange} + ".kestrune-terminal";
    const std::string counts = vhost.list_queues(
        fmt::format("name messages_unacknowledged messages | grep -F '{}' || true", queue));
    int kept = 0;
    std::istringstream lines(counts);
    for (std::string name; lines >> name;) {
      int unacked = 0, messages = 0;
      lines >> unacked >> messages;
      EXPECT_EQ(unacked, 0) << counts;
      kept += messages;
    }
    EXPECT_EQ(kept, 3) << counts;
  });
}

// When `run` returns after a shutdown, nothing holds the broker connection any more: the
// binding check has ended and the connection is closed, within the exit bound, while the
// consumer itself still exists.
TEST(AlertConsumer, ConnectionIsClosedBeforeTheRunReturns) {
  ScopedVhost vhost;
  LogCapture log;
  run_test([&]() -> asio::awaitable<void> {
    const std::string url = vhost.url(), exchange = kExchange, name = "kestrune-terminal";
    auto created = co_await AlertConsumer::create(url, exchange, name, 10);
    CO_REQUIRE(created, "create");
    auto [tx, rx] = quorvel_common::make_event_channel<ConsumerEvent>();
    auto [stop_tx, stop_rx] = quorvel_common::make_shutdown_signal();
    auto raised = std::make_shared<std::chrono::steady_clock::time_point>();
    // Raises shutdown once the consumer is connected and the broker lists its connection.
    auto stop_when_connected =
        [](kestrune_core::ConsumerEventReceiver events, quorvel_common::ShutdownSender stop,
           const ScopedVhost& vhost,
           std::shared_ptr<std::chrono::steady_clock::time_point> raised) -> asio::awaitable<void> {
      const auto connected = co_await next_event(events, 20s);
      EXPECT_TRUE(is<ConsumerEvent::Connected>(connected));
      EXPECT_EQ(vhost.connection_count(), 1);
      *raised = std::chrono::steady_clock::now();
      stop.set();
    };
    asio::co_spawn(asio::make_strand(*strands),
                   stop_when_connected(std::move(rx), stop_tx, vhost, raised), asio::detached);
    auto outcome = co_await created->run(std::move(tx), std::move(stop_rx));
    EXPECT_TRUE(outcome);
    EXPECT_LT(std::chrono::steady_clock::now() - *raised, quorvel_common::EXIT_GRACE);
    EXPECT_EQ(vhost.connection_count(), 0) << "the consumer's connection outlived its run";
    EXPECT_EQ(log.count(spdlog::level::warn,
                        "RabbitMQ connection did not close in time; leaving it behind"),
              0)
        << log.dump();
  });
}

TEST(AlertConsumer, ShutdownWhileDeliveriesKeepArrivingEndsTheRunAtTheNextWait) {
  ScopedVhost vhost;
  LogCapture log;
  std::thread feed;
  run_test([&]() -> asio::awaitable<void> {
    auto running = co_await start_connected(vhost, log);
    CO_REQUIRE(running, log.dump());
    // About three seconds of alerts, still arriving when shutdown is raised.
    feed = std::thread([&] {
      broker_test::shell(fmt::format("{} amqp --url '{}' --count 3000 --rate 1000 --seed 3 -q",
                                     KESTRUNE_FEED_BINARY, vhost.url()));
    });
    for (int evaluated = 0; evaluated < 100; ++evaluated) {
      const auto event = co_await next_event(running->events, 20s);
      CO_REQUIRE(is<ConsumerEvent::Evaluated>(event), log.dump());
    }
    int others_after = 0;
    const bool ended = co_await stop_and_drain(*running, 10s, [&](const ConsumerEvent& event) {
      others_after += !std::holds_alternative<ConsumerEvent::Evaluated>(event.kind);
    });
    CO_REQUIRE(ended, log.dump());
    EXPECT_EQ(others_after, 0) << "only alerts handed over before the shutdown";
    EXPECT_EQ(outcome_of(*running), "run ended well");
    EXPECT_EQ(log.count(spdlog::level::info, "Shutdown signal received"), 1) << log.dump();
    EXPECT_EQ(log.count(spdlog::level::warn, "Consumer stream ended"), 0);
  });
  if (feed.joinable()) feed.join();
}

// Stops the broker application for a test; TearDown starts it again and waits until it
// answers, whatever way the test ended. The vhost outlives TearDown, so it is deleted from a
// running broker.
class BrokerRestart : public ::testing::Test {
 protected:
  static void stop_broker() { broker_test::rabbitmqctl("stop_app"); }
  static void start_broker() {
    broker_test::rabbitmqctl("start_app");
    broker_test::rabbitmqctl("await_startup --timeout 60");
  }
  void TearDown() override { start_broker(); }

  ScopedVhost vhost_;
};

TEST_F(BrokerRestart, RetriesEveryFiveSecondsThenResumesOnTheSameQueue) {
  LogCapture log;
  const std::string queue = std::string{kExchange} + ".kestrune-terminal";
  run_test([&]() -> asio::awaitable<void> {
    auto running = co_await start_connected(vhost_, log);
    CO_REQUIRE(running, log.dump());

    stop_broker();
    const auto lost = co_await next_event(running->events, 20s);
    CO_REQUIRE(is<ConsumerEvent::Error>(lost) || is<ConsumerEvent::Disconnected>(lost), log.dump());
    // While the broker is down: "Failed to connect consumer" with Error, then Disconnected,
    // once per cycle.
    std::vector<std::chrono::steady_clock::time_point> failures;
    while (failures.size() < 3) {
      const auto event = co_await next_event(running->events, 20s);
      CO_REQUIRE(event, log.dump());
      if (const auto* error = std::get_if<ConsumerEvent::Error>(&event->kind)) {
        failures.push_back(std::chrono::steady_clock::now());
        EXPECT_EQ(log.count(spdlog::level::err, "Failed to connect consumer: " + error->message),
                  static_cast<int>(failures.size()))
            << log.dump();
        EXPECT_THAT(error->message, ::testing::StartsWith("RabbitMQ error: "));
        const auto then = co_await next_event(running->events, 5s);
        CO_REQUIRE(is<ConsumerEvent::Disconnected>(then), log.dump());
      }
    }
    for (std::size_t i = 1; i < failures.size(); ++i) {
      const auto gap = failures[i] - failures[i - 1];
      EXPECT_GE(gap, 4500ms);
      EXPECT_LE(gap, 10s);
    }

    start_broker();
    // The restart deleted the queue (it is not durable): it is declared again, same name.
    for (;;) {
      const auto event = co_await next_event(running->events, 60s);
      CO_REQUIRE(event, log.dump());
      if (is<ConsumerEvent::Connected>(event)) break;
    }
    EXPECT_EQ(log.count(spdlog::level::warn,
                        "Queue " + queue + " is gone from the broker; declaring it again"),
              1)
        << log.dump();
    EXPECT_EQ(log.count(spdlog::level::info, "Consuming from queue: " + queue), 1);
    EXPECT_GE(log.count(spdlog::level::info, "Reconnecting to RabbitMQ..."), 3);

    publish(vhost_, 3);
    for (int i = 0; i < 3; ++i) {
      const auto event = co_await next_event(running->events, 20s);
      CO_REQUIRE(is<ConsumerEvent::Evaluated>(event), log.dump());
    }
    // Logged after Connected is sent, so certain only once deliveries have come through.
    EXPECT_EQ(log.count(spdlog::level::info, "Connected to RabbitMQ, consuming from " + queue), 2);
    EXPECT_EQ(vhost_.list_queues("name consumers | grep -F 'kestrune-terminal	'"),
              queue + "\t1\n");
    const bool ended = co_await stop_and_drain(*running, 10s, [](auto&&) {});
    EXPECT_TRUE(ended);
  });
}

TEST(AlertConsumer, UnreachableBrokerFailsCreate) {
  run_test([&]() -> asio::awaitable<void> {
    const std::string url = "amqp://guest:guest@127.0.0.1:9/", exchange = kExchange,
                      name = "kestrune-terminal";
    auto created = co_await AlertConsumer::create(url, exchange, name, 10);
    CO_REQUIRE(!created, "a closed port cannot give a consumer");
    EXPECT_EQ(created.error().message, "Failed to create RabbitMQ pool");
    EXPECT_THAT(created.error().cause.to_string(), ::testing::StartsWith("RabbitMQ error: "));
  });
}

}  // namespace
