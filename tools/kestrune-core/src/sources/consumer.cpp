#include "sources/consumer.hpp"

#include <fmt/format.h>
#include <simdjson.h>
#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <optional>
#include <vector>

#include "async/attempt.hpp"
#include "async/periodic_timer.hpp"
#include "async/readiness_watch.hpp"
#include "async/retry_wait.hpp"
#include "model/document_limit.hpp"
#include "model/evaluated_alert.hpp"
#include "process_exit.hpp"
#include "rabbitmq/amqp_uri.hpp"
#include "rabbitmq/rabbitmq_pool.hpp"
#include "rabbitmq/topology.hpp"

// A false warning of g++ 12 (see "g++ 12 and coroutines" in the README).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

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
enum class LoopEnd { Shutdown, Lost, ReceiverGone };

// What a delivery loop waits on.
enum WaitSource : std::size_t { kStream, kShutdown, kSources };

// "{host}:{port} {queue}" of the broker node at `url`, for the feed line: no user or password.
std::string node_and_queue(const std::string& url, const std::string& queue) {
  const auto uri = quorvel_common::rabbitmq::parse_amqp_uri(url);
  return uri ? fmt::format("{}:{} {}", uri->host, uri->port, queue) : queue;
}

}  // namespace

StartFailureAction on_start_failure(const CommonError& error) {
  // basic.consume on a queue the broker no longer has is refused with NOT_FOUND, an exclusive
  // basic.consume on a queue with another consumer with ACCESS_REFUSED; nothing else (another
  // step's refusal, a queue or vhost name in a reply text) counts.
  if (quorvel_common::rabbitmq::is_missing_queue_refusal(error))
    return StartFailureAction::DeclareQueueAgain;
  if (quorvel_common::rabbitmq::is_queue_in_use_refusal(error))
    return StartFailureAction::TryNextQueue;
  return StartFailureAction::WaitAndRetry;
}

BodyOutcome handle_alert_body(std::string_view body, simdjson::dom::parser& parser,
                              const ConsumerEventSender& events, bool redelivered) {
  // Refused before the parser sizes its buffers for it.
  if (body.size() > MAX_DOCUMENT_BYTES) {
    spdlog::error("Failed to parse evaluated alert: {}", document_too_large(body.size()));
    return BodyOutcome::Unreadable;
  }
  auto alert = read_evaluated_alert(body, parser);
  if (!alert) {
    spdlog::error("Failed to parse evaluated alert: {}", alert.error());
    return BodyOutcome::Unreadable;
  }
  if (!events.send(ConsumerEvent::Evaluated{std::move(*alert), redelivered})) {
    return BodyOutcome::ReceiverGone;
  }
  return BodyOutcome::HandedOver;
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
        const std::optional<LoopEnd> ended = co_await handle(std::move(*item));
        report_ack_failures();
        if (!ended) continue;
        end = *ended;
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
  // Handles one stream item; how the loop ends, or nothing when it goes on.
  asio::awaitable<std::optional<LoopEnd>> handle(quorvel_common::rabbitmq::StreamItem item) {
    using quorvel_common::rabbitmq::AmqpError;
    using quorvel_common::rabbitmq::Delivery;
    if (auto* error = std::get_if<AmqpError>(&item)) {
      spdlog::error("Consumer error: {}", error->text);
      events_.send(ConsumerEvent::Error{error->text});
      co_return LoopEnd::Lost;
    }
    if (std::holds_alternative<quorvel_common::rabbitmq::StreamEnd>(item)) {
      spdlog::warn("Consumer stream ended");
      co_return LoopEnd::Lost;
    }
    Delivery& delivery = std::get<Delivery>(item);
    // A body too large to read is not recorded either: no record line could hold it.
    if (tap_ && delivery.body().size() <= MAX_DOCUMENT_BYTES) tap_(delivery.body());
    switch (handle_alert_body(delivery.body(), parser_, events_, delivery.redelivered())) {
      case BodyOutcome::HandedOver:
        // Sent after the alert was handed over; the next delivery is taken without waiting for
        // the connection thread to send it. A failure is reported once it is known.
        delivery.ack_without_waiting();
        co_return std::nullopt;
      case BodyOutcome::Unreadable:
        // Without requeue the broker moves the message to the dead-letter queue.
        events_.send(ConsumerEvent::Unreadable{});
        (void)co_await delivery.nack(false);
        co_return std::nullopt;
      case BodyOutcome::ReceiverGone:
        // Not shown, so not acknowledged: the message goes back to the queue for whoever
        // consumes it next, and nothing after it is taken.
        spdlog::warn("Alert receiver is gone, stopping consumer");
        (void)co_await delivery.nack(true);
        co_return LoopEnd::ReceiverGone;
    }
    co_return std::nullopt;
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
  // Exclusive: a second terminal that picked the same name is refused and moves on.
  auto stream = co_await rmq::start_consuming(pool, queue, tag, prefetch_count, true);
  if (stream || on_start_failure(stream.error()) != StartFailureAction::DeclareQueueAgain)
    co_return stream;

  spdlog::warn("Queue {} is gone from the broker; declaring it again", queue);
  const std::string dlq = queue + ".dlq";
  auto declared =
      co_await rmq::declare_queue_with_dlq(pool, queue, dlq, DLQ_TTL_MS, MESSAGE_TTL_MS);
  if (declared) declared = co_await rmq::bind_queue_to_exchange(pool, queue, exchange);
  if (!declared) co_return Err{std::move(declared).error()};
  co_return co_await rmq::start_consuming(pool, queue, tag, prefetch_count, true);
}

}  // namespace

