// The session's requests; what the broker sends on its own is in amqp_session_incoming.cpp.
#include "rabbitmq/amqp_session.hpp"

#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <chrono>
#include <utility>
#include <vector>

#include "rabbitmq/amqp_bytes.hpp"

namespace quorvel_common::rabbitmq::detail {

namespace {

// An amqp_table_t that points into a FieldTable; valid while both live.
class TableView {
 public:
  explicit TableView(const FieldTable& fields) {
    entries_.reserve(fields.size());
    for (const Field& field : fields) {
      amqp_table_entry_t entry{};
      entry.key = bytes_of(field.name);
      if (const auto* text = std::get_if<std::string>(&field.value)) {
        entry.value.kind = AMQP_FIELD_KIND_UTF8;
        entry.value.value.bytes = bytes_of(*text);
      } else {
        // A field that is not text must be an integer: std::get throws std::bad_variant_access for
        // anything else.
        entry.value.kind = AMQP_FIELD_KIND_I64;
        entry.value.value.i64 = std::get<std::int64_t>(field.value);
      }
      entries_.push_back(entry);
    }
  }
  // The result borrows the vector's storage, so it must not outlive this object. Without fields it
  // is a count of 0 with a null pointer.
  amqp_table_t table() {
    return amqp_table_t{static_cast<int>(entries_.size()),
                        entries_.empty() ? nullptr : entries_.data()};
  }

