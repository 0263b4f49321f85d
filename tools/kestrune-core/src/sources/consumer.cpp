#include "sources/consumer.hpp"

#include <simdjson.h>
#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/attempt.hpp"
#include "async/periodic_timer.hpp"
#include "async/readiness_watch.hpp"
#include "async/retry_wait.hpp"
#include "model/evaluated_alert.hpp"
#include "rabbitmq/rabbitmq_pool.hpp"
#include "rabbitmq/topology.hpp"

namespace kestrune_core::consumer {
namespace {

namespace asio = boost::asio;
using quorvel_common::Abandoned;
using quorvel_common::AfterWait;
using quorvel_common::attempt_until_shutdown;
using quorvel_common::CommonError;
using quorvel_common::Err;
using quorvel_common::ReadinessWatch;
using quorvel_common::Result;
using quorvel_common::ShutdownReceiver;
using quorvel_common::Unit;
using quorvel_common::wait_to_retry;
using quorvel_common::rabbitmq::DeliveryStream;
using quorvel_common::rabbitmq::PoolConfig;
using quorvel_common::rabbitmq::RabbitMQPool;

// How a delivery loop ended.
enum class LoopEnd { Shutdown, Lost };

// What a delivery loop waits on.
enum WaitSource : std::size_t { kStream, kShutdown, kSources };

}  // namespace

StartFailureAction on_start_failure(const CommonError& error) {
  // basic.consume on a queue the broker no longer has is refused with NOT_FOUND; nothing else
  // (another step's NOT_FOUND, a queue or vhost name in a reply text) counts.
  return quorvel_common::rabbitmq::is_missing_queue_refusal(error)
             ? StartFailureAction::DeclareQueueAgain
             : StartFailureAction::WaitAndRetry;
}

bool handle_alert_body(std::string_view body, simdjson::dom::parser& parser,
                       const ConsumerEventSender& events) {
  auto alert = read_evaluated_alert(body, parser);
  if (!alert) {
    spdlog::error("Failed to parse evaluated alert: {}", alert.error());
    return false;
  }
  events.send(ConsumerEvent::Evaluated{std::move(*alert)});
  return true;
}

asio::awaitable<Result<AlertConsumer, ConsumerError>> AlertConsumer::create(
    std::vector<std::string> urls, std::string exchange, std::string name,
    std::uint16_t prefetch_count) {
  PoolConfig config{std::move(urls), 1};
  auto pool = co_await RabbitMQPool::connect_to_any(std::move(config));
  if (!pool) {
    auto& errors = pool.error();
    ConsumerError failure{"Failed to create RabbitMQ pool", errors.back()};
    if (errors.size() > 1) failure.each_url = std::move(errors);
    co_return Err{std::move(failure)};
  }
  co_return AlertConsumer{std::move(*pool), std::move(exchange), std::move(name), prefetch_count};
}

asio::awaitable<Result<AlertConsumer, ConsumerError>> AlertConsumer::create(
    std::string url, std::string exchange, std::string name, std::uint16_t prefetch_count) {
  std::vector<std::string> urls{std::move(url)};
  co_return co_await create(std::move(urls), std::move(exchange), std::move(name), prefetch_count);
}

namespace {

// One consumption cycle's work on an open stream; see `AlertConsumer::run`.
class DeliveryLoop {
 public:
  DeliveryLoop(DeliveryStream& stream, const ConsumerEventSender& events,
               ShutdownReceiver& shutdown, const DocumentTap& tap)
      : stream_(stream), events_(events), shutdown_(shutdown), tap_(tap) {}

