#include "rabbitmq/rabbitmq_pool.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "url_mask.hpp"

namespace quorvel_common::rabbitmq {

namespace asio = boost::asio;

RabbitMQPool::RabbitMQPool(PoolConfig config, Connection connection, std::vector<Channel> channels)
    : config_(std::move(config)), connection_(std::move(connection)) {
  slots_.reserve(channels.size());
  for (Channel& channel : channels) slots_.push_back(std::make_unique<Slot>(std::move(channel)));
}

asio::awaitable<Result<std::shared_ptr<RabbitMQPool>, CommonError>> RabbitMQPool::connect(
    PoolConfig config) {
  // A pool without slots could never pick one.
  if (config.pool_size == 0) {
    co_return Err{
        CommonError::rabbitmq("Invalid pool configuration: pool_size must be at least 1")};
  }
  spdlog::info("Connecting to RabbitMQ: {}", mask_password(config.url));
  auto connection = co_await Connection::open(config.url);
  if (!connection) {
    co_return Err{CommonError::rabbitmq(fmt::format("Failed to connect: {}", connection.error()),
                                        connection.error().refusal)};
  }
  spdlog::info("Connected to RabbitMQ");

  std::vector<Channel> channels;
  channels.reserve(config.pool_size);
  for (std::size_t i = 0; i < config.pool_size; ++i) {
    auto channel = co_await connection->open_channel();
    if (!channel) {
      // The channels opened so far and the connection go with this frame.
      co_return Err{
          CommonError::rabbitmq(fmt::format("Failed to create channel {}: {}", i, channel.error()),
                                channel.error().refusal)};
    }
    channels.push_back(std::move(*channel));
    spdlog::debug("Created channel {}", i);
  }
  co_return std::make_shared<RabbitMQPool>(std::move(config), std::move(*connection),
                                           std::move(channels));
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
  // Whoever held the lock before us may have reconnected already.
  if (const bool open = co_await connection_.is_open(); open) co_return Unit{};
  spdlog::warn("RabbitMQ connection is dead, attempting to reconnect...");
  auto fresh = co_await Connection::open(config_.url);
  if (!fresh) {
    co_return Err{CommonError::rabbitmq(
        fmt::format("Failed to reconnect to RabbitMQ: {}", fresh.error()), fresh.error().refusal)};
  }
  connection_ = std::move(*fresh);  // the dead connection is dropped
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

}  // namespace quorvel_common::rabbitmq
