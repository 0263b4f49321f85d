#include "rabbitmq/amqp_connection.hpp"

#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "async/pending_completion.hpp"
#include "process_exit.hpp"
#include "rabbitmq/amqp_uri.hpp"

// Lambdas handed to a coroutine are named first and moved in (see "g++ 12 and coroutines" in the
// README).

namespace quorvel_common::rabbitmq {

namespace asio = boost::asio;

namespace {

amqp_bytes_t bytes_of(const std::string& s) {
  return amqp_bytes_t{s.size(), const_cast<char*>(s.data())};
}

std::string string_of(amqp_bytes_t b) {
  return b.len == 0 ? std::string() : std::string(static_cast<const char*>(b.bytes), b.len);
}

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
        entry.value.kind = AMQP_FIELD_KIND_I64;
        entry.value.value.i64 = std::get<std::int64_t>(field.value);
      }
      entries_.push_back(entry);
    }
  }
  amqp_table_t table() {
    return amqp_table_t{static_cast<int>(entries_.size()),
                        entries_.empty() ? nullptr : entries_.data()};
  }

 private:
  std::vector<amqp_table_entry_t> entries_;
};

timeval timeval_of(std::chrono::milliseconds ms) {
  timeval t{};
  t.tv_sec = static_cast<time_t>(ms.count() / 1000);
  t.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return t;
}

AmqpError stopped_error() {
  return AmqpError{"connection is closed"};
}

// How long the connection thread may sleep: long enough to idle, short enough to send our
// heartbeat in time and to notice the broker's missing ones.
int poll_timeout_ms(std::uint16_t heartbeat_seconds) {
  return heartbeat_seconds == 0 ? -1 : static_cast<int>(heartbeat_seconds) * 500;
}

// Heartbeat interval requested when the URI sets none: the largest, so that the library
// settles on the broker's proposal (it keeps the smaller of the two).
constexpr std::uint16_t kHeartbeatAsBrokerProposes = 65535;

// Incoming frames handled between two rounds of posted operations.
constexpr int kFramesPerTurn = 64;

}  // namespace

namespace detail {

using quorvel_common::detail::PendingCompletion;

struct ChannelRecord {
  explicit ChannelRecord(std::uint16_t channel_id) : id(channel_id) {}
  const std::uint16_t id;
  // Everything below is read and written on the connection thread only.
  bool open = true;
  AmqpError closed_reason;
  std::string consumer_tag;
  std::shared_ptr<DeliveryStream::Queue> deliveries;
};

class Session;

// An operation posted to the connection thread. `session` is null when the thread has
// stopped; the task then runs on the posting thread and must only complete with an error.
class Task {
 public:
  virtual ~Task() = default;
  virtual void run(Session* session) = 0;
};

template <class Fn>
class FireAndForget final : public Task {
 public:
  explicit FireAndForget(Fn fn) : fn_(std::move(fn)) {}
  void run(Session* session) override { fn_(session); }

 private:
  Fn fn_;
};

template <class R, class Fn>
class Call final : public Task {
 public:
  Call(Fn fn, PendingCompletion<R> completion)
      : fn_(std::move(fn)), completion_(std::move(completion)) {}
  void run(Session* session) override { completion_.complete(fn_(session)); }

 private:
  Fn fn_;
  PendingCompletion<R> completion_;
};

class ConnectionCore : public std::enable_shared_from_this<ConnectionCore> {
 public:
  // Creates the core and starts its connection thread.
  static std::shared_ptr<ConnectionCore> start();

  ConnectionCore() : event_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (event_fd_ < 0) throw std::system_error(errno, std::system_category(), "eventfd");
  }
  ~ConnectionCore() { ::close(event_fd_); }
  ConnectionCore(const ConnectionCore&) = delete;
  ConnectionCore& operator=(const ConnectionCore&) = delete;

  // Queues `task` for the connection thread and wakes it; runs it at once with no session
  // when the thread has stopped.
  void post(std::unique_ptr<Task> task) {
    {
      std::unique_lock lock(mutex_);
      if (!accepting_) {
        lock.unlock();
        task->run(nullptr);
        return;
      }
      tasks_.push_back(std::move(task));
    }
    ::eventfd_write(event_fd_, 1);
  }

  template <class Fn>
  void post_fire_and_forget(Fn fn) {
    post(std::make_unique<FireAndForget<Fn>>(std::move(fn)));
  }