  // Runs on the stream's executor (the connection thread): a delivery is taken, handed over
  // and its acknowledgement handed back without a thread switch.
  asio::awaitable<LoopEnd> run() {
    const auto executor = co_await asio::this_coro::executor;
    // The stream's wait is armed when the stream runs dry; the shutdown wait once for the loop.
    ReadinessWatch wake(executor, kSources);
    bool shutdown_can_change = true;
    LoopEnd end = LoopEnd::Shutdown;
    for (;;) {
      // A pending shutdown is handled before a pending delivery.
      if (shutdown_.value()) {
        spdlog::info("Shutdown signal received");
        break;
      }
      if (auto item = stream_.try_next()) {
        const bool going_on = co_await handle(std::move(*item));
        report_ack_failures();
        if (going_on) continue;
        end = LoopEnd::Lost;
        break;
      }
      if (shutdown_can_change) {
        wake.arm(kShutdown, [&](auto handler) {
          asio::co_spawn(executor, shutdown_.changed(), std::move(handler));
        });
      }
      wake.arm(kStream, [&](auto handler) { stream_.async_wait_ready(std::move(handler)); });
      co_await wake.wait();
      // The shutdown wait ended with the value unchanged: every sender is gone and the value
      // can never change again, so wait for deliveries alone.
      if (!wake.armed(kShutdown) && !shutdown_.value()) shutdown_can_change = false;
    }
    co_await wake.disarm_all();
    report_ack_failures();
    co_return end;
  }

 private:
  // Handles one stream item; false when the stream is finished.
  asio::awaitable<bool> handle(quorvel_common::rabbitmq::StreamItem item) {
    using quorvel_common::rabbitmq::AmqpError;
    using quorvel_common::rabbitmq::Delivery;
    if (auto* error = std::get_if<AmqpError>(&item)) {
      spdlog::error("Consumer error: {}", error->text);
      events_.send(ConsumerEvent::Error{error->text});
      co_return false;
    }
    if (std::holds_alternative<quorvel_common::rabbitmq::StreamEnd>(item)) {
      spdlog::warn("Consumer stream ended");
      co_return false;
    }
    Delivery& delivery = std::get<Delivery>(item);
    if (tap_) tap_(delivery.body());
    if (!handle_alert_body(delivery.body(), parser_, events_)) {
      // Without requeue the broker moves the message to the dead-letter queue.
      (void)co_await delivery.nack(false);
      co_return true;
    }
    // Sent after the alert was handed over; the next delivery is taken without waiting for the
    // connection thread to send it. A failure is reported once it is known.
    delivery.ack_without_waiting();
    co_return true;
  }

  void report_ack_failures() {
    for (const auto& failure : stream_.take_ack_failures()) {
      spdlog::error("Failed to ack message: {}", failure.text);
    }
  }

