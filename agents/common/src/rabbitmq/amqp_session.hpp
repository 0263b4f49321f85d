// The AMQP session: one rabbitmq-c connection, its channels and their consumers.
//
// Everything here runs on the connection thread (connection_thread.hpp), one call at a time;
// calls block while the library talks to the broker. The session records the state of the
// connection and of each channel, turns the library's replies into values (AmqpError with the
// broker's refusal for a refused request), and hands deliveries to the queues of their
// consumers. It knows nothing of threads or sockets beyond telling its owner, through
// `on_socket_closing`, that the library is about to close the socket.
#pragma once

#include <amqp.h>
#include <amqp_framing.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/pending_completion.hpp"
#include "rabbitmq/amqp_types.hpp"
#include "rabbitmq/amqp_uri.hpp"

namespace quorvel_common::rabbitmq::detail {

class ConnectionCore;

// The failures of acknowledgements sent without waiting, kept for the stream's receiver; any
// thread.
class AckFailures {
 public:
  void add(AmqpError error) {
    std::lock_guard lock(mutex_);
    failures_.push_back(std::move(error));
  }
  std::vector<AmqpError> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(failures_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<AmqpError> failures_;
};

struct ChannelRecord {
  explicit ChannelRecord(std::uint16_t channel_id) : id(channel_id) {}
  const std::uint16_t id;
  // Everything below is read and written on the connection thread only.
  bool open = true;
  AmqpError closed_reason;
  std::string consumer_tag;
  std::shared_ptr<DeliveryQueue> deliveries;
  std::shared_ptr<AckFailures> ack_failures;  // given to each delivery

  // Publisher confirms, once confirm.select succeeded.
  using ConfirmDone = quorvel_common::detail::PendingCompletion<Result<ConfirmCounts, AmqpError>>;
  struct ConfirmWaiter {
    std::uint64_t window;  // answered once at most this many messages are outstanding
    ConfirmDone done;
  };
  bool confirming = false;
  ConfirmCounts confirms;
  std::uint64_t last_answered = 0;  // the highest delivery tag the broker answered
  std::vector<ConfirmWaiter> confirm_waiters;
};

class Session {
 public:
  /// `owner` is what deliveries point back to, to settle them; `on_socket_closing` runs just
  /// before the library closes the socket (the file descriptor is still open then).
  Session(std::weak_ptr<ConnectionCore> owner, std::function<void()> on_socket_closing);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  bool connected() const { return open_ && state_ != nullptr; }
  /// The socket to watch for input; -1 when not connected.
  int socket_fd() const;
  /// The heartbeat interval agreed with the broker, in seconds (0: none).
  std::uint16_t heartbeat_seconds() const { return heartbeat_; }
  /// True when the library already holds input that socket readiness will not show.
  bool has_buffered_input() const;

  /// Reads and handles the frames that are already there, without waiting; the library also
  /// sends our heartbeat when due and notices a missed one here. Returns true when it stopped
  /// at its budget with more possibly waiting.
  bool drain();

  /// Says goodbye to the broker (briefly waited for) and closes everything.
  void finish();

  /// TCP or TLS, then the AMQP handshake. On failure nothing stays open.
  Result<Unit, AmqpError> connect(const AmqpUri& uri);
  bool connection_is_open();
  bool channel_is_open(const ChannelRecord& record);
  Result<std::shared_ptr<ChannelRecord>, AmqpError> open_channel();
  // Closes a channel its owner dropped, cancelling its consumer first.
  void close_channel(const std::shared_ptr<ChannelRecord>& record);
  Result<Unit, AmqpError> exchange_declare(const std::shared_ptr<ChannelRecord>& record,
                                           const std::string& name, const ExchangeOptions& o);
  Result<Unit, AmqpError> exchange_delete(const std::shared_ptr<ChannelRecord>& record,
                                          const std::string& name, bool if_unused);
  Result<QueueDeclareOk, AmqpError> queue_declare(const std::shared_ptr<ChannelRecord>& record,
                                                  const std::string& name, const QueueOptions& o);
  Result<Unit, AmqpError> queue_bind(const std::shared_ptr<ChannelRecord>& record,
                                     const std::string& queue, const std::string& exchange,
                                     const std::string& routing_key, const FieldTable& fields);
  Result<std::uint32_t, AmqpError> queue_delete(const std::shared_ptr<ChannelRecord>& record,
                                                const std::string& queue, bool if_unused,
                                                bool if_empty);
  Result<Unit, AmqpError> basic_qos(const std::shared_ptr<ChannelRecord>& record,
                                    std::uint16_t prefetch_count, bool global);
  Result<std::string, AmqpError> basic_consume(const std::shared_ptr<ChannelRecord>& record,
                                               const std::string& queue, const ConsumeOptions& o,
                                               std::shared_ptr<DeliveryQueue> deliveries,
                                               std::shared_ptr<AckFailures> ack_failures);
  Result<Unit, AmqpError> basic_publish(const std::shared_ptr<ChannelRecord>& record,
                                        const std::string& exchange, const std::string& routing_key,
                                        const std::string& body, const PublishOptions& o);
  Result<Unit, AmqpError> confirm_select(const std::shared_ptr<ChannelRecord>& record);
  /// Publishes `messages`; completes `done` once at most `window` messages await an answer.
  void publish_confirmed(const std::shared_ptr<ChannelRecord>& record,
                         const std::vector<OutgoingMessage>& messages, const PublishOptions& o,
                         std::uint64_t window, ChannelRecord::ConfirmDone done);
  Result<Unit, AmqpError> settle(const std::shared_ptr<ChannelRecord>& record,
                                 std::uint64_t delivery_tag, bool ack, bool requeue);

