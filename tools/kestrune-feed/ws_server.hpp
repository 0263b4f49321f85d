// kestrune-feed ws: a WebSocket alert server on Beast and Asio coroutines; the listener.
//
// Everything runs on one I/O thread, so the server's counters and its set of connections need no
// lock. The `Server` listens, accepts, keeps the client limit and the counters, and stops every
// connection when the feed stops. Each accepted client gets a session (ws_session.hpp), started
// over plain TCP or over TLS by the two functions below, each compiled in a file of its own.
// This header names no Beast type, so only the session files compile Beast.
#pragma once

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "feed_options.hpp"
#include "feed_report.hpp"

namespace kestrune_feed::ws {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::awaitable;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

// Outcomes such as a refused handshake or a departed client are expected here, so operations
// complete with their error code instead of throwing.
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A client's session as the server sees it: told to stop when the feed stops.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual void stop() = 0;
};

// The listener and what the sessions share: options, counters, the client limit, the send times.
class Server {
 public:
  Server(asio::io_context& io, const WsOptions& options, ssl::context* tls)
      : io_(io),
        options_(options),
        tls_(tls),
        acceptor_(io),
        signals_(io, SIGINT, SIGTERM),
        progress_timer_(io),
        meter_(FeedMode::websocket, options.stream.quiet) {}

  // Binds and listens; the failure text names the address.
  std::optional<std::string> listen();
  void start();
  void stop(std::string_view why);

  asio::io_context& io() { return io_; }
  const WsOptions& options() const { return options_; }
  FeedCounters& counters() { return counters_; }
  bool stopping() const { return stopping_; }

  void add(Connection* c) { connections_.insert(c); }
  void remove(Connection* c, bool was_admitted);
  // Whether another client may complete its handshake (the --max-clients limit).
  bool admits_more() const {
    return options_.max_clients == 0 || counters_.clients < options_.max_clients;
  }
  void admitted();

  // The send times kept for --send-times: the alert `index` is about to go to the socket.
  void sending(std::uint64_t index) {
    if (!options_.send_times_file.empty()) send_times_.emplace_back(index, SteadyClock::now());
  }
  // Writes them; the failure text names the file.
  std::optional<std::string> write_send_times() const;

 private:
  awaitable<void> accept_loop();
  awaitable<void> progress_loop();

  asio::io_context& io_;
  const WsOptions& options_;
  ssl::context* tls_;
  tcp::acceptor acceptor_;
  asio::signal_set signals_;
  asio::steady_timer progress_timer_;
  ProgressMeter meter_;
  FeedCounters counters_;
  std::unordered_set<Connection*> connections_;
  std::uint64_t next_id_ = 1;
  bool stopping_ = false;
  std::vector<std::pair<std::uint64_t, SteadyClock::time_point>> send_times_;
};

// Starts a coroutine made by `make` (which co_spawn keeps alive for the coroutine's lifetime, so
// what it captures does too); an exception that escapes it is reported, not rethrown.
template <class MakeCoroutine>
void spawn_reporting(asio::io_context& io, MakeCoroutine make) {
  asio::co_spawn(io, std::move(make), [](const std::exception_ptr& e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      say(fmt::format("internal error: {}", x.what()));
    }
  });
}

/// Serves one accepted client over plain TCP, as client number `id`.
void start_plain_session(Server& server, std::uint64_t id, tcp::socket socket);
/// Serves one accepted client over TLS with the server's certificate in `tls`.
void start_tls_session(Server& server, std::uint64_t id, tcp::socket socket, ssl::context& tls);

}  // namespace kestrune_feed::ws
