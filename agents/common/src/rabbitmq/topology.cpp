/*
 * Brings exchanges, queues and bindings on the broker into the state the program expects, and can
 * be run again when they already exist. Operations take their channels from the pool, and a
 * refused request is classified by its error text to decide between repairing and giving up. A
 * queue with outdated arguments is deleted and declared anew, while a binding refused for a
 * missing exchange is retried once after the exchange is declared. Since the broker closes a
 * channel when it refuses a request on it, each repair continues on another channel.
 */
#include "rabbitmq/topology.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>

// A false warning of g++ 12 (see "g++ 12 and coroutines" in the README).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvel_common::rabbitmq {

namespace asio = boost::asio;

namespace {

// The refusal stays empty for failures found before asking the broker, such as an exchange outside
// the whitelist; otherwise callers pass it on so that code further up can decide on it without
// parsing the message.
CommonError failure(std::string message, std::optional<BrokerRefusal> refusal = std::nullopt) {
  return CommonError::rabbitmq(std::move(message), refusal);
}

// The texts of one declare-or-migrate run, with the fields {name}, {ttl} and {error}.
struct DeclarationTexts {
  std::string_view declared;
  std::string_view exists;
  std::string_view migration_channel_failed;
  std::string_view deleted;
  std::string_view delete_failed;
  std::string_view recreated;
  std::string_view recreate_failed;
  std::string_view declare_failed;
};

// The initialisers are matched to the fields by position and all have the same type, so a new or
// moved text must keep the order of DeclarationTexts in both tables; a swap would still compile.
constexpr DeclarationTexts kQueueTexts{
    "Declared queue: {name} (message TTL: {ttl}ms)",
    "Queue {name} exists with different arguments, deleting and recreating...",
    "Failed to create migration channel: {error}",
    "Deleted queue: {name}",
    "Failed to delete queue {name} during migration: {error}",
    "Recreated queue: {name} with message TTL: {ttl}ms",
    "Failed to recreate queue {name}: {error}",
    "Failed to declare queue {name}: {error}",
};

constexpr DeclarationTexts kDeadLetterTexts{
    "Declared DLQ: {name} (TTL: {ttl}ms)",
    "DLQ {name} exists with different arguments, deleting and recreating...",
    "Failed to create migration channel for DLQ: {error}",
    "Deleted DLQ: {name}",
    "Failed to delete DLQ {name} during migration: {error}",
    "Recreated DLQ: {name} with TTL: {ttl}ms",
    "Failed to recreate DLQ {name}: {error}",
    "Failed to declare DLQ {name}: {error}",
};

// The pattern is chosen at run time, so fmt cannot check it during compilation: a misspelt field
// name in a table throws fmt::format_error when that text is used. Arguments a pattern does not
// mention are ignored, which lets one call serve all the texts.
std::string text(std::string_view pattern, const std::string& name, std::int64_t ttl,
                 std::string_view error = {}) {
  return fmt::format(fmt::runtime(pattern), fmt::arg("name", name), fmt::arg("ttl", ttl),
                     fmt::arg("error", error));
}

// Declares a queue on `channel`; when it exists with other arguments, deletes it (with its
// messages) and declares it again on a new channel.
asio::awaitable<Status<CommonError>> declare_or_migrate(std::shared_ptr<RabbitMQPool> pool,
                                                        Channel channel, std::string name,
                                                        QueueOptions options, std::int64_t ttl,
                                                        const DeclarationTexts& texts) {
  // Declaring a queue that already has the same arguments changes nothing on the broker, so for an
  // up-to-date queue the run ends after this request.
  auto declared = co_await channel.queue_declare(name, options);
  if (declared) {
    // The message is already formatted; spdlog's one-argument form logs it as it is, so braces in
    // a queue name are not parsed again.
    spdlog::info(text(texts.declared, name, ttl));
    co_return Unit{};
  }
  const AmqpError& refusal = declared.error();
  if (classify_declare_refusal(refusal.text) == DeclareRefusal::Fail) {
    co_return Err{failure(text(texts.declare_failed, name, ttl, refusal.text), refusal.refusal)};
  }

  spdlog::warn(text(texts.exists, name, ttl));
  // The refused channel was closed by the broker: the migration needs a channel of its own.
  auto migration = co_await pool->create_channel();
  if (!migration) {
    co_return Err{
        failure(text(texts.migration_channel_failed, name, ttl, migration.error().to_string()),
                migration.error().refusal())};
  }
  // Besides the messages, the queue's bindings go too, and this function does not restore them: a
  // caller that needs one has to bind after it returns.
  auto deleted = co_await migration->queue_delete(name, false, false);
  if (!deleted) {
    co_return Err{failure(text(texts.delete_failed, name, ttl, deleted.error().text),
                          deleted.error().refusal)};
  }
  spdlog::info(text(texts.deleted, name, ttl));
  // The successful delete left the migration channel open, so it can be used again. If this
  // declare fails, the queue is gone, and a later run starts with a plain declare.
  auto recreated = co_await migration->queue_declare(name, options);
  if (!recreated) {
    co_return Err{failure(text(texts.recreate_failed, name, ttl, recreated.error().text),
                          recreated.error().refusal)};
  }
  spdlog::info(text(texts.recreated, name, ttl));
  co_return Unit{};
}

// A fanout exchange ignores the routing key when it routes. Repeating a bind with the same key and
// arguments is a no-op on the broker, which is why ensure_binding can use it as a check.
asio::awaitable<Result<Unit, AmqpError>> bind_with_empty_key(Channel& channel,
                                                             const std::string& queue,
                                                             const std::string& exchange) {
  const std::string routing_key;
  const FieldTable no_arguments;
  co_return co_await channel.queue_bind(queue, exchange, routing_key, no_arguments);
}

}  // namespace

