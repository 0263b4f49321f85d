// Consumer queue selection and the start of consumption.
//
// Several instances of one consumer may run side by side, each with a queue of its own bound
// to the same fanout exchange: `setup_fanout_consumer_queue` tries the names derived from the
// consumer's base name in turn and takes the first queue that does not exist yet or has no
// consumer, (re)declaring it with its dead-letter queue and binding it. `start_consuming` opens
// a channel, sets the prefetch limit and starts a consumer that must acknowledge.
//
// Both keep no state and use only the pool and per-call channels; errors created here are
// RabbitMQError values, errors of the pool and of topology.hpp pass through unchanged. The
// name rules and the reading of the existence check are pure functions, tested without a
// broker. Log lines go to the default spdlog logger.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common_error.hpp"
#include "rabbitmq/amqp_connection.hpp"
#include "rabbitmq/rabbitmq_pool.hpp"
#include "result.hpp"

namespace quorvel_common::rabbitmq {

/// Names tried by a consumer: n = 0 .. MAX_QUEUE_ATTEMPTS - 1.
inline constexpr std::uint32_t MAX_QUEUE_ATTEMPTS = 10;
/// `x-message-ttl` of a consumer queue, in milliseconds.
inline constexpr std::int64_t MESSAGE_TTL_MS = 5000;
/// `x-message-ttl` of a consumer's dead-letter queue, in milliseconds.
inline constexpr std::int64_t DLQ_TTL_MS = 60000;

/// The names of attempt `n` for exchange E and base name B: candidate B or "B-n", queue
/// "E.candidate", dead-letter queue "queue.dlq".
struct ConsumerQueueNames {
  std::string candidate;
  std::string queue;
  std::string dlq;
  friend bool operator==(const ConsumerQueueNames&, const ConsumerQueueNames&) = default;
};
ConsumerQueueNames consumer_queue_names(std::string_view exchange, std::string_view base,
                                        std::uint32_t attempt);

/// What the passive existence check of a candidate queue means.
enum class QueueCheck {
  UseExisting,  // it exists without consumers: bring its arguments up to date and take it
  TryNext,      // another consumer uses it
  Create,       // it does not exist (NOT_FOUND)
  Fail,         // the check was refused for another reason
};
QueueCheck read_queue_check(const Result<QueueDeclareOk, AmqpError>& check);

/// A queue chosen by `select_consumer_queue`: its name and the attempt that named it.
struct ChosenQueue {
  std::string name;
  std::uint32_t attempt = 0;
};

/// Picks the consumer queue for base name `base` on fanout exchange `exchange`, trying the
/// names of attempts `first_attempt` to `max_attempts - 1`, and makes sure it exists with
/// current arguments, its dead-letter queue and its binding.
boost::asio::awaitable<Result<ChosenQueue, CommonError>> select_consumer_queue(
    std::shared_ptr<RabbitMQPool> pool, std::string exchange, std::string base,
    std::int64_t message_ttl_ms, std::int64_t dlq_ttl_ms, std::uint32_t first_attempt,
    std::uint32_t max_attempts);

/// `select_consumer_queue` from the first name; yields the queue name.
boost::asio::awaitable<Result<std::string, CommonError>> setup_fanout_consumer_queue(
    std::shared_ptr<RabbitMQPool> pool, std::string exchange, std::string base,
    std::int64_t message_ttl_ms, std::int64_t dlq_ttl_ms, std::uint32_t max_attempts);

/// Starts consuming from `queue` on a new channel with a per-consumer prefetch limit (0: no
/// limit) and manual acknowledgement. An `exclusive` consumer is refused by the broker
/// (ACCESS_REFUSED) while the queue has another consumer, and keeps any other away while it
/// consumes. The stream owns the channel; dropping it ends the consumption.
boost::asio::awaitable<Result<DeliveryStream, CommonError>> start_consuming(
    std::shared_ptr<RabbitMQPool> pool, std::string queue, std::string consumer_tag,
    std::uint16_t prefetch_count, bool exclusive = false);

/// True when `error` reports basic.consume refused with NOT_FOUND (404): the queue does not
/// exist. Decided on the refusal the error keeps: the same code for another request (a vhost
/// gone at login, a channel or QoS refusal), or the name inside a reply text, does not count.
bool is_missing_queue_refusal(const CommonError& error);

/// True when `error` reports basic.consume refused with ACCESS_REFUSED (403): for an exclusive
/// consumer, the queue has a consumer already.
bool is_queue_in_use_refusal(const CommonError& error);

}  // namespace quorvel_common::rabbitmq