  // Runs `fn(Session*)` on the connection thread and yields its result.
  template <class R, class Fn>
  asio::awaitable<R> call(Fn fn) {
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
        [this, &fn](auto handler) {
          post(std::make_unique<Call<R, Fn>>(std::move(fn),
                                             PendingCompletion<R>(std::move(handler))));
        },
        asio::use_awaitable);
  }

  // Connection thread side.
  std::deque<std::unique_ptr<Task>> take_tasks() {
    std::lock_guard lock(mutex_);
    return std::exchange(tasks_, {});
  }
  std::deque<std::unique_ptr<Task>> stop_accepting() {
    std::lock_guard lock(mutex_);
    accepting_ = false;
    return std::exchange(tasks_, {});
  }
  int event_fd() const { return event_fd_; }
  void clear_event() {
    eventfd_t ignored;
    ::eventfd_read(event_fd_, &ignored);
  }

  static Delivery make_delivery(std::shared_ptr<ConnectionCore> core,
                                std::shared_ptr<ChannelRecord> channel, std::string body,
                                std::uint64_t delivery_tag, bool redelivered, std::string exchange,
                                std::string routing_key) {
    return Delivery(std::move(core), std::move(channel), std::move(body), delivery_tag, redelivered,
                    std::move(exchange), std::move(routing_key));
  }

  std::atomic<std::uint16_t> heartbeat{0};

 private:
  std::mutex mutex_;
  std::deque<std::unique_ptr<Task>> tasks_;
  bool accepting_ = true;
  const int event_fd_;
};

