// The AMQP 0-9-1 adapter: connections, channels, deliveries, over rabbitmq-c.
//
// Each `Connection` has a thread of its own (connection_thread.hpp) that owns its rabbitmq-c
// session (amqp_session.hpp): it runs the operations that coroutines post to it one at a time,
// reads incoming frames between them, keeps the heartbeat and records the state of the
// connection and of each channel. A coroutine awaits the outcome of its operation; the result
// is posted back to that coroutine's executor (outstanding work is tracked until then), so no
// runtime thread ever blocks on the broker. The connection thread runs user code only where a
// delivery stream's receiver chooses to run there (`DeliveryStream::executor`).
//
// Ownership: `Connection`, `Channel`, `DeliveryStream` and `Delivery` are move-only handles.
// Dropping a `Connection` closes it (the connection thread says goodbye to the broker and
// ends); the last handle of a connection joins its thread, waiting a bounded time. Dropping a
// `Channel` closes that channel; dropping a `DeliveryStream` cancels its consumer and closes its
// channel. Channels keep the connection thread alive, but once their `Connection` is dropped every
// operation on them fails with an error. A channel the broker closed (a refusal) stays closed:
// every later operation on it fails at once without reaching the broker.
//
// Every operation returns its outcome as a value: success, or an `AmqpError` whose text
// carries the broker's reply code name and reply text for a refusal, with the refusal (reply
// code, refused request) beside it. Handles may be used from
// any thread, one operation at a time per handle. Operations are not cancellable: once posted
// they run to their end; only `DeliveryStream::async_wait_ready` honours cancellation, which is
// what a consumer races against its other waits.
//
//     auto connection = co_await Connection::open(uri);
//     auto channel = co_await connection->open_channel();
//     auto ok = co_await channel->queue_declare(name, options);
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "async/never_blocking_queue.hpp"
#include "rabbitmq/amqp_error.hpp"
#include "rabbitmq/amqp_types.hpp"
#include "result.hpp"

namespace quorvel_common::rabbitmq {

namespace detail {
class ConnectionCore;
class Session;
struct ChannelRecord;
}  // namespace detail

class Channel;

/// The end of a delivery stream: its consumer was cancelled (by the broker, e.g. because the
/// queue was deleted) or the stream already reported its error.
struct StreamEnd {};

/// What a delivery stream yields: a delivery, a consumer error (the channel or connection
/// failed; the stream ends after it), or the end.
using StreamItem = std::variant<Delivery, AmqpError, StreamEnd>;

/// The deliveries of one consumer. Holding the stream keeps its channel open; dropping it
/// cancels the consumer and closes the channel (unacknowledged deliveries go back to the
/// queue). One receiving task at a time.
class DeliveryStream {
 public:
  using Queue = DeliveryQueue;

  DeliveryStream(DeliveryStream&&) noexcept;
  DeliveryStream& operator=(DeliveryStream&&) noexcept;
  ~DeliveryStream();

  /// The consumer tag the broker confirmed.
  const std::string& consumer_tag() const { return consumer_tag_; }

  /// True when `try_next` has an item (a delivery, an error or the end) at once.
  bool ready() const { return queue_->ready(); }

  /// Waits until an item is ready, taking nothing; cancellable without losing anything, so
  /// it may race other waits in `||`. Signature: void(boost::system::error_code).
  template <class CompletionToken>
  auto async_wait_ready(CompletionToken&& token) {
    return queue_->async_wait_ready(std::forward<CompletionToken>(token));
  }

  /// The executor of the connection thread. A receiver that runs there takes each delivery,
  /// and hands its acknowledgement back (`Delivery::ack_without_waiting`), without a thread
  /// switch: the cheapest way through for a busy consumer. It shares the thread with the
  /// connection's frames and heartbeats, so it must never block; awaiting an operation of the
  /// same connection is fine. A stream that was moved from has no executor.
  boost::asio::any_io_executor executor() const;

  /// The next item if one is ready, without waiting.
  std::optional<StreamItem> try_next();

  /// Waits for and takes the next item.
  boost::asio::awaitable<StreamItem> next();

  /// The failures of `Delivery::ack_without_waiting` on this stream's deliveries that were
  /// known since the last call, oldest first. Never waits: an acknowledgement the connection
  /// thread has not sent yet is not reported yet.
  std::vector<AmqpError> take_ack_failures();

 private:
  friend class Channel;
  DeliveryStream(std::unique_ptr<Channel> channel, std::string consumer_tag,
                 std::shared_ptr<Queue> queue, std::shared_ptr<detail::AckFailures> ack_failures);
  void stop();

