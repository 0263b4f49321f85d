// Broker topology for consumers: the exchange whitelist, durable fanout exchanges, bindings
// and their re-verification, and consumer queues with their dead-letter queue.
//
// Every operation takes the shared pool, gets a channel of its own for each step that follows
// a possible refusal (the broker closes a channel it refused on), and keeps nothing after it
// returns. Errors created here are RabbitMQError values with the texts below; the pool's
// errors pass through unchanged except where a text says otherwise. Operations may run
// concurrently from any task. Log lines go to the default spdlog logger.
//
// The pure pieces (the whitelist check and its message, the argument tables, and what a
// refusal means) are separate functions, so they are tested without a broker.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common_error.hpp"
#include "rabbitmq/amqp_connection.hpp"
#include "rabbitmq/rabbitmq_pool.hpp"
#include "result.hpp"

namespace quorvel_common::rabbitmq {

/// The exchanges `bind_queue_to_exchange` accepts, in the order its error message lists them.
inline constexpr std::array<std::string_view, 16> KNOWN_EXCHANGES = {
    "quorvel.api.commands",
    "quorvel.alerts",
    "quorvel.alerts.enriched",
    "quorvel.alerts.evaluated",
    "quorvel.bars",
    "quorvel.candles",
    "quorvel.config.updates",
    "quorvel.market-data",
    "quorvel.news",
    "quorvel.news.context",
    "quorvel.pattern-alerts",
    "quorvel.universe.updates",
    "quorvel.volume-acceleration",
    "quorvel.watchlist.commands",
    "quorvel.luld",
    "quorvel.l2",
};

/// Exact, case-sensitive membership in KNOWN_EXCHANGES.
bool is_known_exchange(std::string_view exchange);

/// The whitelist refusal, naming every known exchange.
std::string unknown_exchange_message(std::string_view exchange);

/// What a refused queue declaration calls for: migration when the queue exists with other
/// arguments or flags (PRECONDITION_FAILED with "inequivalent arg"), otherwise failure.
enum class DeclareRefusal { Migrate, Fail };
DeclareRefusal classify_declare_refusal(std::string_view error_text);

/// What a refused binding calls for in `ensure_binding`: re-creating the exchange when the
/// text says something is missing ("NOT_FOUND" or "no exchange"), otherwise failure.
enum class BindRefusal { RecreateExchange, Fail };
BindRefusal classify_bind_refusal(std::string_view error_text);

/// The consumer queue's arguments: dead-lettering through the default exchange into `dlq`,
/// and the message TTL.
FieldTable main_queue_arguments(const std::string& dlq, std::int64_t message_ttl_ms);
/// The dead-letter queue's arguments: its TTL only.
FieldTable dead_letter_queue_arguments(std::int64_t dlq_ttl_ms);

/// Declares `exchange` as a durable fanout exchange; logs "Declared fanout exchange: {name}".
boost::asio::awaitable<Status<CommonError>> declare_fanout_exchange(
    std::shared_ptr<RabbitMQPool> pool, std::string exchange);

/// Binds `queue` to a whitelisted `exchange` (declared first) with an empty routing key.
boost::asio::awaitable<Status<CommonError>> bind_queue_to_exchange(
    std::shared_ptr<RabbitMQPool> pool, std::string queue, std::string exchange);

/// Binds again (any exchange name); re-creates the exchange once when the broker says it is
/// missing.
boost::asio::awaitable<Status<CommonError>> ensure_binding(std::shared_ptr<RabbitMQPool> pool,
                                                           std::string queue, std::string exchange);

/// Declares `queue` (with dead-lettering into `dlq` and `message_ttl_ms`), then `dlq` (with
/// `dlq_ttl_ms`); either one that exists with other arguments is deleted, with its messages,
/// and declared again.
boost::asio::awaitable<Status<CommonError>> declare_queue_with_dlq(
    std::shared_ptr<RabbitMQPool> pool, std::string queue, std::string dlq, std::int64_t dlq_ttl_ms,
    std::int64_t message_ttl_ms);

}  // namespace quorvel_common::rabbitmq