// The connection thread's own state and its operations. Lives on that thread's stack.
class Session {
 public:
  explicit Session(std::shared_ptr<ConnectionCore> core) : core_(std::move(core)) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    if (state_ != nullptr) amqp_destroy_connection(state_);
  }

  void run() {
    while (!stop_requested_) {
      for (auto& task : core_->take_tasks()) task->run(this);
      if (stop_requested_) break;
      const bool more = drain();
      wait_for_work(more);
    }
    finish();
  }

  void request_stop(PendingCompletion<> done) {
    stop_requested_ = true;
    if (done) stop_waiters_.push_back(std::move(done));
  }

  // --- operations -------------------------------------------------------------------------

  Result<Unit, AmqpError> connect(const AmqpUri& uri) {
    state_ = amqp_new_connection();
    if (state_ == nullptr) return Err{AmqpError{"could not create the AMQP connection"}};
    const std::string where = fmt::format("{}:{}", uri.host, uri.port);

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
    errno = 0;
    const int status = amqp_socket_open_noblock(socket, uri.host.c_str(), uri.port, &limit);
    if (status != AMQP_STATUS_OK) {
      const int os_errno =
          (status == AMQP_STATUS_SOCKET_ERROR || status == AMQP_STATUS_TCP_ERROR) ? errno : 0;
      return fail_connect(
          client_failure(fmt::format("could not connect to {}", where), status, os_errno));
    }

    // Ask to be told when the broker cancels a consumer (a deleted queue) and why a login
    // fails, instead of a silent end.
    amqp_table_entry_t capabilities[2]{};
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
    const amqp_rpc_reply_t reply = amqp_login_with_properties(
        state_, uri.vhost.c_str(), uri.channel_max.value_or(0),
        static_cast<int>(uri.frame_max.value_or(AMQP_DEFAULT_FRAME_SIZE)),
        uri.heartbeat_seconds.value_or(kHeartbeatAsBrokerProposes), &properties,
        AMQP_SASL_METHOD_PLAIN, uri.user.c_str(), uri.password.c_str());
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
      return fail_connect(login_failure(reply, where, uri.vhost));
    }

    heartbeat_ = static_cast<std::uint16_t>(amqp_get_heartbeat(state_));
    const int channel_max = amqp_get_channel_max(state_);
    channel_max_ = channel_max <= 0 ? 65535 : static_cast<std::uint16_t>(channel_max);
    core_->heartbeat.store(heartbeat_);
    open_ = true;
    return Unit{};
  }

  bool connection_is_open() {
    drain();
    return connected();
  }

  bool channel_is_open(const ChannelRecord& record) {
    drain();
    return connected() && record.open;
  }

  Result<std::shared_ptr<ChannelRecord>, AmqpError> open_channel() {
    drain();  // a close already on the wire is seen before the request
    if (!connected()) return Err{reason_};
    const auto id = allocate_channel_id();
    if (!id) return Err{AmqpError{"no free channel number on the connection"}};
    auto record = std::make_shared<ChannelRecord>(*id);
    channels_[*id] = record;
    auto opened = rpc(
        record, AmqpMethod::ChannelOpen, [&] { return amqp_channel_open(state_, *id); },
        [](const amqp_channel_open_ok_t&) { return Unit{}; });
    if (!opened) {
      forget(record);
      return Err{opened.error()};
    }
    return record;
  }

  // Closes a channel its owner dropped, cancelling its consumer first.
  void close_channel(const std::shared_ptr<ChannelRecord>& record) {
    if (connected() && record->open) {
      if (!record->consumer_tag.empty()) {
        const std::string tag = std::exchange(record->consumer_tag, {});
        record->deliveries.reset();
        auto cancelled = rpc(
            record, AmqpMethod::BasicCancel,
            [&] { return amqp_basic_cancel(state_, record->id, bytes_of(tag)); },
            [](const amqp_basic_cancel_ok_t&) { return Unit{}; });
        (void)cancelled;  // a refusal closed the channel already
      }
      if (connected() && record->open) {
        const amqp_rpc_reply_t reply = amqp_channel_close(state_, record->id, AMQP_REPLY_SUCCESS);
        if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
          on_failed_reply(record->id, reply, AmqpMethod::ChannelClose);
        } else {
          amqp_maybe_release_buffers_on_channel(state_, record->id);
        }
      }
    }
    mark_channel_closed(record, AmqpError{"channel closed by the client"});
  }

  Result<Unit, AmqpError> exchange_declare(const std::shared_ptr<ChannelRecord>& record,
                                           const std::string& name, const ExchangeOptions& o) {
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

  Result<Unit, AmqpError> exchange_delete(const std::shared_ptr<ChannelRecord>& record,
                                          const std::string& name, bool if_unused) {
    return rpc(
        record, AmqpMethod::ExchangeDelete,
        [&] { return amqp_exchange_delete(state_, record->id, bytes_of(name), if_unused); },
        [](const amqp_exchange_delete_ok_t&) { return Unit{}; });
  }

  Result<QueueDeclareOk, AmqpError> queue_declare(const std::shared_ptr<ChannelRecord>& record,
                                                  const std::string& name, const QueueOptions& o) {
    TableView arguments(o.arguments);
    return rpc(
        record, AmqpMethod::QueueDeclare,
        [&] {
          return amqp_queue_declare(state_, record->id, bytes_of(name), o.passive, o.durable,
                                    o.exclusive, o.auto_delete, arguments.table());
        },
        [](const amqp_queue_declare_ok_t& ok) {
          return QueueDeclareOk{string_of(ok.queue), ok.message_count, ok.consumer_count};
        });
  }

  Result<Unit, AmqpError> queue_bind(const std::shared_ptr<ChannelRecord>& record,
                                     const std::string& queue, const std::string& exchange,
                                     const std::string& routing_key, const FieldTable& fields) {
    TableView arguments(fields);
    return rpc(
        record, AmqpMethod::QueueBind,
        [&] {
          return amqp_queue_bind(state_, record->id, bytes_of(queue), bytes_of(exchange),
                                 bytes_of(routing_key), arguments.table());
        },
        [](const amqp_queue_bind_ok_t&) { return Unit{}; });
  }

  Result<std::uint32_t, AmqpError> queue_delete(const std::shared_ptr<ChannelRecord>& record,
                                                const std::string& queue, bool if_unused,
                                                bool if_empty) {
    return rpc(
        record, AmqpMethod::QueueDelete,
        [&] { return amqp_queue_delete(state_, record->id, bytes_of(queue), if_unused, if_empty); },
        [](const amqp_queue_delete_ok_t& ok) { return ok.message_count; });
  }

  Result<Unit, AmqpError> basic_qos(const std::shared_ptr<ChannelRecord>& record,
                                    std::uint16_t prefetch_count, bool global) {
    return rpc(
        record, AmqpMethod::BasicQos,
        [&] { return amqp_basic_qos(state_, record->id, 0, prefetch_count, global); },
        [](const amqp_basic_qos_ok_t&) { return Unit{}; });
  }

  Result<std::string, AmqpError> basic_consume(const std::shared_ptr<ChannelRecord>& record,
                                               const std::string& queue, const ConsumeOptions& o,
                                               std::shared_ptr<DeliveryStream::Queue> deliveries) {
    TableView arguments(o.arguments);
    auto tag = rpc(
        record, AmqpMethod::BasicConsume,
        [&] {
          return amqp_basic_consume(state_, record->id, bytes_of(queue), bytes_of(o.consumer_tag),
                                    o.no_local, o.no_ack, o.exclusive, arguments.table());
        },
        [](const amqp_basic_consume_ok_t& ok) { return string_of(ok.consumer_tag); });
    if (tag) {
      record->consumer_tag = *tag;
      record->deliveries = std::move(deliveries);
    }
    return tag;
  }

  Result<Unit, AmqpError> basic_publish(const std::shared_ptr<ChannelRecord>& record,
                                        const std::string& exchange, const std::string& routing_key,
                                        const std::string& body, const PublishOptions& o) {
    if (auto error = check_usable(*record)) return Err{*error};
    amqp_basic_properties_t properties{};
    if (o.content_type) {
      properties._flags |= AMQP_BASIC_CONTENT_TYPE_FLAG;
      properties.content_type = bytes_of(*o.content_type);
    }
    if (o.persistent) {
      properties._flags |= AMQP_BASIC_DELIVERY_MODE_FLAG;
      properties.delivery_mode = AMQP_DELIVERY_PERSISTENT;
    }
    const int status =
        amqp_basic_publish(state_, record->id, bytes_of(exchange), bytes_of(routing_key),
                           o.mandatory, 0, &properties, bytes_of(body));
    return sent(status, "basic.publish");
  }

  Result<Unit, AmqpError> settle(const std::shared_ptr<ChannelRecord>& record,
                                 std::uint64_t delivery_tag, bool ack, bool requeue) {
    if (auto error = check_usable(*record)) return Err{*error};
    const int status = ack ? amqp_basic_ack(state_, record->id, delivery_tag, 0)
                           : amqp_basic_nack(state_, record->id, delivery_tag, 0, requeue);
    return sent(status, ack ? "basic.ack" : "basic.nack");
  }

 private:
  bool connected() const { return open_ && state_ != nullptr; }

  std::optional<AmqpError> check_usable(const ChannelRecord& record) const {
    if (!connected()) return reason_;
    if (!record.open) {
      return AmqpError{
          fmt::format("channel {} is already closed ({})", record.id, record.closed_reason.text)};
    }
    return std::nullopt;
  }

  // Calls a synchronous AMQP method: `call` returns the reply method or null, `convert` copies
  // what is needed out of the library's memory before it is released.
  template <class Call, class Convert>
  auto rpc(const std::shared_ptr<ChannelRecord>& record, AmqpMethod method, Call call,
           Convert convert) -> Result<decltype(convert(*call())), AmqpError> {
    if (auto error = check_usable(*record)) return Err{*error};
    const auto* ok = call();
    if (ok == nullptr) {
      return Err{on_failed_reply(record->id, amqp_get_rpc_reply(state_), method)};
    }
    auto value = convert(*ok);
    amqp_maybe_release_buffers_on_channel(state_, record->id);
    return value;
  }

  // The outcome of a method sent without a reply (publish, ack, nack).
  Result<Unit, AmqpError> sent(int status, std::string_view what) {
    if (status == AMQP_STATUS_OK) return Unit{};
    if (is_connection_fatal(status)) {
      lose(client_failure("connection lost", status));
      return Err{reason_};
    }
    return Err{client_failure(fmt::format("{} not sent", what), status)};
  }

  // Turns a failed synchronous call into its error and records what it did to the channel or
  // the connection.
  AmqpError on_failed_reply(std::uint16_t channel_id, const amqp_rpc_reply_t& reply,
                            AmqpMethod method) {
    switch (reply.reply_type) {
      case AMQP_RESPONSE_SERVER_EXCEPTION:
        if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
          const auto* m = static_cast<const amqp_channel_close_t*>(reply.reply.decoded);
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

  AmqpError login_failure(const amqp_rpc_reply_t& reply, const std::string& where,
                          const std::string& vhost) {
    const std::string what = fmt::format("login to {} (vhost '{}') failed", where, vhost);
    if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
        reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
      const auto* m = static_cast<const amqp_connection_close_t*>(reply.reply.decoded);
      return AmqpError{
          fmt::format("{}: {}", what, describe_reply(m->reply_code, string_of(m->reply_text))),
          BrokerRefusal{m->reply_code, AmqpMethod::Login}};
    }
    if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
      return client_failure(what, reply.library_error);
    }
    return AmqpError{what};
  }

  Result<Unit, AmqpError> fail_connect(AmqpError error) {
    amqp_destroy_connection(state_);
    state_ = nullptr;
    reason_ = error;
    return Err{std::move(error)};
  }

  std::optional<std::uint16_t> allocate_channel_id() {
    // Numbers go round rather than lowest-first, so a number is not reused while frames for
    // its previous channel may still wait in the library's queue.
    for (std::uint32_t tries = 0; tries < channel_max_; ++tries) {
      next_channel_id_ = static_cast<std::uint16_t>(next_channel_id_ % channel_max_ + 1);
      if (!channels_.contains(next_channel_id_)) return next_channel_id_;
    }
    return std::nullopt;
  }

  void forget(const std::shared_ptr<ChannelRecord>& record) {
    auto it = channels_.find(record->id);
    if (it != channels_.end() && it->second == record) channels_.erase(it);
  }

  void mark_channel_closed(std::shared_ptr<ChannelRecord> record, const AmqpError& reason) {
    if (record->open) {
      record->open = false;
      record->closed_reason = reason;
    }
    record->consumer_tag.clear();
    if (auto deliveries = std::exchange(record->deliveries, nullptr)) {
      deliveries->push_or_drop(reason);
      deliveries->close();
    }
    forget(record);
  }

  // The connection can no longer be used: every channel closes with `reason`.
  void lose(const AmqpError& reason) {
    if (!open_) return;
    open_ = false;
    reason_ = reason;
    for (auto& [id, record] : std::exchange(channels_, {})) mark_channel_closed(record, reason);
    if (state_ != nullptr) {
      amqp_destroy_connection(state_);
      state_ = nullptr;
    }
  }

  void on_broker_channel_close(std::uint16_t channel_id, std::uint16_t code,
                               const std::string& text, AmqpMethod method) {
    amqp_channel_close_ok_t ok{};
    const int status = amqp_send_method(state_, channel_id, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
    auto it = channels_.find(channel_id);
    if (it != channels_.end()) mark_channel_closed(it->second, channel_refusal(code, text, method));
    if (status != AMQP_STATUS_OK && is_connection_fatal(status)) {
      lose(client_failure("connection lost", status));
    } else if (state_ != nullptr) {
      amqp_maybe_release_buffers_on_channel(state_, channel_id);
    }
  }

  void on_broker_connection_close(std::uint16_t code, const std::string& text, AmqpMethod method) {
    amqp_connection_close_ok_t ok{};
    amqp_send_method(state_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
    lose(connection_refusal(code, text, method));
  }

  void on_broker_cancel(std::uint16_t channel_id, const std::string& tag, bool nowait) {
    if (!nowait) {
      amqp_basic_cancel_ok_t ok{};
      ok.consumer_tag = bytes_of(tag);
      amqp_send_method(state_, channel_id, AMQP_BASIC_CANCEL_OK_METHOD, &ok);
    }
    auto it = channels_.find(channel_id);
    if (it == channels_.end() || it->second->consumer_tag != tag) return;
    it->second->consumer_tag.clear();
    if (auto deliveries = std::exchange(it->second->deliveries, nullptr)) deliveries->close();
  }

  void on_deliver(std::uint16_t channel_id, const amqp_basic_deliver_t& deliver) {
    const std::string tag = string_of(deliver.consumer_tag);
    const std::uint64_t delivery_tag = deliver.delivery_tag;
    const bool redelivered = deliver.redelivered != 0;
    std::string exchange = string_of(deliver.exchange);
    std::string routing_key = string_of(deliver.routing_key);
    amqp_maybe_release_buffers_on_channel(state_, channel_id);

    amqp_message_t message{};
    const amqp_rpc_reply_t reply = amqp_read_message(state_, channel_id, &message, 0);
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
      on_failed_reply(channel_id, reply, AmqpMethod::None);
      return;
    }
    std::string body = string_of(message.body);
    amqp_destroy_message(&message);
    amqp_maybe_release_buffers_on_channel(state_, channel_id);

    // A delivery for a consumer already gone goes back to the queue when its channel closes.
    auto it = channels_.find(channel_id);
    if (it == channels_.end() || !it->second->deliveries || it->second->consumer_tag != tag) return;
    it->second->deliveries->push_or_drop(
        ConnectionCore::make_delivery(core_, it->second, std::move(body), delivery_tag, redelivered,
                                      std::move(exchange), std::move(routing_key)));
  }

  void handle_frame(const amqp_frame_t& frame) {
    if (frame.frame_type == AMQP_FRAME_METHOD) {
      void* decoded = frame.payload.method.decoded;
      switch (frame.payload.method.id) {
        case AMQP_BASIC_DELIVER_METHOD:
          on_deliver(frame.channel, *static_cast<amqp_basic_deliver_t*>(decoded));
          return;
        case AMQP_CHANNEL_CLOSE_METHOD: {
          const auto* m = static_cast<amqp_channel_close_t*>(decoded);
          on_broker_channel_close(frame.channel, m->reply_code, string_of(m->reply_text),
                                  AmqpMethod::None);
          return;
        }
        case AMQP_CONNECTION_CLOSE_METHOD: {
          const auto* m = static_cast<amqp_connection_close_t*>(decoded);
          on_broker_connection_close(m->reply_code, string_of(m->reply_text), AmqpMethod::None);
          return;
        }
        case AMQP_BASIC_CANCEL_METHOD: {
          const auto* m = static_cast<amqp_basic_cancel_t*>(decoded);
          on_broker_cancel(frame.channel, string_of(m->consumer_tag), m->nowait != 0);
          break;
        }
        default:
          break;  // flow control, returns, blocked notices: nothing to do here
      }
    }
    if (state_ != nullptr) amqp_maybe_release_buffers_on_channel(state_, frame.channel);
  }

  // Reads and handles the frames that are already there, without waiting; the library also
  // sends our heartbeat when due and notices a missed one here. Returns true when it stopped
  // at its budget with more possibly waiting.
  bool drain() {
    for (int i = 0; i < kFramesPerTurn; ++i) {
      if (!connected()) return false;
      amqp_frame_t frame{};
      timeval zero{0, 0};
      const int status = amqp_simple_wait_frame_noblock(state_, &frame, &zero);
      if (status == AMQP_STATUS_TIMEOUT) return false;
      if (status != AMQP_STATUS_OK) {
        lose(client_failure("connection lost", status));
        return false;
      }
      handle_frame(frame);
    }
    return true;
  }

  // Sleeps until a task is posted, the socket has data, or a heartbeat is due.
  void wait_for_work(bool more) {
    pollfd fds[2]{};
    fds[0] = pollfd{core_->event_fd(), POLLIN, 0};
    nfds_t count = 1;
    if (connected()) {
      const int socket_fd = amqp_get_sockfd(state_);
      if (socket_fd >= 0) fds[count++] = pollfd{socket_fd, POLLIN, 0};
    }
    const int timeout = more ? 0 : (connected() ? poll_timeout_ms(heartbeat_) : -1);
    const int ready = ::poll(fds, count, timeout);
    if (ready > 0 && (fds[0].revents & POLLIN) != 0) core_->clear_event();
  }

  void finish() {
    if (connected()) {
      // Say goodbye, but do not wait long for a broker that may be gone.
      timeval limit{2, 0};
      amqp_set_rpc_timeout(state_, &limit);
      amqp_connection_close(state_, AMQP_REPLY_SUCCESS);
    }
    lose(AmqpError{"connection closed by the client"});
    open_ = false;
    reason_ = AmqpError{"connection closed by the client"};
    for (auto& task : core_->stop_accepting()) task->run(nullptr);
    for (auto& done : stop_waiters_) done.complete();
  }

  std::shared_ptr<ConnectionCore> core_;
  amqp_connection_state_t state_ = nullptr;
  bool open_ = false;
  AmqpError reason_{"connection is not open"};
  std::uint16_t heartbeat_ = 0;
  std::uint16_t channel_max_ = 65535;
  std::uint16_t next_channel_id_ = 0;
  std::map<std::uint16_t, std::shared_ptr<ChannelRecord>> channels_;
  bool stop_requested_ = false;
  std::vector<PendingCompletion<>> stop_waiters_;
};

// Asks the connection thread to close the connection and end.
void post_stop(const std::shared_ptr<ConnectionCore>& core, PendingCompletion<> done = {}) {
  core->post_fire_and_forget([done = std::move(done)](Session* session) mutable {
    if (session != nullptr) {
      session->request_stop(std::move(done));
    } else {
      done.complete();
    }
  });
}

// The connection threads still running. Connection threads are detached (dropping a
// connection never waits for its thread), so when the program exits this asks those still
// running to close their connection and waits for them until the process's exit deadline,
// before the process tears down the libraries they use (OpenSSL among them).
class LiveConnections {
 public:
  // Never destroyed: a thread that ends late must still find it.
  static LiveConnections& instance() {
    static LiveConnections* live = [] {
      auto* created = new LiveConnections;
      std::atexit([] { instance().close_all(); });
      return created;
    }();
    return *live;
  }

  void started(const std::shared_ptr<ConnectionCore>& core) {
    std::lock_guard lock(mutex_);
    std::erase_if(cores_, [](const auto& weak) { return weak.expired(); });
    cores_.push_back(core);
    ++running_;
  }

  void finished() {
    std::lock_guard lock(mutex_);
    --running_;
    ended_.notify_all();
  }

  void close_all() {
    std::unique_lock lock(mutex_);
    auto cores = cores_;
    lock.unlock();
    for (const auto& weak : cores) {
      if (auto core = weak.lock()) post_stop(core);
    }
    lock.lock();
    ended_.wait_until(lock, exit_deadline(), [this] { return running_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  std::vector<std::weak_ptr<ConnectionCore>> cores_;
  int running_ = 0;
};

std::shared_ptr<ConnectionCore> ConnectionCore::start() {
  auto core = std::make_shared<ConnectionCore>();
  LiveConnections& live = LiveConnections::instance();
  live.started(core);
  try {
    std::thread([core, &live] {
      pthread_setname_np(pthread_self(), "amqp-connection");
      {
        Session session(core);
        session.run();
      }
      live.finished();
    }).detach();
  } catch (...) {
    live.finished();
    throw;
  }
  return core;
}

}  // namespace detail

// --- Connection ---------------------------------------------------------------------------

Connection::Connection(std::shared_ptr<detail::ConnectionCore> core) : core_(std::move(core)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (core_) detail::post_stop(core_);
    core_ = std::move(other.core_);
  }
  return *this;
}
Connection::~Connection() {
  if (core_) detail::post_stop(core_);
}

asio::awaitable<Result<Connection, AmqpError>> Connection::open(std::string uri_text) {
  auto uri = parse_amqp_uri(uri_text);
  if (!uri) co_return Err{AmqpError{uri.error()}};
  std::shared_ptr<detail::ConnectionCore> core;
  try {
    core = detail::ConnectionCore::start();
  } catch (const std::exception& e) {  // no file descriptor or thread left
    co_return Err{AmqpError{fmt::format("could not start the connection thread: {}", e.what())}};
  }
  Connection connection(std::move(core));
  auto connect = [uri = std::move(*uri)](detail::Session* session) -> Result<Unit, AmqpError> {
    if (session == nullptr) return Err{stopped_error()};
    return session->connect(uri);
  };
  auto connected = co_await connection.core_->call<Result<Unit, AmqpError>>(std::move(connect));
  if (!connected) co_return Err{std::move(connected).error()};
  co_return std::move(connection);
}

asio::awaitable<bool> Connection::is_open() const {
  if (!core_) co_return false;
  auto check = [](detail::Session* session) {
    return session != nullptr && session->connection_is_open();
  };
  co_return co_await core_->call<bool>(std::move(check));
}

asio::awaitable<Result<Channel, AmqpError>> Connection::open_channel() const {
  if (!core_) co_return Err{stopped_error()};
  using Opened = Result<std::shared_ptr<detail::ChannelRecord>, AmqpError>;
  auto open = [](detail::Session* session) -> Opened {
    if (session == nullptr) return Err{stopped_error()};
    return session->open_channel();
  };
  auto opened = co_await core_->call<Opened>(std::move(open));
  if (!opened) co_return Err{std::move(opened).error()};
  co_return Channel(core_, std::move(*opened));
}

std::uint16_t Connection::heartbeat_seconds() const {
  return core_ ? core_->heartbeat.load() : 0;
}

asio::awaitable<void> Connection::close() {
  auto core = std::move(core_);
  if (!core) co_return;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&core](auto handler) {
        detail::post_stop(core, quorvel_common::detail::PendingCompletion<>(std::move(handler)));
      },
      asio::use_awaitable);
}