namespace {

// Checks that `queue` is bound to `exchange` every BINDING_CHECK_INTERVAL, the first time at
// once, until `stop` is set or its last sender is gone. `alive` goes with the task's frame, so
// its receivers learn when the task has ended. Takes its arguments by value: it runs as a task
// of its own.
asio::awaitable<void> check_binding(std::shared_ptr<RabbitMQPool> pool, std::string queue,
                                    std::string exchange, ShutdownReceiver stop,
                                    quorvel_common::ShutdownSender alive) {
  using namespace asio::experimental::awaitable_operators;
  // Checks that ran late catch up back to back.
  quorvel_common::PeriodicTimer timer{co_await asio::this_coro::executor, BINDING_CHECK_INTERVAL};
  while (!stop.value()) {
    if (!timer.ready()) {
      auto woken =
          co_await (timer.async_wait_ready(asio::as_tuple(asio::use_awaitable)) || stop.changed());
      // A change of `stop` is always its end: set, or no sender left to set it.
      if (woken.index() == 1) break;
      continue;
    }
    timer.take_tick();
    auto bound = co_await quorvel_common::rabbitmq::ensure_binding(pool, queue, exchange);
    // A check cut short by the consumer's end is no failure worth a line.
    if (!bound && !stop.value()) {
      spdlog::warn("Failed to verify binding {} -> {}: {}", queue, exchange,
                   bound.error().to_string());
    }
  }
  // A wait may have ended on the connection's thread: the check ends on its own executor, so
  // that nothing of it (its timer, its frame, its spawn) runs there once `alive` tells the
  // consumer it is over.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  alive.release();
}

asio::awaitable<Unit> close_pool(std::shared_ptr<RabbitMQPool> pool) {
  co_await pool->close();
  co_return Unit{};
}

// How long the consumer's end may take: what is left until the process's exit deadline once
// the exit has begun, EXIT_GRACE otherwise.
std::chrono::steady_clock::duration time_to_close() {
  if (!quorvel_common::exit_begun()) return quorvel_common::EXIT_GRACE;
  return std::max(quorvel_common::exit_deadline() - std::chrono::steady_clock::now(),
                  std::chrono::steady_clock::duration::zero());
}

}  // namespace

// The binding check of the queue being consumed, and the ends of the checks it replaced.
class AlertConsumer::BindingCheck {
 public:
  BindingCheck(std::shared_ptr<RabbitMQPool> pool, std::string exchange)
      : pool_(std::move(pool)), exchange_(std::move(exchange)) {}

  // Checks `queue` from now on; a check of another queue is stopped first (its end is awaited
  // by `ended`).
  void follow(const std::string& queue, const asio::any_io_executor& executor) {
    if (running_ && running_->queue == queue) return;
    if (running_) {
      running_->stop.set();
      stopped_.push_back(running_->alive);
    }
    auto [stop_tx, stop_rx] = quorvel_common::make_shutdown_signal();
    auto [alive_tx, alive_rx] = quorvel_common::make_shutdown_signal();
    running_.emplace(Running{queue, stop_tx, alive_rx});
    asio::co_spawn(executor, check_binding(pool_, queue, exchange_, stop_rx, alive_tx),
                   asio::detached);
    spdlog::info("Started periodic binding maintenance task (every 5 minutes)");
  }

  // Asks the check to stop.
  void stop() {
    if (running_) running_->stop.set();
  }

