/*
 * Turns awaited calls on the connection, channel and delivery handles into lambdas that run with
 * the session on the connection thread and whose results resume the caller. Most channel
 * operations go through forward, which builds on ConnectionCore::call; publish_confirmed uses
 * call_parked directly because its answer can come later. Destructors cannot await, so they post
 * or stop and leave. Acknowledgements nobody waits for are collected under a mutex and sent in
 * batches. A null session stands for a stopped connection.
 */
#include "rabbitmq/amqp_connection.hpp"

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <type_traits>

#include "async/pending_completion.hpp"
#include "rabbitmq/amqp_session.hpp"
#include "rabbitmq/amqp_uri.hpp"
#include "rabbitmq/connection_thread.hpp"

// Lambdas handed to a coroutine are named first and moved in (see "g++ 12 and coroutines" in the
// README).

namespace quorvel_common::rabbitmq {

namespace asio = boost::asio;
using quorvel_common::detail::PendingCompletion;

namespace {

AmqpError stopped_error() {
  return AmqpError{"connection is closed"};
}

}  // namespace

namespace detail {

// What the handles of one connection share: its thread (and so its session).
class ConnectionCore {
 public:
  // Creates the core and starts its connection thread; throws std::system_error when no thread
  // can be started.
  static std::shared_ptr<ConnectionCore> start() {
    auto core = std::make_shared<ConnectionCore>();
    // The thread is handed the core's own pointer, so the core has to exist first; thread_ is an
    // optional for that reason and is filled here.
    core->thread_.emplace(core);
    return core;
  }

  // Runs `fn(Session*, PendingCompletion<R>)` on the connection thread; yields what `fn` (or
  // the session, later) completes it with.
  template <class R, class Fn>
  asio::awaitable<R> call_parked(Fn fn) {
    // Suspends the coroutine and wraps its handler in done, which travels with fn to the
    // connection thread. Capturing fn by reference works because it lies in this coroutine's
    // frame. The posted lambda is mutable since it gives done away, so it can run only once.
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
        [this, &fn](auto handler) {
          thread_->post([fn = std::move(fn), done = PendingCompletion<R>(std::move(handler))](
                            Session* session) mutable { fn(session, std::move(done)); });
        },
        asio::use_awaitable);
  }

  // Runs `fn(Session*)` on the connection thread and yields its result.
  template <class R, class Fn>
  asio::awaitable<R> call(Fn fn) {
    // Completes done with fn's return value in the same turn, so nothing stays parked. The lambda
    // is not mutable, so fn must be callable as const: an operation can read its captures but not
    // move out of them.
    auto complete = [fn = std::move(fn)](Session* session, PendingCompletion<R> done) {
      done.complete(fn(session));
    };
    co_return co_await call_parked<R>(std::move(complete));
  }

  template <class Fn>
  void post(Fn fn) {
    thread_->post(std::move(fn));
  }

  void stop(PendingCompletion<> done = {}) { thread_->stop(std::move(done)); }

  asio::any_io_executor executor() const { return thread_->executor(); }

  // Has the connection thread send basic.ack for `tag` on `record`, without waiting for it: at
  // once when called on that thread (by a receiver running on its executor). Otherwise the
  // acknowledgements handed over while a sending turn is pending join that turn, so a run of
  // them costs the thread one wake-up. They go out in the order handed over. A failure is added
  // to `failures`.
  static void ack_without_waiting(const std::shared_ptr<ConnectionCore>& core,
                                  std::shared_ptr<ChannelRecord> record, std::uint64_t tag,
                                  std::shared_ptr<AckFailures> failures) {
    bool turn_pending = false;
    {
      std::lock_guard lock(core->acks_mutex_);
      // The test must come before the push: a non-empty list means an earlier call has already
      // asked for a turn that will take this entry too. With acks 1, 2 and 3 handed over before
      // the thread gets to them, only 1 finds the list empty and dispatches; the turn then takes
      // all three and leaves the list empty, so ack 4 dispatches again.
      turn_pending = !core->acks_.empty();
      core->acks_.push_back({std::move(record), tag, std::move(failures)});
    }
    if (turn_pending) return;
    // Called after the lock is released: on the connection thread dispatch may run send_acks at
    // once, which locks the same non-recursive mutex. The captured core stays alive until the turn
    // has run.
    core->thread_->dispatch([core](Session* session) { core->send_acks(session); });
  }

