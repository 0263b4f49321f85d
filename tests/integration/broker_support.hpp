// Helpers for the tests against the real RabbitMQ server on localhost:5672.
//
// - `run_on_workers` runs a coroutine on an io_context served by two threads, as the program's
//   runtime does, and hands back its result.
// - `ScopedVhost` gives a test suite a virtual host of its own (created with rabbitmqctl and
//   deleted with everything in it afterwards), so tests never meet other users of the broker.
// - `LogCapture` installs a capturing default spdlog logger for the duration of a test.
// - `TcpProxy` stands between the client and the broker: it counts the client's bytes, knows
//   its own upstream ports (to find the connection on the broker), and can be shut so that the
//   broker looks unreachable, frozen so that the network looks silent, or held so that new
//   connections wait (accepted, nothing relayed, nothing lost) until released.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "broker_vhost.hpp"
#include "rabbitmq/rabbitmq_pool.hpp"

// Inside a test coroutine: records a failure with `message` and leaves the coroutine when
// `condition` does not hold (gtest's ASSERT_* cannot return from a coroutine).
#define CO_REQUIRE(condition, message)                                    \
  do {                                                                    \
    if (!(condition)) {                                                   \
      ADD_FAILURE() << "requirement failed: " #condition ": " << message; \
      co_return;                                                          \
    }                                                                     \
  } while (0)

// A false warning of g++ 12 (see "g++ 12 and coroutines" in the README), silenced for the test
// files that include this.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace broker_test {

namespace asio = boost::asio;

/// Runs the coroutine that `make_task()` starts on a context served by two threads and returns
/// what it returned (or rethrows).
template <class MakeTask, class T = typename std::invoke_result_t<MakeTask>::value_type>
T run_on_workers(MakeTask make_task) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
  std::exception_ptr failure;
  std::promise<void> finished;
  auto task = [&]() -> asio::awaitable<void> {
    if constexpr (std::is_void_v<T>) {
      co_await make_task();
      result.emplace(true);
    } else {
      result.emplace(co_await make_task());
    }
  };
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    failure = e;
    finished.set_value();
  });
  std::array<std::thread, 2> threads{std::thread([&] { io.run(); }),
                                     std::thread([&] { io.run(); })};
  finished.get_future().wait();
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

/// Connects a pool of `size` slots to `url` on the worker threads.
inline quorvel_common::Result<std::shared_ptr<quorvel_common::rabbitmq::RabbitMQPool>,
                              quorvel_common::CommonError>
connect_pool(std::string url, std::size_t size = 1) {
  using quorvel_common::rabbitmq::PoolConfig;
  using quorvel_common::rabbitmq::RabbitMQPool;
  PoolConfig config;
  config.urls = {std::move(url)};
  config.pool_size = size;
  return run_on_workers([&] { return RabbitMQPool::connect(config); });
}

/// A test suite with a virtual host of its own, created before its first test and deleted
/// after its last one.
class BrokerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { vhost_ = std::make_unique<ScopedVhost>(); }
  static void TearDownTestSuite() { vhost_.reset(); }
  static ScopedVhost& vhost() { return *vhost_; }

 private:
  inline static std::unique_ptr<ScopedVhost> vhost_;
};

struct LogLine {
  spdlog::level::level_enum level;
  std::string message;
};