 private:
  std::vector<amqp_table_entry_t> entries_;
};

// Splits into whole seconds and the rest in microseconds: 1500 ms gives tv_sec 1 and tv_usec
// 500000.
timeval timeval_of(std::chrono::milliseconds ms) {
  timeval t{};
  t.tv_sec = static_cast<time_t>(ms.count() / 1000);
  t.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return t;
}

}  // namespace

Session::Session(std::weak_ptr<ConnectionCore> owner, std::function<void()> on_socket_closing)
    : owner_(std::move(owner)), on_socket_closing_(std::move(on_socket_closing)) {}

// Frees the library's state but tells no channel. Streams and confirm waiters learn of the end
// through lose, which finish calls, so finish has to run first if they are to be answered.
Session::~Session() {
  destroy_state();
}

int Session::socket_fd() const {
  return connected() ? amqp_get_sockfd(state_) : -1;
}

bool Session::has_buffered_input() const {
  if (!connected()) return false;
  // OpenSSL may hold decrypted records the socket no longer shows: a TLS session always looks.
  return tls_ || amqp_frames_enqueued(state_) != 0 || amqp_data_in_buffer(state_) != 0;
}

// The callback comes before the destroy call because the descriptor is still open then and can be
// taken out of whatever watches it. Clearing state_ makes a repeated call harmless, such as the
// destructor's after lose.
void Session::destroy_state() {
  if (state_ == nullptr) return;
  if (on_socket_closing_) on_socket_closing_();
  amqp_destroy_connection(state_);
  state_ = nullptr;
}

// Calls a synchronous AMQP method: `call` returns the reply method or null, `convert` copies
// what is needed out of the library's memory before it is released.
template <class Call, class Convert>
auto Session::rpc(const std::shared_ptr<ChannelRecord>& record, AmqpMethod method, Call call,
                  Convert convert) -> Result<decltype(convert(*call())), AmqpError> {
  // A closed channel or connection is answered from the recorded reason, with nothing sent.
  if (auto error = check_usable(*record)) return Err{*error};
  const auto* ok = call();
  if (ok == nullptr) {
    // Null carries no cause of its own; the library keeps the result of its last call, so it must
    // be fetched before another request is made.
    return Err{on_failed_reply(record->id, amqp_get_rpc_reply(state_), method)};
  }
  // The conversion has to come before the release: strings in the reply point into the channel's
  // memory pool, which the next line may recycle.
  auto value = convert(*ok);
  amqp_maybe_release_buffers_on_channel(state_, record->id);
  return value;
}

// Blocks until login is finished or has failed. Once state_ exists, each failure leaves through
// fail_connect, which frees it and keeps the reason. open_ is set at the very end, so connected()
// stays false throughout the handshake.
Result<Unit, AmqpError> Session::connect(const AmqpUri& uri) {
  state_ = amqp_new_connection();
  tls_ = uri.tls;
  if (state_ == nullptr) return Err{AmqpError{"could not create the AMQP connection"}};
  const std::string where = fmt::format("{}:{}", uri.host, uri.port);

  // The connection state owns the socket object, so destroy_state frees it too and no error path
  // needs to do so itself.
  amqp_socket_t* socket = uri.tls ? amqp_ssl_socket_new(state_) : amqp_tcp_socket_new(state_);
  if (socket == nullptr) return fail_connect(AmqpError{"could not create the socket"});
  if (uri.tls) {
    // Verify the broker's chain against the system trust store, and its name.
    amqp_ssl_socket_set_verify_peer(socket, 1);
    amqp_ssl_socket_set_verify_hostname(socket, 1);
    auto* context = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket));
    if (context == nullptr || SSL_CTX_set_default_verify_paths(context) != 1) {
      return fail_connect(AmqpError{"could not load the system's trusted certificates"});
    }
  }

  // A host that never answers, or a peer that never finishes TLS, must not hold the thread
  // (and whoever awaits the open) for ever: the TCP connect and the TLS handshake share one
  // time limit.
  const timeval limit = timeval_of(connection_time_limit(uri));
  // Cleared so that a value left by some earlier call is not reported as the cause of this
  // failure.
  errno = 0;
  const int status = amqp_socket_open_noblock(socket, uri.host.c_str(), uri.port, &limit);
  if (status != AMQP_STATUS_OK) {
    // errno has a meaning just for these two statuses. For others, such as a failed name lookup, 0
    // makes client_failure leave out the system's text. It is read before the message is
    // formatted, since later calls may change it.
    const int os_errno =
        (status == AMQP_STATUS_SOCKET_ERROR || status == AMQP_STATUS_TCP_ERROR) ? errno : 0;
    return fail_connect(
        client_failure(fmt::format("could not connect to {}", where), status, os_errno));
  }

  // Ask to be told when the broker cancels a consumer (a deleted queue) and why a login
  // fails, instead of a silent end.
  amqp_table_entry_t capabilities[2]{};
  // The keys and nested tables are borrowed, not copied: the literals are static, and the two
  // local tables must stay in scope until the login call returns.
  capabilities[0].key = amqp_cstring_bytes("consumer_cancel_notify");
  capabilities[0].value.kind = AMQP_FIELD_KIND_BOOLEAN;
  capabilities[0].value.value.boolean = 1;
  capabilities[1].key = amqp_cstring_bytes("authentication_failure_close");
  capabilities[1].value.kind = AMQP_FIELD_KIND_BOOLEAN;
  capabilities[1].value.value.boolean = 1;
  amqp_table_entry_t property{};
  property.key = amqp_cstring_bytes("capabilities");
  property.value.kind = AMQP_FIELD_KIND_TABLE;
  property.value.value.table = amqp_table_t{2, capabilities};
  const amqp_table_t properties{1, &property};

  // The login handshake has the library's own limit unless the URI sets one.
  if (uri.connection_timeout) amqp_set_handshake_timeout(state_, &limit);
  // A channel_max of 0 proposes no limit from our side. The values in force are settled with the
  // broker during this call, which is why they are read back from the library below.
  const amqp_rpc_reply_t reply = amqp_login_with_properties(
      state_, uri.vhost.c_str(), uri.channel_max.value_or(0),
      static_cast<int>(uri.frame_max.value_or(AMQP_DEFAULT_FRAME_SIZE)), requested_heartbeat(uri),
      &properties, AMQP_SASL_METHOD_PLAIN, uri.user.c_str(), uri.password.c_str());
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
    return fail_connect(login_failure(reply, where, uri.vhost));
  }

  heartbeat_ = static_cast<std::uint16_t>(amqp_get_heartbeat(state_));
  const int channel_max = amqp_get_channel_max(state_);
  // 0 means that no limit was agreed. Channel numbers are 16 bits wide, so 65535 is then the
  // highest one.
  channel_max_ = channel_max <= 0 ? 65535 : static_cast<std::uint16_t>(channel_max);
  open_ = true;
  return Unit{};
}

bool Session::connection_is_open() {
  // Handles frames that have already arrived, so a close sent by the broker shows in the answer.
  drain();
  return connected();
}

bool Session::channel_is_open(const ChannelRecord& record) {
  drain();
  return connected() && record.open;
}

