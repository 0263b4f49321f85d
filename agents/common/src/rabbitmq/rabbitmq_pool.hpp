// RabbitMQPool: the one broker connection of a program, with channel slots as health probes.
//
// Every broker operation gets its channel here. `get_channel` and `create_channel` always
// return a channel opened for the caller alone (dropping it closes it); the channels kept in
// the slots are never handed out: they only tell whether channels on the current connection
// are still healthy, and are replaced when they are not. A dead connection is replaced by the
// first caller who finds it dead (one reconnect attempt, no delay), however many callers find
// it at once; nothing watches it in the background. Retry cadence belongs to the callers.
//
// Created once by `connect` and shared by std::shared_ptr. Any task on any thread may call it
// at any time. Waiting for its locks suspends the task, never the thread. Lock order: a slot's
// lock before the connection's lock. Log lines go to the default spdlog logger.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "async/async_rw_lock.hpp"
#include "common_error.hpp"
#include "rabbitmq/amqp_connection.hpp"
#include "result.hpp"

namespace quorvel_common::rabbitmq {

/// The pool's settings. Not an aggregate on purpose, so that `connect(PoolConfig{url, 1})` is
/// safe (see "g++ 12 and coroutines" in the README).
struct PoolConfig {
  PoolConfig() = default;
  PoolConfig(std::string pool_url, std::size_t slots)
      : url(std::move(pool_url)), pool_size(slots) {}

  std::string url;            // AMQP URI, passed unchanged to the AMQP client
  std::size_t pool_size = 1;  // number of channel slots, at least 1
};

class RabbitMQPool {
 public:
  /// Connects, logging "Connecting to RabbitMQ: {url}" with the password masked, and opens
  /// one channel per slot. Fails with "Failed to connect: {error}" or "Failed to create
  /// channel {i}: {error}"; nothing is retried.
  static boost::asio::awaitable<Result<std::shared_ptr<RabbitMQPool>, CommonError>> connect(
      PoolConfig config);

  /// The next slot in cyclic order, whatever the thread.
  std::size_t next_index();

  /// A new channel on the current connection, reconnecting first when it is dead.
  boost::asio::awaitable<Result<Channel, CommonError>> create_channel();

  /// A new channel, after probing the next slot and replacing its channel when closed.
  boost::asio::awaitable<Result<Channel, CommonError>> get_channel();

  const PoolConfig& config() const { return config_; }

  /// Public for std::make_shared; use `connect`.
  RabbitMQPool(PoolConfig config, Connection connection, std::vector<Channel> channels);

 private:
  struct Slot {
    explicit Slot(Channel c) : channel(std::move(c)) {}
    AsyncRwLock lock;
    Channel channel;  // guarded by `lock`
  };

  boost::asio::awaitable<Result<Unit, CommonError>> reconnect_if_dead();

  const PoolConfig config_;
  std::vector<std::unique_ptr<Slot>> slots_;
  AsyncRwLock connection_lock_;
  Connection connection_;  // guarded by `connection_lock_`
  std::atomic<std::size_t> next_index_{0};
};

}  // namespace quorvel_common::rabbitmq