// --- Channel ------------------------------------------------------------------------------

Channel::Channel(std::shared_ptr<detail::ConnectionCore> core,
                 std::shared_ptr<detail::ChannelRecord> record)
    : core_(std::move(core)), record_(std::move(record)), id_(record_->id) {}

Channel::Channel(Channel&& other) noexcept
    : core_(std::move(other.core_)), record_(std::move(other.record_)), id_(other.id_) {}

Channel& Channel::operator=(Channel&& other) noexcept {
  if (this != &other) {
    Channel dropped(std::move(*this));
    core_ = std::move(other.core_);
    record_ = std::move(other.record_);
    id_ = other.id_;
  }
  return *this;
}

Channel::~Channel() {
  if (!core_ || !record_) return;
  core_->post_fire_and_forget([record = std::move(record_)](detail::Session* session) {
    if (session != nullptr) session->close_channel(record);
  });
}

template <class T, class Op>
asio::awaitable<Result<T, AmqpError>> Channel::run(Op op) const {
  if (!core_ || !record_) co_return Err{AmqpError{"channel handle is empty"}};
  auto call = [record = record_,
               op = std::move(op)](detail::Session* session) -> Result<T, AmqpError> {
    if (session == nullptr) return Err{stopped_error()};
    return op(*session, record);
  };
  co_return co_await core_->call<Result<T, AmqpError>>(std::move(call));
}

