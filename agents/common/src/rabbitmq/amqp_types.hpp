// The values of the AMQP adapter that the connection handles (amqp_connection.hpp) and the
// connection thread's session (amqp_session.hpp) both speak: argument tables, the option records
// of each method, the broker's answers, and `Delivery`, a message delivered to a consumer.
//
// Plain values but for `Delivery`, a move-only handle that the session makes and the receiver
// of a delivery stream settles; see amqp_connection.hpp for the threads that may use it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "async/never_blocking_queue.hpp"
#include "rabbitmq/amqp_error.hpp"
#include "result.hpp"

namespace quorvel_common::rabbitmq {

namespace detail {
class ConnectionCore;
class Session;
struct ChannelRecord;
class AckFailures;
}  // namespace detail

/// A value in an AMQP argument table: a long string (S) or a signed 64-bit integer (l).
using FieldValue = std::variant<std::string, std::int64_t>;
struct Field {
  std::string name;
  FieldValue value;
  friend bool operator==(const Field&, const Field&) = default;
};
using FieldTable = std::vector<Field>;

// The option records below declare a constructor, so they are not aggregates (see "g++ 12 and
// coroutines" in the README). Build the options in a named variable first:
//
//     QueueOptions options;
//     options.passive = true;
//     auto ok = co_await channel.queue_declare(name, options);

/// exchange.declare flags (no-wait is always false).
struct ExchangeOptions {
  ExchangeOptions() = default;
  std::string type = "direct";
  bool passive = false;
  bool durable = false;
  bool auto_delete = false;
  bool internal = false;
  FieldTable arguments{};
};

/// queue.declare flags (no-wait is always false).
struct QueueOptions {
  QueueOptions() = default;
  bool passive = false;
  bool durable = false;
  bool exclusive = false;
  bool auto_delete = false;
  FieldTable arguments{};
};

/// What the broker answers to queue.declare.
struct QueueDeclareOk {
  std::string queue{};
  std::uint32_t message_count = 0;
  std::uint32_t consumer_count = 0;
};

/// basic.consume flags (no-wait is always false). An empty tag lets the broker choose one.
struct ConsumeOptions {
  ConsumeOptions() = default;
  std::string consumer_tag{};
  bool no_local = false;
  bool no_ack = false;
  bool exclusive = false;
  FieldTable arguments{};
};

/// Message properties for basic.publish; unset ones are not sent.
struct PublishOptions {
  PublishOptions() = default;
  std::optional<std::string> content_type{};
  bool persistent = false;
  bool mandatory = false;
};

/// One message for `Channel::publish_confirmed`.
struct OutgoingMessage {
  std::string exchange;
  std::string routing_key;
  std::string body;
};

/// The broker's answers to the messages published on a channel in confirm mode.
struct ConfirmCounts {
  std::uint64_t published = 0;
  std::uint64_t acked = 0;   // the broker has taken them
  std::uint64_t nacked = 0;  // the broker refused them
  std::uint64_t outstanding() const { return published - acked - nacked; }
};

/// One message delivered to a consumer, with the means to settle it. Settle it at most once:
/// a second ack or nack fails without reaching the broker.
class Delivery {
 public:
  Delivery(Delivery&&) noexcept;
  Delivery& operator=(Delivery&&) noexcept;
  ~Delivery();

  const std::string& body() const { return body_; }
  std::uint64_t delivery_tag() const { return delivery_tag_; }
  bool redelivered() const { return redelivered_; }
  const std::string& exchange() const { return exchange_; }
  const std::string& routing_key() const { return routing_key_; }

  /// basic.ack for this delivery alone (multiple false).
  boost::asio::awaitable<Result<Unit, AmqpError>> ack();
  /// basic.ack for this delivery alone (multiple false), handed to the connection thread
  /// without waiting for it: it goes out after the acknowledgements handed over before it and
  /// before anything handed over after it, and the caller goes on at once. Called on the
  /// connection thread itself (`DeliveryStream::executor`), it goes out at once. A failure is
  /// kept for the receiver of the stream the delivery came from
  /// (`DeliveryStream::take_ack_failures`).
  void ack_without_waiting();
  /// basic.nack for this delivery alone (multiple false); without requeue the broker
  /// dead-letters or drops it.
  boost::asio::awaitable<Result<Unit, AmqpError>> nack(bool requeue);

 private:
  friend class detail::Session;
  Delivery(std::shared_ptr<detail::ConnectionCore> core,
           std::shared_ptr<detail::ChannelRecord> channel, std::string body,
           std::uint64_t delivery_tag, bool redelivered, std::string exchange,
           std::string routing_key, std::shared_ptr<detail::AckFailures> ack_failures);
  boost::asio::awaitable<Result<Unit, AmqpError>> settle(bool ack, bool requeue);
  // Marks the delivery settled; the error when it cannot be settled (again).
  std::optional<AmqpError> claim_settlement();

  std::shared_ptr<detail::ConnectionCore> core_;
  std::shared_ptr<detail::ChannelRecord> channel_;
  std::shared_ptr<detail::AckFailures> ack_failures_;
  std::string body_;
  std::uint64_t delivery_tag_ = 0;
  bool redelivered_ = false;
  std::string exchange_;
  std::string routing_key_;
  bool settled_ = false;
};

/// Where the connection thread puts the deliveries of one consumer, and a consumer error.
using DeliveryQueue = NeverBlockingQueue<std::variant<Delivery, AmqpError>>;

}  // namespace quorvel_common::rabbitmq