Result<std::shared_ptr<ChannelRecord>, AmqpError> Session::open_channel() {
  drain();  // a close already on the wire is seen before the request
  if (!connected()) return Err{reason_};
  const auto id = allocate_channel_id();
  if (!id) return Err{AmqpError{"no free channel number on the connection"}};
  auto record = std::make_shared<ChannelRecord>(*id);
  // Entered in the map before the request is sent: if the connection is lost during the call, lose
  // walks the map and closes this record as well.
  channels_[*id] = record;
  auto opened = rpc(
      record, AmqpMethod::ChannelOpen, [&] { return amqp_channel_open(state_, *id); },
      [](const amqp_channel_open_ok_t&) { return Unit{}; });
  if (!opened) {
    // Takes back the entry made above. If the failure already removed it, forget does nothing.
    forget(record);
    return Err{opened.error()};
  }
  return record;
}

// Closes a channel its owner dropped, cancelling its consumer first.
void Session::close_channel(const std::shared_ptr<ChannelRecord>& record) {
  if (connected() && record->open) {
    if (!record->consumer_tag.empty()) {
      // Tag and queue are taken off the record before the cancel is sent. The owner has dropped
      // this channel, so mark_channel_closed then finds no stream on which to push a closing
      // error.
      const std::string tag = std::exchange(record->consumer_tag, {});
      record->deliveries.reset();
      auto cancelled = rpc(
          record, AmqpMethod::BasicCancel,
          [&] { return amqp_basic_cancel(state_, record->id, bytes_of(tag)); },
          [](const amqp_basic_cancel_ok_t&) { return Unit{}; });
      (void)cancelled;  // a refusal closed the channel already
    }
    // Checked again because a failed cancel may have closed the channel or lost the connection.
    if (connected() && record->open) {
      const amqp_rpc_reply_t reply = amqp_channel_close(state_, record->id, AMQP_REPLY_SUCCESS);
      if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
        on_failed_reply(record->id, reply, AmqpMethod::ChannelClose);
      } else {
        amqp_maybe_release_buffers_on_channel(state_, record->id);
      }
    }
  }
  // Runs on each path, even for a channel that was closed before: its first reason is kept, while
  // remaining confirm waiters are answered and the map entry goes.
  mark_channel_closed(record, AmqpError{"channel closed by the client"});
}

Result<Unit, AmqpError> Session::exchange_declare(const std::shared_ptr<ChannelRecord>& record,
                                                  const std::string& name,
                                                  const ExchangeOptions& o) {
  // Kept outside the lambda so that the entries live until rpc has returned; the table passed to
  // the library points into them. The other requests with arguments do the same.
  TableView arguments(o.arguments);
  return rpc(
      record, AmqpMethod::ExchangeDeclare,
      [&] {
        return amqp_exchange_declare(state_, record->id, bytes_of(name), bytes_of(o.type),
                                     o.passive, o.durable, o.auto_delete, o.internal,
                                     arguments.table());
      },
      [](const amqp_exchange_declare_ok_t&) { return Unit{}; });
}

Result<Unit, AmqpError> Session::exchange_delete(const std::shared_ptr<ChannelRecord>& record,
                                                 const std::string& name, bool if_unused) {
  return rpc(
      record, AmqpMethod::ExchangeDelete,
      [&] { return amqp_exchange_delete(state_, record->id, bytes_of(name), if_unused); },
      [](const amqp_exchange_delete_ok_t&) { return Unit{}; });
}

Result<QueueDeclareOk, AmqpError> Session::queue_declare(
    const std::shared_ptr<ChannelRecord>& record, const std::string& name, const QueueOptions& o) {
  TableView arguments(o.arguments);
  return rpc(
      record, AmqpMethod::QueueDeclare,
      [&] {
        return amqp_queue_declare(state_, record->id, bytes_of(name), o.passive, o.durable,
                                  o.exclusive, o.auto_delete, arguments.table());
      },
      [](const amqp_queue_declare_ok_t& ok) {
        // The name is taken from the reply, not from the request, because the broker generates one
        // when the requested name is empty.
        return QueueDeclareOk{string_of(ok.queue), ok.message_count, ok.consumer_count};
      });
}

Result<Unit, AmqpError> Session::queue_bind(const std::shared_ptr<ChannelRecord>& record,
                                            const std::string& queue, const std::string& exchange,
                                            const std::string& routing_key,
                                            const FieldTable& fields) {
  TableView arguments(fields);
  return rpc(
      record, AmqpMethod::QueueBind,
      [&] {
        return amqp_queue_bind(state_, record->id, bytes_of(queue), bytes_of(exchange),
                               bytes_of(routing_key), arguments.table());
      },
      [](const amqp_queue_bind_ok_t&) { return Unit{}; });
}