  // Waits for every check started to end, until `deadline` at most; true when they have.
  asio::awaitable<bool> ended(std::chrono::steady_clock::time_point deadline) {
    using namespace asio::experimental::awaitable_operators;
    if (running_) stopped_.push_back(running_->alive);
    for (ShutdownReceiver& alive : stopped_) {
      asio::steady_timer timer{co_await asio::this_coro::executor, deadline};
      auto woken =
          co_await (alive.changed() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (woken.index() != 0) co_return false;
    }
    co_return true;
  }

 private:
  struct Running {
    std::string queue;
    quorvel_common::ShutdownSender stop;
    ShutdownReceiver alive;
  };
  std::shared_ptr<RabbitMQPool> pool_;
  std::string exchange_;
  std::optional<Running> running_;
  std::vector<ShutdownReceiver> stopped_;  // the ends of checks stopped since
};

asio::awaitable<quorvel_common::Status<ConsumerError>> AlertConsumer::run(
    ConsumerEventSender events, ShutdownReceiver shutdown, DocumentTap tap) {
  BindingCheck binding{pool_, exchange_};
  // `events` stays open until the end: a receiver that saw the channel close before the
  // outcome is known would take a failure for a normal end. Named: g++ 12 mishandles
  // temporaries built inside a co_await expression.
  auto consuming = consume(events, std::move(shutdown), std::move(tap), binding);
  auto outcome = co_await std::move(consuming);

  // Nothing of the consumer outlives `run`: the binding check ends, and the connection says
  // goodbye to the broker and its thread ends, within the time the process has to end.
  const auto deadline = std::chrono::steady_clock::now() + time_to_close();
  binding.stop();
  auto [keep_tx, keep_rx] = quorvel_common::make_shutdown_signal();
  auto closing = attempt_until_shutdown(close_pool(pool_), keep_rx,
                                        deadline - std::chrono::steady_clock::now());
  const bool closed = !std::holds_alternative<Abandoned>(co_await std::move(closing));
  const bool check_ended = co_await binding.ended(deadline);
  if (!closed || !check_ended) {
    spdlog::warn("RabbitMQ connection did not close in time; leaving it behind");
  }
  co_return outcome;
}

asio::awaitable<quorvel_common::Status<ConsumerError>> AlertConsumer::consume(
    const ConsumerEventSender& events, ShutdownReceiver shutdown, DocumentTap tap,
    BindingCheck& binding) {
  using quorvel_common::rabbitmq::ChosenQueue;
  const std::string base = queue_name();
  const auto executor = co_await asio::this_coro::executor;
  // The queue consumed, until another consumer holds it; then the names after it are tried.
  std::optional<ChosenQueue> queue;
  std::uint32_t first_attempt = 0;
  bool consumed = false;  // consumption has started at least once
  for (;;) {
    if (shutdown.value()) {
      spdlog::info("Shutdown requested, stopping consumer");
      co_return Unit{};
    }
    std::optional<std::string> failure;  // why this cycle could not start
    if (!queue) {
      auto selecting = quorvel_common::rabbitmq::select_consumer_queue(
          pool_, exchange_, base, MESSAGE_TTL_MS, DLQ_TTL_MS, first_attempt, MAX_QUEUE_ATTEMPTS);
      // Named awaitables: g++ 12 mishandles temporaries built inside a co_await expression.
      auto selecting_or_stop = attempt_until_shutdown(std::move(selecting), shutdown);
      auto selected = co_await std::move(selecting_or_stop);
      if (std::holds_alternative<Abandoned>(selected)) {
        spdlog::info("Shutdown requested, stopping consumer");
        co_return Unit{};
      }
      auto& chosen = std::get<0>(selected);
      if (chosen) {
        queue = std::move(*chosen);
        spdlog::info("Consuming from queue: {}", queue->name);
      } else if (!consumed) {
        co_return Err{
            ConsumerError{"Failed to setup fanout consumer queue", std::move(chosen).error()}};
      } else {
        // Once consuming, a failed selection is a failed cycle: the next one starts again from
        // the first name.
        failure = chosen.error().to_string();
        first_attempt = 0;
      }
    }
    if (queue) {
      auto starting = start_consumption(pool_, exchange_, queue->name, base, prefetch_count_);
      auto starting_or_stop = attempt_until_shutdown(std::move(starting), shutdown);
      auto started = co_await std::move(starting_or_stop);
      if (std::holds_alternative<Abandoned>(started)) {
        spdlog::info("Shutdown requested, stopping consumer");
        co_return Unit{};
      }
      auto& stream = std::get<0>(started);
      if (!stream && on_start_failure(stream.error()) == StartFailureAction::TryNextQueue) {
        // Another terminal took the name first (at the same start-up, or while this one waited
        // to reconnect): on to the next name, at once.
        spdlog::info("Queue {} is in use by another consumer, trying the next name", queue->name);
        first_attempt = queue->attempt + 1;
        queue.reset();
        continue;
      }
      if (!stream) {
        failure = stream.error().to_string();
      } else {
        consumed = true;
        binding.follow(queue->name, executor);
        events.send(ConsumerEvent::Connected{node_and_queue(pool_->url_in_use(), queue->name)});
        spdlog::info("Connected to RabbitMQ, consuming from {}", queue->name);
        // Named: g++ 12 mishandles temporaries built inside a co_await expression.
        DeliveryLoop loop{*stream, events, shutdown, tap};
        auto running = asio::co_spawn(stream->executor(), loop.run(), asio::use_awaitable);
        const LoopEnd end = co_await std::move(running);
        if (end != LoopEnd::Lost) co_return Unit{};
      }
    }  // the stream and its channel are dropped here
    if (failure) {
      spdlog::error("Failed to connect consumer: {}", *failure);
      events.send(ConsumerEvent::Error{*failure});
    }
    events.send(ConsumerEvent::Disconnected{});
    auto waiting = wait_to_retry(shutdown);
    if (co_await std::move(waiting) == AfterWait::Stop) co_return Unit{};
    spdlog::info("Reconnecting to RabbitMQ...");
  }
}

}  // namespace kestrune_core::consumer