bool is_known_exchange(std::string_view exchange) {
  return std::find(KNOWN_EXCHANGES.begin(), KNOWN_EXCHANGES.end(), exchange) !=
         KNOWN_EXCHANGES.end();
}

std::string unknown_exchange_message(std::string_view exchange) {
  return fmt::format(
      "Unknown exchange '{}'. Exchange must be declared in KNOWN_EXCHANGES whitelist "
      "(common/src/rabbitmq). Known exchanges: {}",
      exchange, fmt::join(KNOWN_EXCHANGES, ", "));
}

// Both markers are required because Migrate leads to deleting the queue. "PRECONDITION_FAILED -
// inequivalent arg 'x-message-ttl'" gives Migrate; a text with PRECONDITION_FAILED alone gives
// Fail and leaves the queue untouched.
DeclareRefusal classify_declare_refusal(std::string_view error_text) {
  const bool inequivalent = error_text.find("PRECONDITION_FAILED") != std::string_view::npos &&
                            error_text.find("inequivalent arg") != std::string_view::npos;
  return inequivalent ? DeclareRefusal::Migrate : DeclareRefusal::Fail;
}

// Either marker is enough here, as the repair merely declares an exchange. NOT_FOUND can also
// refer to the queue; ensure_binding then declares the exchange, is refused a second time and
// returns that error.
BindRefusal classify_bind_refusal(std::string_view error_text) {
  const bool missing = error_text.find("NOT_FOUND") != std::string_view::npos ||
                       error_text.find("no exchange") != std::string_view::npos;
  return missing ? BindRefusal::RecreateExchange : BindRefusal::Fail;
}

// A message that waits longer than message_ttl_ms is dead-lettered with the name in dlq as its
// routing key. Any change to these entries or their values makes existing queues inequivalent, so
// their next declaration deletes and recreates them.
FieldTable main_queue_arguments(const std::string& dlq, std::int64_t message_ttl_ms) {
  return FieldTable{{"x-dead-letter-exchange", std::string()},
                    {"x-dead-letter-routing-key", dlq},
                    {"x-message-ttl", message_ttl_ms}};
}

// No dead-letter entries here: a message that expires in this queue is not passed on to another
// one by these arguments.
FieldTable dead_letter_queue_arguments(std::int64_t dlq_ttl_ms) {
  return FieldTable{{"x-message-ttl", dlq_ttl_ms}};
}

// Repeating the declaration with the same type and durability is harmless, so other functions call
// this freely before they bind. An existing exchange with other properties is refused by the
// broker and reported as a failure; unlike queues, exchanges are not migrated.
asio::awaitable<Status<CommonError>> declare_fanout_exchange(std::shared_ptr<RabbitMQPool> pool,
                                                             std::string exchange) {
  auto channel = co_await pool->get_channel();
  if (!channel) co_return Err{std::move(channel).error()};
  ExchangeOptions options;
  options.type = "fanout";
  options.durable = true;
  auto declared = co_await channel->exchange_declare(exchange, options);
  if (!declared) {
    co_return Err{
        failure(fmt::format("Failed to declare fanout exchange {}: {}", exchange, declared.error()),
                declared.error().refusal)};
  }
  spdlog::info("Declared fanout exchange: {}", exchange);
  co_return Unit{};
}

