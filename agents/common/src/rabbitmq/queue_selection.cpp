/*
 * Finds a consumer a queue that nobody else reads from, and starts reading it. The selection walks
 * numbered candidate names, asks the broker about each without creating it, and has the first
 * usable one declared and bound through topology.hpp. Consumption is a separate step that takes
 * the resulting name; nothing reserves the queue in between, so the consume request can still be
 * refused, and the two predicates at the end tell such refusals apart.
 */
#include "rabbitmq/queue_selection.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "rabbitmq/topology.hpp"

// A false warning of g++ 12 (see "g++ 12 and coroutines" in the README).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvel_common::rabbitmq {

namespace asio = boost::asio;

namespace {

// Declares the chosen queue with its dead-letter queue, then binds it.
asio::awaitable<Status<CommonError>> prepare(std::shared_ptr<RabbitMQPool> pool,
                                             const std::string& exchange,
                                             const ConsumerQueueNames& names,
                                             std::int64_t message_ttl_ms, std::int64_t dlq_ttl_ms) {
  // The two TTLs change places here: declare_queue_with_dlq takes the dead-letter TTL first, and
  // as both are std::int64_t the compiler would accept them the wrong way round.
  auto declared =
      co_await declare_queue_with_dlq(pool, names.queue, names.dlq, dlq_ttl_ms, message_ttl_ms);
  // Binding must come last: declaring may delete and recreate the queue, and the broker drops a
  // queue's bindings along with it.
  if (!declared) co_return declared;
  co_return co_await bind_queue_to_exchange(pool, names.queue, exchange);
}

}  // namespace

ConsumerQueueNames consumer_queue_names(std::string_view exchange, std::string_view base,
                                        std::uint32_t attempt) {
  // For exchange "events" and base "audit", attempt 0 gives queue events.audit with
  // events.audit.dlq, and attempt 2 gives candidate audit-2, queue events.audit-2 and
  // events.audit-2.dlq.
  std::string candidate = attempt == 0 ? std::string(base) : fmt::format("{}-{}", base, attempt);
  std::string queue = fmt::format("{}.{}", exchange, candidate);
  std::string dlq = queue + ".dlq";
  return {std::move(candidate), std::move(queue), std::move(dlq)};
}

// A passive declare succeeds for an existing queue, which leaves the consumer count to decide: 0
// is free, 1 or more is taken. A missing queue arrives as an error with NOT_FOUND in its text; an
// error without that marker gives Fail, so no queue is created on a guess.
QueueCheck read_queue_check(const Result<QueueDeclareOk, AmqpError>& check) {
  if (check) return check->consumer_count == 0 ? QueueCheck::UseExisting : QueueCheck::TryNext;
  return check.error().text.find("NOT_FOUND") != std::string::npos ? QueueCheck::Create
                                                                   : QueueCheck::Fail;
}

asio::awaitable<Result<std::string, CommonError>> setup_fanout_consumer_queue(
    std::shared_ptr<RabbitMQPool> pool, std::string exchange, std::string base,
    std::int64_t message_ttl_ms, std::int64_t dlq_ttl_ms, std::uint32_t max_attempts) {
  auto chosen =
      co_await select_consumer_queue(std::move(pool), std::move(exchange), std::move(base),
                                     message_ttl_ms, dlq_ttl_ms, 0, max_attempts);
  if (!chosen) co_return Err{std::move(chosen).error()};
  co_return std::move(chosen->name);
}