  std::atomic<std::uint16_t> heartbeat{0};

 private:
  struct PendingAck {
    std::shared_ptr<ChannelRecord> record;
    std::uint64_t tag;
    std::shared_ptr<AckFailures> failures;
  };

  void send_acks(Session* session) {
    std::vector<PendingAck> acks;
    {
      std::lock_guard lock(acks_mutex_);
      // Emptying the list makes the next hand-over start a new turn. Sending happens outside the
      // lock, so other threads can add acks while the session writes.
      acks.swap(acks_);
    }
    for (PendingAck& ack : acks) {
      // The two flags are ack and requeue, as in Delivery::settle. Each entry gets its own result,
      // so one failed ack does not keep the later ones from being tried.
      auto acked = session != nullptr ? session->settle(ack.record, ack.tag, true, false)
                                      : Result<Unit, AmqpError>{Err{stopped_error()}};
      if (!acked && ack.failures) ack.failures->add(std::move(acked).error());
    }
  }

  // Filled by start() and dereferenced without a check everywhere else, so a core must come from
  // start().
  std::optional<ConnectionThread> thread_;
  std::mutex acks_mutex_;
  std::vector<PendingAck> acks_;  // handed over, not yet sent
};

}  // namespace detail

namespace {

// Runs the session's operation `Method` for one channel on its connection thread: the one way
// every channel and delivery operation reaches the session. The arguments are copied into the
// operation, which may outlive the caller's frame.
template <auto Method, class... Args>
auto forward(std::shared_ptr<detail::ConnectionCore> core,
             std::shared_ptr<detail::ChannelRecord> record, Args... args)
    -> asio::awaitable<
        std::invoke_result_t<decltype(Method), detail::Session&,
                             const std::shared_ptr<detail::ChannelRecord>&, const Args&...>> {
  using R = std::invoke_result_t<decltype(Method), detail::Session&,
                                 const std::shared_ptr<detail::ChannelRecord>&, const Args&...>;
  // A moved-from channel or delivery ends here, before anything is posted. R must be a Result over
  // AmqpError, since the errors here and below are built from Err.
  if (!core || !record) co_return R{Err{AmqpError{"channel handle is empty"}}};
  auto op = [record = std::move(record), ... args = std::move(args)](detail::Session* session) {
    if (session == nullptr) return R{Err{stopped_error()}};
    return (session->*Method)(record, args...);
  };
  co_return co_await core->call<R>(std::move(op));
}

}  // namespace

// --- Connection ---------------------------------------------------------------------------

Connection::Connection(std::shared_ptr<detail::ConnectionCore> core) : core_(std::move(core)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&& other) noexcept {
  // The replaced connection is stopped as if its handle had been dropped, without waiting. The
  // self-check keeps an assignment to itself from stopping its own connection.
  if (this != &other) {
    if (core_) core_->stop();
    core_ = std::move(other.core_);
  }
  return *this;
}
Connection::~Connection() {
  if (core_) core_->stop();
}

asio::awaitable<Result<Connection, AmqpError>> Connection::open(std::string uri_text) {
  auto uri = parse_amqp_uri(uri_text);
  if (!uri) co_return Err{AmqpError{uri.error()}};
  std::shared_ptr<detail::ConnectionCore> core;
  try {
    core = detail::ConnectionCore::start();
  } catch (const std::exception& e) {  // no thread left
    co_return Err{AmqpError{fmt::format("could not start the connection thread: {}", e.what())}};
  }
  // From here on the thread belongs to a handle: an early return, or destruction of this coroutine
  // while it waits, runs ~Connection and stops it.
  Connection connection(std::move(core));
  // The login blocks the connection thread; the awaiting coroutine may be destroyed meanwhile
  // (an attempt given up on shutdown), taking `connection` with it, so the operation keeps the
  // core it writes to.
  auto connect = [uri = std::move(*uri),
                  core = connection.core_](detail::Session* session) -> Result<Unit, AmqpError> {
    if (session == nullptr) return Err{stopped_error()};
    auto connected = session->connect(uri);
    core->heartbeat.store(session->heartbeat_seconds());
    return connected;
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
  // Taking core_ out first makes the handle empty at once: a second close() returns immediately
  // and the destructor does not stop the thread again. The local pointer keeps the core alive
  // during the wait.
  auto core = std::move(core_);
  if (!core) co_return;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&core](auto handler) { core->stop(PendingCompletion<>(std::move(handler))); },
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
    // dropped takes the current channel, and its destructor posts the close when the block ends.
    Channel dropped(std::move(*this));
    core_ = std::move(other.core_);
    record_ = std::move(other.record_);
    id_ = other.id_;
  }
  return *this;
}