  DeliveryStream& stream_;
  const ConsumerEventSender& events_;
  ShutdownReceiver& shutdown_;
  const DocumentTap& tap_;
  simdjson::dom::parser parser_;
};

}  // namespace

namespace {

// Starts consuming `queue`; a queue the broker no longer has is declared again first. Takes its
// arguments by value: an attempt given up on shutdown may outlive its caller.
asio::awaitable<Result<DeliveryStream, CommonError>> start_consumption(
    std::shared_ptr<RabbitMQPool> pool, std::string exchange, std::string queue, std::string tag,
    std::uint16_t prefetch_count) {
  namespace rmq = quorvel_common::rabbitmq;
  auto stream = co_await rmq::start_consuming(pool, queue, tag, prefetch_count);
  if (stream || on_start_failure(stream.error()) != StartFailureAction::DeclareQueueAgain)
    co_return stream;

  spdlog::warn("Queue {} is gone from the broker; declaring it again", queue);
  const std::string dlq = queue + ".dlq";
  auto declared =
      co_await rmq::declare_queue_with_dlq(pool, queue, dlq, DLQ_TTL_MS, MESSAGE_TTL_MS);
  if (declared) declared = co_await rmq::bind_queue_to_exchange(pool, queue, exchange);
  if (!declared) co_return Err{std::move(declared).error()};
  co_return co_await rmq::start_consuming(pool, queue, tag, prefetch_count);
}

}  // namespace

asio::awaitable<quorvel_common::Status<ConsumerError>> AlertConsumer::run(
    ConsumerEventSender events, ShutdownReceiver shutdown, DocumentTap tap) {
  const std::string base = queue_name();
  auto setting_up = quorvel_common::rabbitmq::setup_fanout_consumer_queue(
      pool_, exchange_, base, MESSAGE_TTL_MS, DLQ_TTL_MS, MAX_QUEUE_ATTEMPTS);
  // Named awaitables: g++ 12 mishandles temporaries built inside a co_await expression.
  auto setting_up_or_stop = attempt_until_shutdown(std::move(setting_up), shutdown);
  auto set_up = co_await std::move(setting_up_or_stop);
  if (std::holds_alternative<Abandoned>(set_up)) {
    spdlog::info("Shutdown requested, stopping consumer");
    co_return Unit{};
  }
  auto& chosen = std::get<0>(set_up);
  if (!chosen)
    co_return Err{
        ConsumerError{"Failed to setup fanout consumer queue", std::move(chosen).error()}};
  const std::string queue = std::move(*chosen);
  spdlog::info("Consuming from queue: {}", queue);
  spawn_binding_maintenance(queue, co_await asio::this_coro::executor);

  for (;;) {
    if (shutdown.value()) {
      spdlog::info("Shutdown requested, stopping consumer");
      co_return Unit{};
    }
    {
      auto starting = start_consumption(pool_, exchange_, queue, base, prefetch_count_);
      auto starting_or_stop = attempt_until_shutdown(std::move(starting), shutdown);
      auto started = co_await std::move(starting_or_stop);
      if (std::holds_alternative<Abandoned>(started)) {
        spdlog::info("Shutdown requested, stopping consumer");
        co_return Unit{};
      }
      auto& stream = std::get<0>(started);
      if (!stream) {
        const std::string text = stream.error().to_string();
        spdlog::error("Failed to connect consumer: {}", text);
        events.send(ConsumerEvent::Error{text});
      } else {
        events.send(ConsumerEvent::Connected{});
        spdlog::info("Connected to RabbitMQ, consuming from {}", queue);
        // Named: g++ 12 mishandles temporaries built inside a co_await expression.
        DeliveryLoop loop{*stream, events, shutdown, tap};
        auto running = asio::co_spawn(stream->executor(), loop.run(), asio::use_awaitable);
        const LoopEnd end = co_await std::move(running);
        if (end == LoopEnd::Shutdown) co_return Unit{};
      }
    }  // the stream and its channel are dropped here
    events.send(ConsumerEvent::Disconnected{});
    auto waiting = wait_to_retry(shutdown);
    if (co_await std::move(waiting) == AfterWait::Stop) co_return Unit{};
    spdlog::info("Reconnecting to RabbitMQ...");
  }
}

void AlertConsumer::spawn_binding_maintenance(const std::string& queue,
                                              const asio::any_io_executor& executor) {
  auto check = [](std::shared_ptr<RabbitMQPool> pool, std::string queue,
                  std::string exchange) -> asio::awaitable<void> {
    // The first check runs at once; checks that ran late catch up back to back.
    quorvel_common::PeriodicTimer timer{co_await asio::this_coro::executor, BINDING_CHECK_INTERVAL};
    for (;;) {
      co_await timer.wait_ready();
      timer.take_tick();
      if (auto bound = co_await quorvel_common::rabbitmq::ensure_binding(pool, queue, exchange);
          !bound) {
        spdlog::warn("Failed to verify binding {} -> {}: {}", queue, exchange,
                     bound.error().to_string());
      }
    }
  };
  asio::co_spawn(executor, check(pool_, queue, exchange_), asio::detached);
  spdlog::info("Started periodic binding maintenance task (every 5 minutes)");
}

}  // namespace kestrune_core::consumer