Result<std::uint32_t, AmqpError> Session::queue_delete(const std::shared_ptr<ChannelRecord>& record,
                                                       const std::string& queue, bool if_unused,
                                                       bool if_empty) {
  return rpc(
      record, AmqpMethod::QueueDelete,
      [&] { return amqp_queue_delete(state_, record->id, bytes_of(queue), if_unused, if_empty); },
      [](const amqp_queue_delete_ok_t& ok) { return ok.message_count; });
}

Result<Unit, AmqpError> Session::basic_qos(const std::shared_ptr<ChannelRecord>& record,
                                           std::uint16_t prefetch_count, bool global) {
  return rpc(
      record, AmqpMethod::BasicQos,
      [&] { return amqp_basic_qos(state_, record->id, 0, prefetch_count, global); },
      [](const amqp_basic_qos_ok_t&) { return Unit{}; });
}

Result<std::string, AmqpError> Session::basic_consume(const std::shared_ptr<ChannelRecord>& record,
                                                      const std::string& queue,
                                                      const ConsumeOptions& o,
                                                      std::shared_ptr<DeliveryQueue> deliveries,
                                                      std::shared_ptr<AckFailures> ack_failures) {
  TableView arguments(o.arguments);
  auto tag = rpc(
      record, AmqpMethod::BasicConsume,
      [&] {
        return amqp_basic_consume(state_, record->id, bytes_of(queue), bytes_of(o.consumer_tag),
                                  o.no_local, o.no_ack, o.exclusive, arguments.table());
      },
      [](const amqp_basic_consume_ok_t& ok) { return string_of(ok.consumer_tag); });
  // The record is filled in only after the broker accepted, so a refused request leaves it without
  // a consumer. The tag comes from the reply, as the broker chooses one when the request's is
  // empty.
  if (tag) {
    record->consumer_tag = *tag;
    record->deliveries = std::move(deliveries);
    record->ack_failures = std::move(ack_failures);
  }
  return tag;
}

// Hands one message to the library and returns its status. It does not check the channel or count
// the message; its callers do both.
int Session::publish_one(const ChannelRecord& record, const std::string& exchange,
                         const std::string& routing_key, const std::string& body,
                         const PublishOptions& o) {
  amqp_basic_properties_t properties{};
  if (o.content_type) {
    // The library writes just the properties whose flag bit is set, so each value needs its flag
    // or it is silently left out.
    properties._flags |= AMQP_BASIC_CONTENT_TYPE_FLAG;
    properties.content_type = bytes_of(*o.content_type);
  }
  if (o.persistent) {
    properties._flags |= AMQP_BASIC_DELIVERY_MODE_FLAG;
    properties.delivery_mode = AMQP_DELIVERY_PERSISTENT;
  }
  return amqp_basic_publish(state_, record.id, bytes_of(exchange), bytes_of(routing_key),
                            o.mandatory, 0, &properties, bytes_of(body));
}

Result<Unit, AmqpError> Session::basic_publish(const std::shared_ptr<ChannelRecord>& record,
                                               const std::string& exchange,
                                               const std::string& routing_key,
                                               const std::string& body, const PublishOptions& o) {
  if (auto error = check_usable(*record)) return Err{*error};
  auto outcome = sent(publish_one(*record, exchange, routing_key, body, o), "basic.publish");
  // The broker numbers messages from the moment of confirm.select, so the count must match what
  // was really sent. Counting a failed publish would leave a message outstanding that no confirm
  // ever answers.
  if (outcome && record->confirming) ++record->confirms.published;
  return outcome;
}

Result<Unit, AmqpError> Session::confirm_select(const std::shared_ptr<ChannelRecord>& record) {
  auto selected = rpc(
      record, AmqpMethod::ConfirmSelect, [&] { return amqp_confirm_select(state_, record->id); },
      [](const amqp_confirm_select_ok_t&) { return Unit{}; });
  if (selected) record->confirming = true;
  return selected;
}