Channel::~Channel() {
  if (!core_ || !record_) return;
  // The record moves into the operation because this object may be gone when it runs. Nothing
  // waits for the outcome.
  core_->post([record = std::move(record_)](detail::Session* session) {
    if (session != nullptr) session->close_channel(record);
  });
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
  // A plain function, not a coroutine: forward copies core_ and record_ and takes the arguments at
  // the call, so the awaitable does not refer to this handle. Asio awaitables start lazily, so
  // nothing is posted until it is awaited.
  return forward<&detail::Session::exchange_declare>(core_, record_, std::move(exchange),
                                                     std::move(options));
}

asio::awaitable<Result<Unit, AmqpError>> Channel::exchange_delete(std::string exchange,
                                                                  bool if_unused) {
  return forward<&detail::Session::exchange_delete>(core_, record_, std::move(exchange), if_unused);
}

asio::awaitable<Result<QueueDeclareOk, AmqpError>> Channel::queue_declare(std::string queue,
                                                                          QueueOptions options) {
  return forward<&detail::Session::queue_declare>(core_, record_, std::move(queue),
                                                  std::move(options));
}

asio::awaitable<Result<Unit, AmqpError>> Channel::queue_bind(std::string queue,
                                                             std::string exchange,
                                                             std::string routing_key,
                                                             FieldTable arguments) {
  return forward<&detail::Session::queue_bind>(core_, record_, std::move(queue),
                                               std::move(exchange), std::move(routing_key),
                                               std::move(arguments));
}

asio::awaitable<Result<std::uint32_t, AmqpError>> Channel::queue_delete(std::string queue,
                                                                        bool if_unused,
                                                                        bool if_empty) {
  return forward<&detail::Session::queue_delete>(core_, record_, std::move(queue), if_unused,
                                                 if_empty);
}

asio::awaitable<Result<Unit, AmqpError>> Channel::basic_qos(std::uint16_t prefetch_count,
                                                            bool global) {
  return forward<&detail::Session::basic_qos>(core_, record_, prefetch_count, global);
}

asio::awaitable<Result<Unit, AmqpError>> Channel::basic_publish(std::string exchange,
                                                                std::string routing_key,
                                                                std::string body,
                                                                PublishOptions options) {
  return forward<&detail::Session::basic_publish>(core_, record_, std::move(exchange),
                                                  std::move(routing_key), std::move(body),
                                                  std::move(options));
}

asio::awaitable<Result<Unit, AmqpError>> Channel::confirm_select() {
  return forward<&detail::Session::confirm_select>(core_, record_);
}

asio::awaitable<Result<ConfirmCounts, AmqpError>> Channel::publish_confirmed(
    std::vector<OutgoingMessage> messages, PublishOptions options, std::uint64_t window) {
  using Outcome = Result<ConfirmCounts, AmqpError>;
  if (!core_ || !record_) co_return Err{AmqpError{"channel handle is empty"}};
  // Uses call_parked instead of forward because the session takes done along and may complete it
  // after this lambda has returned, once at most window messages are unanswered. With 10 messages,
  // none outstanding before and a window of 3, the caller resumes when 7 have been answered; a
  // window of 0 waits for all.
  auto publish = [record = record_, messages = std::move(messages), options = std::move(options),
                  window](detail::Session* session, PendingCompletion<Outcome> done) {
    if (session == nullptr) {
      done.complete(Outcome{Err{stopped_error()}});
      return;
    }
    session->publish_confirmed(record, messages, options, window, std::move(done));
  };
  co_return co_await core_->call_parked<Outcome>(std::move(publish));
}

asio::awaitable<Result<DeliveryStream, AmqpError>> Channel::basic_consume(Channel channel,
                                                                          std::string queue,
                                                                          ConsumeOptions options) {
  // Both objects are shared: the session gets them with the consume request and the returned
  // stream keeps them, so deliveries have somewhere to go before this coroutine resumes with the
  // tag.
  auto deliveries = std::make_shared<DeliveryStream::Queue>();
  auto ack_failures = std::make_shared<detail::AckFailures>();
  auto tag = co_await forward<&detail::Session::basic_consume>(channel.core_, channel.record_,
                                                               std::move(queue), std::move(options),
                                                               deliveries, ack_failures);
  // channel is a by-value parameter, so on failure it is destroyed with this coroutine and thereby
  // closed.
  if (!tag) co_return Err{std::move(tag).error()};
  co_return DeliveryStream(std::make_unique<Channel>(std::move(channel)), std::move(*tag),
                           std::move(deliveries), std::move(ack_failures));
}

