// RabbitMQPool: the one broker connection of a program, with channel slots as health probes.
//
// Every broker operation gets its channel here. `get_channel` and `create_channel` always
// return a channel opened for the caller alone (dropping it closes it); the channels kept in
// the slots are never handed out: they only tell whether channels on the current connection
// are still healthy, and are replaced when they are not. A dead connection is replaced by the
// first caller who finds it dead (one reconnect attempt, no delay), however many callers find
// it at once; nothing watches it in the background. Retry cadence belongs to the callers.
//
// The broker may be several nodes, one URL each. Connecting (at first and on every reconnect)
// tries the URLs in turn, each once, starting after the one that failed last (UrlRotation); the
// first that opens wins. Each URL's own connection time limit applies to that URL alone, and a
// caller that gives the attempt up (terminal cancellation) stops the round before the next URL.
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
#include "rabbitmq/url_rotation.hpp"
#include "result.hpp"

namespace quorvel_common::rabbitmq {

/// The pool's settings. Not an aggregate on purpose, so that `connect(PoolConfig{url, 1})` is
/// safe (see "g++ 12 and coroutines" in the README).
struct PoolConfig {
  PoolConfig() = default;
  PoolConfig(std::string pool_url, std::size_t slots)
      : urls{std::move(pool_url)}, pool_size(slots) {}
  PoolConfig(std::vector<std::string> pool_urls, std::size_t slots)
      : urls(std::move(pool_urls)), pool_size(slots) {}

  std::vector<std::string> urls;  // AMQP URIs, one per node, passed unchanged to the AMQP client
  std::size_t pool_size = 1;      // number of channel slots, at least 1
};

/// Why `connect` failed: one error per URL tried, in the order tried ("Failed to connect:
/// {error}" for a single URL, "Failed to connect: {masked url}: {error}" for several), or the
/// one error of what failed after a connection opened.
using ConnectFailure = std::vector<CommonError>;

class RabbitMQPool {
 public:
  /// Connects to the first URL that opens, logging "Connecting to RabbitMQ: {url}" with the
  /// password masked before each attempt, and opens one channel per slot. Fails with every
  /// URL's "Failed to connect" error, or with "Failed to create channel {i}: {error}"; no URL
  /// is tried twice. No URL at all is a configuration error.
  static boost::asio::awaitable<Result<std::shared_ptr<RabbitMQPool>, ConnectFailure>>
  connect_to_any(PoolConfig config);

  /// `connect_to_any` with its last error alone (for a single URL: the only one).
  static boost::asio::awaitable<Result<std::shared_ptr<RabbitMQPool>, CommonError>> connect(
      PoolConfig config);

  /// The next slot in cyclic order, whatever the thread.
  std::size_t next_index();

  /// A new channel on the current connection, reconnecting first when it is dead.
  boost::asio::awaitable<Result<Channel, CommonError>> create_channel();

  /// A new channel, after probing the next slot and replacing its channel when closed.
  boost::asio::awaitable<Result<Channel, CommonError>> get_channel();

  const PoolConfig& config() const { return config_; }
  /// The URL of the connection opened last (any thread).
  const std::string& url_in_use() const { return config_.urls[url_in_use_.load()]; }

  /// Closes the pool for good: the slots' channels are closed, the connection says goodbye to
  /// the broker and its thread has ended when this completes. Later calls for a channel fail
  /// ("RabbitMQ pool is closed"); channels handed out before fail at their next operation.
  boost::asio::awaitable<void> close();

  /// Public for std::make_shared; use `connect`.
  RabbitMQPool(PoolConfig config, Connection connection, std::size_t url_index,
               std::vector<Channel> channels);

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
  UrlRotation rotation_;   // guarded by `connection_lock_`
  std::atomic<std::size_t> next_index_{0};
  std::atomic<std::size_t> url_in_use_{0};
  std::atomic<bool> closed_{false};
};

}  // namespace quorvel_common::rabbitmq