/// Captures what goes to the default logger while it lives (every level), then restores it.
class LogCapture {
 public:
  LogCapture() : previous_(spdlog::default_logger()), sink_(std::make_shared<Sink>()) {
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const { return sink_->lines(); }

  /// How many lines of `level` say exactly `message`.
  int count(spdlog::level::level_enum level, const std::string& message) const {
    int n = 0;
    for (const auto& line : lines()) n += (line.level == level && line.message == message);
    return n;
  }

  /// Every line as "LEVEL message", for failure output.
  std::string dump() const {
    std::string out;
    for (const auto& line : lines()) {
      out += fmt::format("{} {}\n", spdlog::level::to_string_view(line.level), line.message);
    }
    return out;
  }

 private:
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<LogLine> lines() const {
      std::lock_guard lock(copy_mutex_);
      return lines_;
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(copy_mutex_);
      lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

   private:
    mutable std::mutex copy_mutex_;
    std::vector<LogLine> lines_;
  };

  std::shared_ptr<spdlog::logger> previous_;
  std::shared_ptr<Sink> sink_;
};

/// A TCP relay on 127.0.0.1 in front of the broker, run by a thread of its own.
class TcpProxy {
 public:
  explicit TcpProxy(int upstream_port = 5672)
      : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        upstream_port_(upstream_port) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TcpProxy() {
    shut();
    work_.reset();
    io_.stop();
    thread_.join();
  }
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int port() const { return port_; }
  /// Bytes the clients have sent so far.
  std::size_t client_bytes() const { return client_bytes_.load(); }

  /// Stops listening and drops every relayed connection: the broker is now unreachable here.
  void shut() {
    run_here([this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      for (auto& socket : sockets_) socket->close(ignored);
      sockets_.clear();
      waiting_.clear();
    });
  }

  /// Stops relaying in both directions without closing anything: a silent network.
  void freeze() { frozen_ = true; }

  /// Connections accepted from now on wait, relaying nothing, until `release`.
  void hold() {
    run_here([this] { held_ = true; });
  }
  /// Starts relaying the connections that waited, and every later one at once.
  void release() {
    run_here([this] {
      held_ = false;
      for (auto& [client, upstream] : waiting_) start_relay(client, upstream);
      waiting_.clear();
    });
  }
  /// How many accepted connections wait for `release`.
  std::size_t waiting() {
    std::size_t n = 0;
    run_here([&] { n = waiting_.size(); });
    return n;
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto client = std::make_shared<asio::ip::tcp::socket>(io_);
      boost::system::error_code ec;
      co_await acceptor_.async_accept(*client, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      auto upstream = std::make_shared<asio::ip::tcp::socket>(io_);
      co_await upstream->async_connect(
          asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), upstream_port_),
          asio::redirect_error(asio::use_awaitable, ec));
      if (ec) continue;
      sockets_.push_back(client);
      sockets_.push_back(upstream);
      if (held_) {
        waiting_.emplace_back(client, upstream);
      } else {
        start_relay(client, upstream);
      }
    }
  }

  using Socket = std::shared_ptr<asio::ip::tcp::socket>;

  void start_relay(const Socket& client, const Socket& upstream) {
    asio::co_spawn(io_, relay(client, upstream, true), asio::detached);
    asio::co_spawn(io_, relay(upstream, client, false), asio::detached);
  }

  // Runs `fn` on the proxy's thread and waits for it.
  template <class Fn>
  void run_here(Fn fn) {
    std::promise<void> done;
    asio::post(io_, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

  asio::awaitable<void> relay(std::shared_ptr<asio::ip::tcp::socket> from,
                              std::shared_ptr<asio::ip::tcp::socket> to, bool from_client) {
    std::array<char, 16384> buffer{};
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n = co_await from->async_read_some(
          asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      if (frozen_) continue;  // swallowed: nothing gets through any more
      if (from_client) client_bytes_ += n;
      co_await asio::async_write(*to, asio::buffer(buffer.data(), n),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    boost::system::error_code ignored;
    if (!frozen_) to->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  asio::ip::tcp::acceptor acceptor_;
  int upstream_port_;
  int port_ = acceptor_.local_endpoint().port();
  std::vector<std::shared_ptr<asio::ip::tcp::socket>> sockets_;
  std::atomic<std::size_t> client_bytes_{0};
  std::atomic<bool> frozen_{false};
  bool held_ = false;  // on the proxy's thread only
  std::vector<std::pair<Socket, Socket>> waiting_;
  std::thread thread_;
};

}  // namespace broker_test