  std::unique_ptr<Channel> channel_;
  std::string consumer_tag_;
  std::shared_ptr<Queue> queue_;
  std::shared_ptr<detail::AckFailures> ack_failures_;
};

/// One AMQP channel, opened for its owner alone.
class Channel {
 public:
  Channel(Channel&&) noexcept;
  Channel& operator=(Channel&&) noexcept;
  ~Channel();

  std::uint16_t id() const { return id_; }

  /// Whether the channel and its connection are open, after the connection thread has read
  /// whatever the broker already sent (so a close already on the wire is seen).
  boost::asio::awaitable<bool> is_open() const;

  boost::asio::awaitable<Result<Unit, AmqpError>> exchange_declare(std::string exchange,
                                                                   ExchangeOptions options);
  boost::asio::awaitable<Result<Unit, AmqpError>> exchange_delete(std::string exchange,
                                                                  bool if_unused);
  boost::asio::awaitable<Result<QueueDeclareOk, AmqpError>> queue_declare(std::string queue,
                                                                          QueueOptions options);
  boost::asio::awaitable<Result<Unit, AmqpError>> queue_bind(std::string queue,
                                                             std::string exchange,
                                                             std::string routing_key,
                                                             FieldTable arguments = {});
  /// queue.delete; yields the number of messages deleted with the queue.
  boost::asio::awaitable<Result<std::uint32_t, AmqpError>> queue_delete(std::string queue,
                                                                        bool if_unused,
                                                                        bool if_empty);
  /// basic.qos with a prefetch size of 0 (no byte limit); a count of 0 means no limit.
  boost::asio::awaitable<Result<Unit, AmqpError>> basic_qos(std::uint16_t prefetch_count,
                                                            bool global);
  boost::asio::awaitable<Result<Unit, AmqpError>> basic_publish(std::string exchange,
                                                                std::string routing_key,
                                                                std::string body,
                                                                PublishOptions options = {});

  /// confirm.select: from now on the broker answers every message published on this channel
  /// (acked when taken, nacked when refused).
  boost::asio::awaitable<Result<Unit, AmqpError>> confirm_select();

  /// Publishes `messages` in order on a channel in confirm mode, then waits until at most
  /// `window` of the messages published on it await the broker's answer (0: all answered).
  /// Yields the counts at that moment. Fails when the channel or the connection fails.
  boost::asio::awaitable<Result<ConfirmCounts, AmqpError>> publish_confirmed(
      std::vector<OutgoingMessage> messages, PublishOptions options, std::uint64_t window);

  /// basic.consume on `channel`, which the returned stream then owns. On failure the channel
  /// is dropped (closed).
  static boost::asio::awaitable<Result<DeliveryStream, AmqpError>> basic_consume(
      Channel channel, std::string queue, ConsumeOptions options);

 private:
  friend class Connection;
  friend class DeliveryStream;
  Channel(std::shared_ptr<detail::ConnectionCore> core,
          std::shared_ptr<detail::ChannelRecord> record);

  std::shared_ptr<detail::ConnectionCore> core_;
  std::shared_ptr<detail::ChannelRecord> record_;
  std::uint16_t id_ = 0;
};

/// One AMQP connection and the thread that owns it.
class Connection {
 public:
  /// Connects to the broker named by an amqp:// or amqps:// URI (see amqp_uri.hpp): TCP or TLS
  /// (TLS verifies the broker's certificate chain against the system trust store and its host
  /// name), then the AMQP handshake (PLAIN login; a 15 s heartbeat unless the URI sets one
  /// or the broker proposes less). The error text never contains the password.
  static boost::asio::awaitable<Result<Connection, AmqpError>> open(std::string uri);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  /// Whether the connection is open, after the connection thread has read whatever the broker
  /// already sent: a connection.close, a socket error or a missed heartbeat all make it false.
  boost::asio::awaitable<bool> is_open() const;

  /// Opens a new channel; fails at once when the connection is not open.
  boost::asio::awaitable<Result<Channel, AmqpError>> open_channel() const;

  /// The heartbeat interval agreed with the broker, in seconds (0: none).
  std::uint16_t heartbeat_seconds() const;

  /// Closes the connection and waits until the connection thread has finished. Dropping the
  /// handle does the same without waiting.
  boost::asio::awaitable<void> close();

 private:
  explicit Connection(std::shared_ptr<detail::ConnectionCore> core);
  std::shared_ptr<detail::ConnectionCore> core_;
};

}  // namespace quorvel_common::rabbitmq