// `done` is completed here on an error or when few enough messages are outstanding, and otherwise
// parked on the record. Parked waiters get an error from mark_channel_closed if the channel ends
// first.
void Session::publish_confirmed(const std::shared_ptr<ChannelRecord>& record,
                                const std::vector<OutgoingMessage>& messages,
                                const PublishOptions& o, std::uint64_t window,
                                ChannelRecord::ConfirmDone done) {
  using Outcome = Result<ConfirmCounts, AmqpError>;
  if (auto error = check_usable(*record)) {
    done.complete(Outcome{Err{*error}});
    return;
  }
  if (!record->confirming) {
    done.complete(Outcome{Err{AmqpError{"the channel is not in confirm mode"}}});
    return;
  }
  for (const OutgoingMessage& m : messages) {
    auto outcome =
        sent(publish_one(*record, m.exchange, m.routing_key, m.body, o), "basic.publish");
    if (!outcome) {
      // Messages before the failed one stay published and counted; the batch is not undone. If the
      // connection was lost, lose has already answered the parked waiters, but `done` is not among
      // them yet and must be completed here.
      done.complete(Outcome{Err{std::move(outcome).error()}});
      return;
    }
    ++record->confirms.published;
  }
  // Outstanding messages are those of the whole channel, not just this batch. With 30 published,
  // 12 answered and a window of 10, 18 are outstanding and the caller waits until 20 are answered.
  // A window of 0 waits for all.
  if (record->confirms.outstanding() <= window) {
    done.complete(Outcome{record->confirms});
  } else {
    record->confirm_waiters.push_back({window, std::move(done)});
  }
}

Result<Unit, AmqpError> Session::settle(const std::shared_ptr<ChannelRecord>& record,
                                        std::uint64_t delivery_tag, bool ack, bool requeue) {
  if (auto error = check_usable(*record)) return Err{*error};
  // The 0 is the "multiple" flag, so this one delivery is settled and earlier ones are left alone.
  // `requeue` has no effect on an ack. The broker sends no reply, so success means the frame was
  // sent, not that the broker accepted the tag.
  const int status = ack ? amqp_basic_ack(state_, record->id, delivery_tag, 0)
                         : amqp_basic_nack(state_, record->id, delivery_tag, 0, requeue);
  return sent(status, ack ? "basic.ack" : "basic.nack");
}

std::optional<AmqpError> Session::check_usable(const ChannelRecord& record) const {
  // The connection is tested first: when it is lost its channels are closed too, and its own
  // reason says more than "channel is already closed".
  if (!connected()) return reason_;
  if (!record.open) {
    return AmqpError{
        fmt::format("channel {} is already closed ({})", record.id, record.closed_reason.text)};
  }
  return std::nullopt;
}

// The outcome of a method sent without a reply (publish, ack, nack).
Result<Unit, AmqpError> Session::sent(int status, std::string_view what) {
  if (status == AMQP_STATUS_OK) return Unit{};
  if (is_connection_fatal(status)) {
    lose(client_failure("connection lost", status));
    // Returns the stored reason, not a fresh error, since lose keeps the earlier cause if the
    // connection was already marked as lost.
    return Err{reason_};
  }
  // Nothing went out, so channel and connection stay open and the caller may go on using them.
  return Err{client_failure(fmt::format("{} not sent", what), status)};
}

// Turns a failed synchronous call into its error and records what it did to the channel or
// the connection.
AmqpError Session::on_failed_reply(std::uint16_t channel_id, const amqp_rpc_reply_t& reply,
                                   AmqpMethod method) {
  switch (reply.reply_type) {
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        const auto* m = static_cast<const amqp_channel_close_t*>(reply.reply.decoded);
        // `m` points into the library's memory. Code and text are copied out before the handler
        // runs, because the error built after it must not depend on that memory.
        const std::uint16_t code = m->reply_code;
        const std::string text = string_of(m->reply_text);
        on_broker_channel_close(channel_id, code, text, method);
        return channel_refusal(code, text, method);
      }
      if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        const auto* m = static_cast<const amqp_connection_close_t*>(reply.reply.decoded);
        const std::uint16_t code = m->reply_code;
        const std::string text = string_of(m->reply_text);
        on_broker_connection_close(code, text, method);
        return connection_refusal(code, text, method);
      }
      // The state of the channel and the connection is left as it was; the caller just gets an
      // error naming the method.
      return AmqpError{
          fmt::format("unexpected reply from the broker: {}", amqp_method_name(reply.reply.id))};
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      if (is_connection_fatal(reply.library_error)) {
        lose(client_failure("connection lost", reply.library_error));
        return reason_;
      }
      return client_failure("request not sent", reply.library_error);
    default:
      return AmqpError{"no reply from the AMQP client library"};
  }
}

