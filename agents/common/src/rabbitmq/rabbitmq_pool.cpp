#include "rabbitmq/rabbitmq_pool.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <boost/asio/this_coro.hpp>

#include "url_mask.hpp"

namespace quorvel_common::rabbitmq {

namespace asio = boost::asio;

RabbitMQPool::RabbitMQPool(PoolConfig config, Connection connection, std::size_t url_index,
                           std::vector<Channel> channels)
    : config_(std::move(config)),
      connection_(std::move(connection)),
      rotation_(config_.urls.size()) {
  rotation_.opened(url_index);
  url_in_use_.store(url_index);
  slots_.reserve(channels.size());
  for (Channel& channel : channels) slots_.push_back(std::make_unique<Slot>(std::move(channel)));
}

namespace {

// A connection to one of the URLs, and which.
struct Opened {
  Connection connection;
  std::size_t index;
};

// A URL that did not open: the error's display text (after the masked URL when there are
// several URLs) and the error.
struct Unopened {
  std::string text;
  AmqpError error;
};

// One round over the URLs in the order `rotation` gives, each once; the first that opens wins.
// With several URLs each attempt logs "Connecting to RabbitMQ: {url}" (with `log_single`, a
// single URL's too) and each failure is named by its masked URL. A caller that gave the attempt
// up stops the round before the next URL.
asio::awaitable<Result<Opened, std::vector<Unopened>>> open_first(std::vector<std::string> urls,
                                                                  UrlRotation& rotation,
                                                                  bool log_single) {
  const bool several = urls.size() > 1;
  std::vector<Unopened> errors;
  for (const std::size_t i : rotation.round()) {
    if (!errors.empty()) {
      const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
      if (cancelled != asio::cancellation_type::none) break;
    }
    const std::string shown = mask_password(urls[i]);
    if (several || log_single) spdlog::info("Connecting to RabbitMQ: {}", shown);
    auto connection = co_await Connection::open(urls[i]);
    if (connection) {
      rotation.opened(i);
      co_return Opened{std::move(*connection), i};
    }
    rotation.failed(i);
    if (several) spdlog::warn("Failed to connect to RabbitMQ at {}: {}", shown, connection.error());
    std::string text = several ? fmt::format("{}: {}", shown, connection.error())
                               : fmt::format("{}", connection.error());
    errors.push_back({std::move(text), std::move(connection).error()});
  }
  co_return Err{std::move(errors)};
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<RabbitMQPool>, ConnectFailure>> RabbitMQPool::connect_to_any(
    PoolConfig config) {
  // A pool without slots could never pick one.
  if (config.pool_size == 0) {
    co_return Err{ConnectFailure{
        CommonError::rabbitmq("Invalid pool configuration: pool_size must be at least 1")}};
  }
  if (config.urls.empty()) {
    co_return Err{ConnectFailure{CommonError::config("No RabbitMQ URL given")}};
  }
  UrlRotation rotation{config.urls.size()};
  auto opened = co_await open_first(config.urls, rotation, true);
  if (!opened) {
    ConnectFailure failure;
    for (Unopened& each : opened.error()) {
      failure.push_back(CommonError::rabbitmq(fmt::format("Failed to connect: {}", each.text),
                                              std::move(each.error.refusal)));
    }
    co_return Err{std::move(failure)};
  }
  spdlog::info("Connected to RabbitMQ");
  Connection& connection = opened->connection;

  std::vector<Channel> channels;
  channels.reserve(config.pool_size);
  for (std::size_t i = 0; i < config.pool_size; ++i) {
    auto channel = co_await connection.open_channel();
    if (!channel) {
      // The channels opened so far and the connection go with this frame.
      co_return Err{ConnectFailure{
          CommonError::rabbitmq(fmt::format("Failed to create channel {}: {}", i, channel.error()),
                                channel.error().refusal)}};
    }
    channels.push_back(std::move(*channel));
    spdlog::debug("Created channel {}", i);
  }
  const std::size_t index = opened->index;
  co_return std::make_shared<RabbitMQPool>(std::move(config), std::move(connection), index,
                                           std::move(channels));
}

asio::awaitable<Result<std::shared_ptr<RabbitMQPool>, CommonError>> RabbitMQPool::connect(
    PoolConfig config) {
  auto pool = co_await connect_to_any(std::move(config));
  if (!pool) co_return Err{std::move(pool.error().back())};
  co_return std::move(*pool);
}

std::size_t RabbitMQPool::next_index() {
  return next_index_.fetch_add(1, std::memory_order_seq_cst) % slots_.size();
}

asio::awaitable<Result<Unit, CommonError>> RabbitMQPool::reconnect_if_dead() {
  {
    auto read = co_await connection_lock_.lock_shared();
    if (const bool open = co_await connection_.is_open(); open) co_return Unit{};
  }
  auto write = co_await connection_lock_.lock();
  if (closed_.load()) co_return Err{CommonError::rabbitmq("RabbitMQ pool is closed")};
  // Whoever held the lock before us may have reconnected already.
  if (const bool open = co_await connection_.is_open(); open) co_return Unit{};
  spdlog::warn("RabbitMQ connection is dead, attempting to reconnect...");
  rotation_.lost();
  auto fresh = co_await open_first(config_.urls, rotation_, false);
  if (!fresh) {
    std::vector<std::string> texts;
    for (const Unopened& each : fresh.error()) texts.push_back(each.text);
    co_return Err{CommonError::rabbitmq(
        fmt::format("Failed to reconnect to RabbitMQ: {}", fmt::join(texts, "; ")),
        fresh.error().back().error.refusal)};
  }
  connection_ = std::move(fresh->connection);  // the dead connection is dropped
  url_in_use_.store(fresh->index);
  spdlog::info("Successfully reconnected to RabbitMQ");
  co_return Unit{};
}

asio::awaitable<Result<Channel, CommonError>> RabbitMQPool::create_channel() {
  auto usable = co_await reconnect_if_dead();
  if (!usable) co_return Err{std::move(usable).error()};
  auto read = co_await connection_lock_.lock_shared();
  auto channel = co_await connection_.open_channel();
  if (!channel) {
    co_return Err{CommonError::rabbitmq(
        fmt::format("Failed to create channel: {}", channel.error()), channel.error().refusal)};
  }
  co_return std::move(*channel);
}

asio::awaitable<Result<Channel, CommonError>> RabbitMQPool::get_channel() {
  const std::size_t i = next_index();
  Slot& slot = *slots_[i];
  {
    auto read = co_await slot.lock.lock_shared();
    if (const bool open = co_await slot.channel.is_open(); open)
      co_return co_await create_channel();
  }
  auto write = co_await slot.lock.lock();
  // Another caller may have replaced the slot's channel while we waited.
  if (const bool open = co_await slot.channel.is_open(); open) co_return co_await create_channel();
  auto replacement = co_await create_channel();
  if (!replacement) {
    co_return Err{CommonError::rabbitmq(
        fmt::format("Failed to create replacement channel for slot {}: {}", i, replacement.error()),
        replacement.error().refusal())};
  }
  slot.channel = std::move(*replacement);  // the closed channel is dropped
  spdlog::warn("Replaced closed channel in pool slot {} with new channel", i);
  co_return co_await create_channel();
}

asio::awaitable<void> RabbitMQPool::close() {
  closed_.store(true);
  for (auto& slot : slots_) {
    auto write = co_await slot->lock.lock();
    Channel dropped = std::move(slot->channel);
  }
  auto write = co_await connection_lock_.lock();
  co_await connection_.close();
}

}  // namespace quorvel_common::rabbitmq