asio::awaitable<bool> Channel::is_open() const {
  if (!core_ || !record_) co_return false;
  auto check = [record = record_](detail::Session* session) {
    return session != nullptr && session->channel_is_open(*record);
  };
  co_return co_await core_->call<bool>(std::move(check));
}

asio::awaitable<Result<Unit, AmqpError>> Channel::exchange_declare(std::string exchange,
                                                                   ExchangeOptions options) {
  auto op = [exchange = std::move(exchange), options = std::move(options)](detail::Session& s,
                                                                           const auto& record) {
    return s.exchange_declare(record, exchange, options);
  };
  co_return co_await run<Unit>(std::move(op));
}

asio::awaitable<Result<Unit, AmqpError>> Channel::exchange_delete(std::string exchange,
                                                                  bool if_unused) {
  auto op = [exchange = std::move(exchange), if_unused](detail::Session& s, const auto& record) {
    return s.exchange_delete(record, exchange, if_unused);
  };
  co_return co_await run<Unit>(std::move(op));
}

asio::awaitable<Result<QueueDeclareOk, AmqpError>> Channel::queue_declare(std::string queue,
                                                                          QueueOptions options) {
  auto op = [queue = std::move(queue), options = std::move(options)](detail::Session& s,
                                                                     const auto& record) {
    return s.queue_declare(record, queue, options);
  };
  co_return co_await run<QueueDeclareOk>(std::move(op));
}