AmqpError Session::login_failure(const amqp_rpc_reply_t& reply, const std::string& where,
                                 const std::string& vhost) {
  const std::string what = fmt::format("login to {} (vhost '{}') failed", where, vhost);
  if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
      reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
    const auto* m = static_cast<const amqp_connection_close_t*>(reply.reply.decoded);
    // The reply code is kept beside the text with Login as the method, so a caller can tell a
    // refused login from a network failure without reading the message.
    return AmqpError{
        fmt::format("{}: {}", what, describe_reply(m->reply_code, string_of(m->reply_text))),
        BrokerRefusal{m->reply_code, AmqpMethod::Login}};
  }
  if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
    return client_failure(what, reply.library_error);
  }
  return AmqpError{what};
}

Result<Unit, AmqpError> Session::fail_connect(AmqpError error) {
  destroy_state();
  // Kept so that later requests, which find the session unconnected, report why the connection
  // failed.
  reason_ = error;
  return Err{std::move(error)};
}

std::optional<std::uint16_t> Session::allocate_channel_id() {
  // Numbers go round rather than lowest-first, so a number is not reused while frames for
  // its previous channel may still wait in the library's queue.
  for (std::uint32_t tries = 0; tries < channel_max_; ++tries) {
    // Yields 1 to channel_max_, never 0, which AMQP reserves for the connection itself. With a
    // maximum of 3, number 2 is followed by 3, and 3 by 3 % 3 + 1 = 1. After channel_max_ tries
    // each number has been looked at once.
    next_channel_id_ = static_cast<std::uint16_t>(next_channel_id_ % channel_max_ + 1);
    if (!channels_.contains(next_channel_id_)) return next_channel_id_;
  }
  return std::nullopt;
}

void Session::forget(const std::shared_ptr<ChannelRecord>& record) {
  auto it = channels_.find(record->id);
  // The record is compared as well as the number: the number may have gone to a newer channel
  // since, whose entry must stay.
  if (it != channels_.end() && it->second == record) channels_.erase(it);
}

// The record is taken by value so that it survives forget, which may drop the map's reference to
// it. A repeated call is harmless: the first reason stays, and the stream and waiters have already
// been detached.
void Session::mark_channel_closed(std::shared_ptr<ChannelRecord> record, const AmqpError& reason) {
  if (record->open) {
    record->open = false;
    record->closed_reason = reason;
  }
  record->consumer_tag.clear();
  hand_over_deliveries();  // the error follows what came before it
  // Detached from the record first, so a stream receives its closing error once. The queue is
  // closed after the push, making the error the last item.
  if (auto deliveries = std::exchange(record->deliveries, nullptr)) {
    deliveries->push_or_drop(reason);
    deliveries->close();
  }
  // The list is emptied before the waiters are answered, so none of them can be completed a second
  // time.
  for (auto& waiter : std::exchange(record->confirm_waiters, {})) {
    waiter.done.complete(Result<ConfirmCounts, AmqpError>{Err{reason}});
  }
  forget(record);
}

// The connection can no longer be used: every channel closes with `reason`.
void Session::lose(const AmqpError& reason) {
  // Keeps the first cause: once the connection is marked closed, a later failure neither replaces
  // reason_ nor walks the channels again.
  if (!open_) return;
  open_ = false;
  reason_ = reason;
  // The map is moved out before the loop because mark_channel_closed calls forget, which erases
  // from channels_; doing that to the map being walked would invalidate the iterator.
  for (auto& [id, record] : std::exchange(channels_, {})) mark_channel_closed(record, reason);
  destroy_state();
}

void Session::finish() {
  if (connected()) {
    // Say goodbye, but do not wait long for a broker that may be gone.
    timeval limit{2, 0};
    amqp_set_rpc_timeout(state_, &limit);
    // The result is not looked at, since the session is torn down below whether or not the broker
    // answered.
    amqp_connection_close(state_, AMQP_REPLY_SUCCESS);
  }
  lose(AmqpError{"connection closed by the client"});
  // Set here as well because lose returns early for a session that never connected or was lost
  // before. After finish, requests report the client's close in each of these cases.
  open_ = false;
  reason_ = AmqpError{"connection closed by the client"};
}

}  // namespace quorvel_common::rabbitmq::detail
