// AlertConsumer: the broker alert source. Consumes evaluated alerts from a fanout exchange
// through a queue of its own and hands them to the main loop.
//
//     auto consumer = co_await AlertConsumer::create(url, exchange, "kestrune-terminal", prefetch);
//     co_await consumer->run(events, shutdown);   // until shutdown
//
// `run` chooses a queue ("{exchange}.{name}", or with "-1" … "-9" when taken), then repeats
// consumption cycles: start an exclusive consumer, send `Connected`, take deliveries one at a
// time (send `Evaluated`, then acknowledge without waiting for the ack to go out, and log a
// failed one once known; an unreadable or oversized body is rejected without requeue so the
// broker dead-letters it; an alert nobody receives any more is rejected with requeue and ends
// the run), and after any loss send `Disconnected` and wait RECONNECT_DELAY. The
// deliveries are taken on the connection thread itself (`DeliveryStream::executor`): reading,
// handing over and acknowledging an alert cost no thread switch.
// A queue that vanished from the broker (these queues are not durable, so a broker restart
// deletes them) is declared again under the same name before consumption restarts. A queue
// whose exclusive consumer the broker refuses (another terminal took the name first, at the
// same start-up or while this one waited to reconnect) sends the consumer back to choosing,
// from the next name.
//
// A binding check of the queue consumed runs every BINDING_CHECK_INTERVAL in a task of its own
// sharing the pool, from the first start of consumption; it follows the queue when that
// changes, and ends with `run`, which also closes the pool's connection before it returns. Log
// target: kestrune_core::consumer.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "async/retry_wait.hpp"
#include "async/shutdown_signal.hpp"
#include "common_error.hpp"
#include "rabbitmq/queue_selection.hpp"
#include "result.hpp"
#include "sources/consumer_event.hpp"

namespace simdjson::dom {
class parser;
}

namespace kestrune_core::consumer {

using quorvel_common::rabbitmq::DLQ_TTL_MS;
using quorvel_common::rabbitmq::MAX_QUEUE_ATTEMPTS;
using quorvel_common::rabbitmq::MESSAGE_TTL_MS;
inline constexpr std::chrono::seconds BINDING_CHECK_INTERVAL{300};

/// A failure of `create` or `run`: what failed, and the broker layer's error that caused it.
struct ConsumerError {
  std::string message;
  quorvel_common::CommonError cause;
  /// When several broker URLs were tried and none opened: each one's error, in the order tried
  /// (`cause` is the last of them). Empty otherwise.
  std::vector<quorvel_common::CommonError> each_url = {};
};

/// What a consumption cycle does when consumption cannot start.
enum class StartFailureAction {
  DeclareQueueAgain,  // the queue is gone from the broker: declare it (and its DLQ, binding)
  TryNextQueue,       // another consumer holds the queue: choose again from the next name
  WaitAndRetry,       // anything else: the next cycle may find the broker back
};
StartFailureAction on_start_failure(const quorvel_common::CommonError& error);

/// What became of one message body, and so what the broker is told about it.
enum class BodyOutcome {
  HandedOver,    // sent as an `Evaluated` event: acknowledge it
  Unreadable,    // larger than MAX_DOCUMENT_BYTES or not an evaluated alert: dead-letter it
  ReceiverGone,  // nobody takes events any more: give it back to the queue and stop consuming
};

/// Reads one message body as an evaluated alert and sends it as an `Evaluated` event. A body
/// larger than MAX_DOCUMENT_BYTES is refused unread; a body that cannot be read is logged
/// (ERROR "Failed to parse evaluated alert: {reason}"). `redelivered`: the broker says it
/// delivered the message before.
BodyOutcome handle_alert_body(std::string_view body, simdjson::dom::parser& parser,
                              const ConsumerEventSender& events, bool redelivered = false);

class AlertConsumer {
 public:
  /// Connects a one-slot pool to the first of `urls` that opens. Fails with "Failed to create
  /// RabbitMQ pool".
  static boost::asio::awaitable<quorvel_common::Result<AlertConsumer, ConsumerError>> create(
      std::vector<std::string> urls, std::string exchange, std::string name,
      std::uint16_t prefetch_count);
  static boost::asio::awaitable<quorvel_common::Result<AlertConsumer, ConsumerError>> create(
      std::string url, std::string exchange, std::string name, std::uint16_t prefetch_count);

  /// The queue base name and consumer tag: the consumer's name.
  const std::string& queue_name() const { return name_; }

  /// Consumes until the shutdown signal is set (or its last sender is gone), or until an alert
  /// finds nobody to receive it; the queue set-up and every consumption start are given up at
  /// once on shutdown. Fails only when no queue could be set up, with "Failed to setup fanout
  /// consumer queue". `tap` sees every body within MAX_DOCUMENT_BYTES. Before it returns, the
  /// binding check has ended and the pool's connection is closed and its thread has ended,
  /// within EXIT_GRACE (once the process's exit has begun: by its deadline). Call it once.
  boost::asio::awaitable<quorvel_common::Status<ConsumerError>> run(
      ConsumerEventSender events, quorvel_common::ShutdownReceiver shutdown, DocumentTap tap = {});

 private:
  class BindingCheck;

  boost::asio::awaitable<quorvel_common::Status<ConsumerError>> consume(
      const ConsumerEventSender& events, quorvel_common::ShutdownReceiver shutdown, DocumentTap tap,
      BindingCheck& binding);

  AlertConsumer(std::shared_ptr<quorvel_common::rabbitmq::RabbitMQPool> pool, std::string exchange,
                std::string name, std::uint16_t prefetch_count)
      : exchange_(std::move(exchange)),
        name_(std::move(name)),
        pool_(std::move(pool)),
        prefetch_count_(prefetch_count) {}

  std::string exchange_;
  std::string name_;
  std::shared_ptr<quorvel_common::rabbitmq::RabbitMQPool> pool_;
  std::uint16_t prefetch_count_;
};

}  // namespace kestrune_core::consumer