asio::awaitable<Result<Unit, AmqpError>> Channel::queue_bind(std::string queue,
                                                             std::string exchange,
                                                             std::string routing_key,
                                                             FieldTable arguments) {
  auto op = [queue = std::move(queue), exchange = std::move(exchange),
             routing_key = std::move(routing_key),
             arguments = std::move(arguments)](detail::Session& s, const auto& record) {
    return s.queue_bind(record, queue, exchange, routing_key, arguments);
  };
  co_return co_await run<Unit>(std::move(op));
}

asio::awaitable<Result<std::uint32_t, AmqpError>> Channel::queue_delete(std::string queue,
                                                                        bool if_unused,
                                                                        bool if_empty) {
  auto op = [queue = std::move(queue), if_unused, if_empty](detail::Session& s,
                                                            const auto& record) {
    return s.queue_delete(record, queue, if_unused, if_empty);
  };
  co_return co_await run<std::uint32_t>(std::move(op));
}

asio::awaitable<Result<Unit, AmqpError>> Channel::basic_qos(std::uint16_t prefetch_count,
                                                            bool global) {
  auto op = [prefetch_count, global](detail::Session& s, const auto& record) {
    return s.basic_qos(record, prefetch_count, global);
  };
  co_return co_await run<Unit>(std::move(op));
}