asio::awaitable<Result<ChosenQueue, CommonError>> select_consumer_queue(
    std::shared_ptr<RabbitMQPool> pool, std::string exchange, std::string base,
    std::int64_t message_ttl_ms, std::int64_t dlq_ttl_ms, std::uint32_t first_attempt,
    std::uint32_t max_attempts) {
  auto exchange_ready = co_await declare_fanout_exchange(pool, exchange);
  if (!exchange_ready) co_return Err{std::move(exchange_ready).error()};

  QueueOptions passive;
  passive.passive = true;
  // With first_attempt 3 and max_attempts 10, the suffixes -3 to -9 are tried. With first_attempt
  // at or above max_attempts the loop is skipped and the error below it is returned.
  for (std::uint32_t attempt = first_attempt; attempt < max_attempts; ++attempt) {
    const ConsumerQueueNames names = consumer_queue_names(exchange, base, attempt);
    // Each attempt takes a new channel, since the broker closes the one on which a passive declare
    // was refused.
    auto channel = co_await pool->get_channel();
    if (!channel) co_return Err{std::move(channel).error()};
    // Does the queue exist, and does anyone consume from it?
    auto check = co_await channel->queue_declare(names.queue, passive);
    switch (read_queue_check(check)) {
      case QueueCheck::UseExisting: {
        spdlog::info(
            "Found available queue '{}' (exists, {} consumers) - ensuring queue/DLQ config is "
            "current",
            names.queue, check->consumer_count);
        // Taking over an existing queue can cost its messages: if its arguments differ from the
        // current ones, it is deleted and recreated.
        auto prepared = co_await prepare(pool, exchange, names, message_ttl_ms, dlq_ttl_ms);
        if (!prepared) co_return Err{std::move(prepared).error()};
        // A caller that loses the queue before consuming can resume the search with attempt + 1 as
        // first_attempt.
        co_return ChosenQueue{names.queue, attempt};
      }
      case QueueCheck::TryNext:
        spdlog::debug("Queue '{}' has {} active consumers, trying next", names.queue,
                      check->consumer_count);
        break;
      case QueueCheck::Create: {
        auto prepared = co_await prepare(pool, exchange, names, message_ttl_ms, dlq_ttl_ms);
        if (!prepared) co_return Err{std::move(prepared).error()};
        spdlog::info("Created new queue '{}' for consumer '{}' (message TTL: {}ms)", names.queue,
                     names.candidate, message_ttl_ms);
        co_return ChosenQueue{names.queue, attempt};
      }
      case QueueCheck::Fail:
        co_return Err{CommonError::rabbitmq(
            fmt::format("Failed to check queue '{}': {}", names.queue, check.error()),
            check.error().refusal)};
    }
  }
  co_return Err{CommonError::rabbitmq(fmt::format(
      "Could not find available queue after {} attempts (base: {})", max_attempts, base))};
}

asio::awaitable<Result<DeliveryStream, CommonError>> start_consuming(
    std::shared_ptr<RabbitMQPool> pool, std::string queue, std::string consumer_tag,
    std::uint16_t prefetch_count, bool exclusive) {
  auto channel = co_await pool->create_channel();
  if (!channel) co_return Err{std::move(channel).error()};
  // The limit has to be set before basic_consume: with the global flag false, RabbitMQ applies it
  // to consumers started afterwards on this channel.
  auto qos = co_await channel->basic_qos(prefetch_count, false);
  if (!qos) {
    co_return Err{CommonError::rabbitmq(fmt::format("Failed to set QoS: {}", qos.error()),
                                        qos.error().refusal)};
  }
  ConsumeOptions options;
  options.consumer_tag = std::move(consumer_tag);
  options.exclusive = exclusive;
  auto stream = co_await Channel::basic_consume(std::move(*channel), queue, options);
  if (!stream) {
    // The refusal must travel with the error, because is_missing_queue_refusal and
    // is_queue_in_use_refusal compare it and ignore the text.
    co_return Err{CommonError::rabbitmq(
        fmt::format("Failed to start consuming: {}", stream.error()), stream.error().refusal)};
  }
  spdlog::info("Started consuming from queue: {} (prefetch: {})", queue, prefetch_count);
  co_return std::move(*stream);
}

bool is_missing_queue_refusal(const CommonError& error) {
  return error.kind() == CommonErrorKind::RabbitMQError &&
         error.refusal() == BrokerRefusal{REPLY_NOT_FOUND, AmqpMethod::BasicConsume};
}

bool is_queue_in_use_refusal(const CommonError& error) {
  return error.kind() == CommonErrorKind::RabbitMQError &&
         error.refusal() == BrokerRefusal{REPLY_ACCESS_REFUSED, AmqpMethod::BasicConsume};
}

}  // namespace quorvel_common::rabbitmq