// --- DeliveryStream -----------------------------------------------------------------------

DeliveryStream::DeliveryStream(std::unique_ptr<Channel> channel, std::string consumer_tag,
                               std::shared_ptr<Queue> queue,
                               std::shared_ptr<detail::AckFailures> ack_failures)
    : channel_(std::move(channel)),
      consumer_tag_(std::move(consumer_tag)),
      queue_(std::move(queue)),
      ack_failures_(std::move(ack_failures)) {}

DeliveryStream::DeliveryStream(DeliveryStream&&) noexcept = default;

DeliveryStream& DeliveryStream::operator=(DeliveryStream&& other) noexcept {
  if (this != &other) {
    stop();
    channel_ = std::move(other.channel_);
    consumer_tag_ = std::move(other.consumer_tag_);
    queue_ = std::move(other.queue_);
    ack_failures_ = std::move(other.ack_failures_);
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
  // An item still queued is handed out even after the queue has closed; the end is reported only
  // once a pop has found nothing. An empty optional therefore means that more may come, while a
  // moved-from stream reports the end.
  if (auto item = queue_->try_pop()) {
    return std::visit([](auto&& value) { return StreamItem{std::move(value)}; }, std::move(*item));
  }
  if (queue_->closed()) return StreamItem{StreamEnd{}};
  return std::nullopt;
}

asio::any_io_executor DeliveryStream::executor() const {
  if (!channel_ || !channel_->core_) return {};
  return channel_->core_->executor();
}

std::vector<AmqpError> DeliveryStream::take_ack_failures() {
  return ack_failures_ ? ack_failures_->take() : std::vector<AmqpError>{};
}

asio::awaitable<StreamItem> DeliveryStream::next() {
  for (;;) {
    // Trying first also covers a moved-from stream, which returns the end before the wait would
    // dereference its null queue_. The wait takes nothing, hence the loop back. If it reports an
    // error, use_awaitable throws it.
    if (auto item = try_next()) co_return std::move(*item);
    co_await async_wait_ready(asio::use_awaitable);
  }
}

// --- Delivery -----------------------------------------------------------------------------

Delivery::Delivery(std::shared_ptr<detail::ConnectionCore> core,
                   std::shared_ptr<detail::ChannelRecord> channel, std::string body,
                   std::uint64_t delivery_tag, bool redelivered, std::string exchange,
                   std::string routing_key, std::shared_ptr<detail::AckFailures> ack_failures)
    : core_(std::move(core)),
      channel_(std::move(channel)),
      ack_failures_(std::move(ack_failures)),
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

std::optional<AmqpError> Delivery::claim_settlement() {
  if (!core_ || !channel_) return AmqpError{"delivery handle is empty"};
  if (settled_) {
    return AmqpError{
        fmt::format("delivery {} was already acknowledged or rejected", delivery_tag_)};
  }
  // The mark is set before the request reaches the broker and is not taken back on failure, so a
  // failed ack cannot be repeated on this delivery. RabbitMQ answers a second settlement of the
  // same tag by closing the channel with an error, which would end the whole consumer.
  settled_ = true;
  return std::nullopt;
}

asio::awaitable<Result<Unit, AmqpError>> Delivery::settle(bool ack, bool requeue) {
  // As a coroutine this claims only when awaited; calling ack() without awaiting it settles
  // nothing.
  if (auto refused = claim_settlement()) co_return Err{std::move(*refused)};
  co_return co_await forward<&detail::Session::settle>(core_, channel_, delivery_tag_, ack,
                                                       requeue);
}

void Delivery::ack_without_waiting() {
  // There is no caller to return an error to, so a refused claim goes to the list read by
  // take_ack_failures. That list is null in a moved-from delivery, where the call has no effect.
  if (auto refused = claim_settlement()) {
    if (ack_failures_) ack_failures_->add(std::move(*refused));
    return;
  }
  detail::ConnectionCore::ack_without_waiting(core_, channel_, delivery_tag_, ack_failures_);
}

}  // namespace quorvel_common::rabbitmq