asio::awaitable<Result<Unit, AmqpError>> Channel::basic_publish(std::string exchange,
                                                                std::string routing_key,
                                                                std::string body,
                                                                PublishOptions options) {
  auto op = [exchange = std::move(exchange), routing_key = std::move(routing_key),
             body = std::move(body),
             options = std::move(options)](detail::Session& s, const auto& record) {
    return s.basic_publish(record, exchange, routing_key, body, options);
  };
  co_return co_await run<Unit>(std::move(op));
}

asio::awaitable<Result<DeliveryStream, AmqpError>> Channel::basic_consume(Channel channel,
                                                                          std::string queue,
                                                                          ConsumeOptions options) {
  auto deliveries = std::make_shared<DeliveryStream::Queue>();
  auto op = [queue = std::move(queue), options = std::move(options), deliveries](
                detail::Session& s, const auto& record) {
    return s.basic_consume(record, queue, options, deliveries);
  };
  auto tag = co_await channel.run<std::string>(std::move(op));
  if (!tag) co_return Err{std::move(tag).error()};
  co_return DeliveryStream(std::make_unique<Channel>(std::move(channel)), std::move(*tag),
                           std::move(deliveries));
}

// --- DeliveryStream -----------------------------------------------------------------------

DeliveryStream::DeliveryStream(std::unique_ptr<Channel> channel, std::string consumer_tag,
                               std::shared_ptr<Queue> queue)
    : channel_(std::move(channel)),
      consumer_tag_(std::move(consumer_tag)),
      queue_(std::move(queue)) {}