asio::awaitable<Status<CommonError>> bind_queue_to_exchange(std::shared_ptr<RabbitMQPool> pool,
                                                            std::string queue,
                                                            std::string exchange) {
  // Nothing reaches the broker for an exchange outside the whitelist.
  if (!is_known_exchange(exchange)) co_return Err{failure(unknown_exchange_message(exchange))};
  // The exchange has to exist before the bind, which the broker would otherwise refuse with
  // NOT_FOUND.
  auto exchange_ready = co_await declare_fanout_exchange(pool, exchange);
  if (!exchange_ready) co_return exchange_ready;
  auto channel = co_await pool->get_channel();
  if (!channel) co_return Err{std::move(channel).error()};
  auto bound = co_await bind_with_empty_key(*channel, queue, exchange);
  if (!bound) {
    co_return Err{failure(
        fmt::format("Failed to bind queue {} to exchange {}: {}", queue, exchange, bound.error()),
        bound.error().refusal)};
  }
  spdlog::info("Bound queue {} to exchange {}", queue, exchange);
  co_return Unit{};
}

// Tries the bind first and touches the exchange only after a refusal that points to something
// missing, so the usual case costs one request on one channel.
asio::awaitable<Status<CommonError>> ensure_binding(std::shared_ptr<RabbitMQPool> pool,
                                                    std::string queue, std::string exchange) {
  auto channel = co_await pool->get_channel();
  if (!channel) co_return Err{std::move(channel).error()};
  auto bound = co_await bind_with_empty_key(*channel, queue, exchange);
  if (bound) {
    spdlog::debug("Verified binding: queue {} -> exchange {}", queue, exchange);
    co_return Unit{};
  }
  if (classify_bind_refusal(bound.error().text) == BindRefusal::Fail) {
    co_return Err{failure(
        fmt::format("Failed to bind queue {} to exchange {}: {}", queue, exchange, bound.error()),
        bound.error().refusal)};
  }

  spdlog::info("Exchange {} not found while binding queue {}, re-creating exchange", exchange,
               queue);
  auto exchange_ready = co_await declare_fanout_exchange(pool, exchange);
  if (!exchange_ready) co_return exchange_ready;
  // The refused bind closed the first channel, so the retry needs another. There is one retry; a
  // second refusal goes back to the caller.
  auto retry_channel = co_await pool->get_channel();
  if (!retry_channel) co_return Err{std::move(retry_channel).error()};
  auto rebound = co_await bind_with_empty_key(*retry_channel, queue, exchange);
  if (!rebound) {
    co_return Err{
        failure(fmt::format("Failed to bind queue {} to exchange {} after re-creating: {}", queue,
                            exchange, rebound.error()),
                rebound.error().refusal)};
  }
  spdlog::info("Re-established binding: queue {} -> exchange {}", queue, exchange);
  co_return Unit{};
}

// The main queue comes first and may name a dead-letter queue that does not exist yet, as RabbitMQ
// does not check that when declaring. Each queue gets a channel of its own, handed over to
// declare_or_migrate, and either one can be migrated independently of the other.
asio::awaitable<Status<CommonError>> declare_queue_with_dlq(std::shared_ptr<RabbitMQPool> pool,
                                                            std::string queue, std::string dlq,
                                                            std::int64_t dlq_ttl_ms,
                                                            std::int64_t message_ttl_ms) {
  auto channel = co_await pool->get_channel();
  if (!channel) co_return Err{std::move(channel).error()};
  QueueOptions main_options;
  main_options.arguments = main_queue_arguments(dlq, message_ttl_ms);
  auto main_ready = co_await declare_or_migrate(pool, std::move(*channel), queue, main_options,
                                                message_ttl_ms, kQueueTexts);
  if (!main_ready) co_return main_ready;  // the dead-letter queue is left alone

  auto dlq_channel = co_await pool->create_channel();
  if (!dlq_channel) {
    co_return Err{
        failure(fmt::format("Failed to create DLQ channel: {}", dlq_channel.error().to_string()),
                dlq_channel.error().refusal())};
  }
  QueueOptions dlq_options;
  dlq_options.arguments = dead_letter_queue_arguments(dlq_ttl_ms);
  co_return co_await declare_or_migrate(pool, std::move(*dlq_channel), dlq, dlq_options, dlq_ttl_ms,
                                        kDeadLetterTexts);
}

}  // namespace quorvel_common::rabbitmq