 private:
  std::optional<AmqpError> check_usable(const ChannelRecord& record) const;
  // Calls a synchronous AMQP method: `call` returns the reply method or null, `convert` copies
  // what is needed out of the library's memory before it is released.
  template <class Call, class Convert>
  auto rpc(const std::shared_ptr<ChannelRecord>& record, AmqpMethod method, Call call,
           Convert convert) -> Result<decltype(convert(*call())), AmqpError>;
  // The outcome of a method sent without a reply (publish, ack, nack).
  Result<Unit, AmqpError> sent(int status, std::string_view what);
  // Turns a failed synchronous call into its error and records what it did to the channel or
  // the connection.
  AmqpError on_failed_reply(std::uint16_t channel_id, const amqp_rpc_reply_t& reply,
                            AmqpMethod method);
  AmqpError login_failure(const amqp_rpc_reply_t& reply, const std::string& where,
                          const std::string& vhost);
  Result<Unit, AmqpError> fail_connect(AmqpError error);
  std::optional<std::uint16_t> allocate_channel_id();
  void forget(const std::shared_ptr<ChannelRecord>& record);
  void mark_channel_closed(std::shared_ptr<ChannelRecord> record, const AmqpError& reason);
  // Destroys the library's connection state, closing the socket.
  void destroy_state();
  // The connection can no longer be used: every channel closes with `reason`.
  void lose(const AmqpError& reason);
  void on_broker_channel_close(std::uint16_t channel_id, std::uint16_t code,
                               const std::string& text, AmqpMethod method);
  void on_broker_connection_close(std::uint16_t code, const std::string& text, AmqpMethod method);
  void on_broker_cancel(std::uint16_t channel_id, const std::string& tag, bool nowait);
  void on_deliver(std::uint16_t channel_id, const amqp_basic_deliver_t& deliver);
  // Pushes the deliveries read so far to their streams, in arrival order.
  void hand_over_deliveries();
  bool drain_frames();
  void handle_frame(const amqp_frame_t& frame);
  // The broker answered published messages up to `tag` (or `tag` alone).
  void on_confirm(std::uint16_t channel_id, std::uint64_t tag, bool multiple, bool ack);
  int publish_one(const ChannelRecord& record, const std::string& exchange,
                  const std::string& routing_key, const std::string& body, const PublishOptions& o);

  std::weak_ptr<ConnectionCore> owner_;
  std::function<void()> on_socket_closing_;
  amqp_connection_state_t state_ = nullptr;
  bool open_ = false;
  bool tls_ = false;
  AmqpError reason_{"connection is not open"};
  std::uint16_t heartbeat_ = 0;
  std::uint16_t channel_max_ = 65535;
  std::uint16_t next_channel_id_ = 0;
  std::map<std::uint16_t, std::shared_ptr<ChannelRecord>> channels_;
  // Deliveries read in the current turn, not yet pushed to their streams.
  struct Arrived {
    std::shared_ptr<DeliveryQueue> deliveries;
    Delivery delivery;
  };
  std::vector<Arrived> arrived_;
};

}  // namespace quorvel_common::rabbitmq::detail