DeliveryStream::DeliveryStream(DeliveryStream&&) noexcept = default;

DeliveryStream& DeliveryStream::operator=(DeliveryStream&& other) noexcept {
  if (this != &other) {
    stop();
    channel_ = std::move(other.channel_);
    consumer_tag_ = std::move(other.consumer_tag_);
    queue_ = std::move(other.queue_);
  }
  return *this;
}

DeliveryStream::~DeliveryStream() {
  stop();
}

void DeliveryStream::stop() {
  if (queue_) queue_->close_receiver();
  channel_.reset();  // cancels the consumer and closes the channel
}

std::optional<StreamItem> DeliveryStream::try_next() {
  if (!queue_) return StreamItem{StreamEnd{}};
  if (auto item = queue_->try_pop()) {
    return std::visit([](auto&& value) { return StreamItem{std::move(value)}; }, std::move(*item));
  }
  if (queue_->closed()) return StreamItem{StreamEnd{}};
  return std::nullopt;
}

asio::awaitable<StreamItem> DeliveryStream::next() {
  for (;;) {
    if (auto item = try_next()) co_return std::move(*item);
    co_await async_wait_ready(asio::use_awaitable);
  }
}

// --- Delivery -----------------------------------------------------------------------------

Delivery::Delivery(std::shared_ptr<detail::ConnectionCore> core,
                   std::shared_ptr<detail::ChannelRecord> channel, std::string body,
                   std::uint64_t delivery_tag, bool redelivered, std::string exchange,
                   std::string routing_key)
    : core_(std::move(core)),
      channel_(std::move(channel)),
      body_(std::move(body)),
      delivery_tag_(delivery_tag),
      redelivered_(redelivered),
      exchange_(std::move(exchange)),
      routing_key_(std::move(routing_key)) {}

Delivery::Delivery(Delivery&&) noexcept = default;
Delivery& Delivery::operator=(Delivery&&) noexcept = default;
Delivery::~Delivery() = default;

asio::awaitable<Result<Unit, AmqpError>> Delivery::ack() {
  return settle(true, false);
}
asio::awaitable<Result<Unit, AmqpError>> Delivery::nack(bool requeue) {
  return settle(false, requeue);
}

asio::awaitable<Result<Unit, AmqpError>> Delivery::settle(bool ack, bool requeue) {
  if (!core_ || !channel_) co_return Err{AmqpError{"delivery handle is empty"}};
  if (settled_) {
    co_return Err{
        AmqpError{fmt::format("delivery {} was already acknowledged or rejected", delivery_tag_)}};
  }
  settled_ = true;
  auto op = [channel = channel_, tag = delivery_tag_, ack,
             requeue](detail::Session* session) -> Result<Unit, AmqpError> {
    if (session == nullptr) return Err{stopped_error()};
    return session->settle(channel, tag, ack, requeue);
  };
  co_return co_await core_->call<Result<Unit, AmqpError>>(std::move(op));
}

}  // namespace quorvel_common::rabbitmq
