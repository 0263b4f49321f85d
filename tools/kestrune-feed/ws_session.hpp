// One client of the WebSocket server: its handshake, then a writer and a reader.
//
// Each connection has a writer (the connection's own coroutine: Status, then alerts, news and
// pings on their schedule) and a reader (a second coroutine counting the client's pongs and
// noticing its departure); Beast allows one read and one write in flight at a time, which is
// exactly that. The session is a template over its stream, compiled once for plain TCP and once
// for TLS (ws_session_plain.cpp, ws_session_tls.cpp); include this header nowhere else, since it
// brings in Beast.
#pragma once

#include <fmt/format.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "feed_documents.hpp"
#include "ws_server.hpp"

namespace kestrune_feed::ws {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;

// A client gets this long to finish its TLS and HTTP handshake.
inline constexpr auto handshake_time = 30s;
// After the feed decides to stop, a client gets this long to answer the Close frame before its
// socket is closed under it.
inline constexpr auto close_grace = 3s;

inline SteadyClock::duration seconds_to_duration(double seconds) {
  return std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
}

inline Instant wall_now() {
  return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

// Compares without stopping at the first difference, so the time taken says nothing of the key.
inline bool same_secret(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  return diff == 0;
}

// One client connection over Stream: beast::tcp_stream, or an ssl_stream over one.
template <class Stream>
class StreamConnection final : public Connection,
                               public std::enable_shared_from_this<StreamConnection<Stream>> {
 public:
  static constexpr bool is_tls = !std::is_same_v<Stream, beast::tcp_stream>;

  template <class... Args>
  StreamConnection(Server& server, std::uint64_t id, tcp::socket socket, Args&... args)
      : server_(server),
        id_(id),
        ws_(std::move(socket), args...),
        wake_(ws_.get_executor()),
        reader_done_(ws_.get_executor()),
        force_close_(ws_.get_executor()) {
    server_.add(this);
    boost::system::error_code ec;
    const auto peer = beast::get_lowest_layer(ws_).socket().remote_endpoint(ec);
    peer_ = ec ? std::string("unknown peer")
               : fmt::format("{}:{}", peer.address().to_string(), peer.port());
  }
  ~StreamConnection() override { server_.remove(this, admitted_); }

  awaitable<void> run();
  void stop() override;

 private:
  awaitable<bool> handshake();
  awaitable<void> refuse(http::status status, unsigned version, std::string_view why);
  awaitable<void> read_loop();
  awaitable<void> write_loop();
  awaitable<bool> send(const std::string& text);
  void note(std::string_view text) const {
    if (!server_.options().stream.quiet) say(fmt::format("client {}: {}", id_, text));
  }

  Server& server_;
  std::uint64_t id_;
  std::string peer_;
  websocket::stream<Stream> ws_;
  asio::steady_timer wake_;         // the writer sleeps here until its next message is due
  asio::steady_timer reader_done_;  // cancelled when the reader ends
  asio::steady_timer force_close_;  // closes the socket of a client that does not leave
  bool admitted_ = false;
  bool stopping_ = false;
  bool peer_gone_ = false;
  bool reader_running_ = false;
  bool finished_ = false;  // run() is over; only the reader may still hold the connection
  std::string end_reason_;
  std::uint64_t sent_ = 0;
};

template <class Stream>
void StreamConnection<Stream>::stop() {
  if (finished_) return;
  stopping_ = true;
  wake_.cancel();
  if (!admitted_) {
    // Still in its handshake: nothing to say to this client yet.
    beast::get_lowest_layer(ws_).close();
    return;
  }
  // A client that has stopped reading can hold a write forever; close its socket after a grace
  // period. run() cancels this timer when the connection ends sooner.
  force_close_.expires_after(close_grace);
  force_close_.async_wait([self = this->shared_from_this()](boost::system::error_code ec) {
    if (!ec) beast::get_lowest_layer(self->ws_).close();
  });
}

template <class Stream>
awaitable<void> StreamConnection<Stream>::refuse(http::status status, unsigned version,
                                                 std::string_view why) {
  ++server_.counters().refused;
  const auto reason = http::obsolete_reason(status);
  note(fmt::format("refused {} ({}): {} {}", peer_, why, static_cast<unsigned>(status),
                   std::string_view(reason.data(), reason.size())));
  http::response<http::string_body> res{status, version};
  res.set(http::field::server, "kestrune-feed");
  res.set(http::field::content_type, "text/plain");
  res.keep_alive(false);
  res.body() = fmt::format("{}\n", why);
  res.prepare_payload();
  auto& tcp_stream = beast::get_lowest_layer(ws_);
  tcp_stream.expires_after(5s);
  co_await http::async_write(ws_.next_layer(), res, use_tuple);
  if constexpr (is_tls) {
    co_await ws_.next_layer().async_shutdown(use_tuple);
  } else {
    boost::system::error_code ignored;
    tcp_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }
  tcp_stream.close();
}

template <class Stream>
awaitable<bool> StreamConnection<Stream>::handshake() {
  const auto& options = server_.options();
  auto& tcp_stream = beast::get_lowest_layer(ws_);
  tcp_stream.expires_after(handshake_time);

  if constexpr (is_tls) {
    // TLS first: the HTTP upgrade request travels inside it.
    auto [ec] = co_await ws_.next_layer().async_handshake(ssl::stream_base::server, use_tuple);
    if (ec) {
      note(fmt::format("TLS handshake with {} failed: {}", peer_, ec.message()));
      co_return false;
    }
  }

  // Read the upgrade request ourselves, to check its path and key before accepting it.
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  if (auto [ec, n] = co_await http::async_read(ws_.next_layer(), buffer, parser, use_tuple); ec) {
    if (!stopping_) note(fmt::format("no upgrade request from {}: {}", peer_, ec.message()));
    co_return false;
  }
  auto request = parser.release();

  const auto target = boost::urls::parse_origin_form(request.target());
  if (!target) {
    co_await refuse(http::status::bad_request, request.version(), "malformed request target");
    co_return false;
  }
  if (target->path() != options.path) {
    co_await refuse(http::status::not_found, request.version(),
                    fmt::format("no WebSocket endpoint at this path; try {}", options.path));
    co_return false;
  }
  if (!websocket::is_upgrade(request)) {
    co_await refuse(http::status::bad_request, request.version(),
                    "expected a WebSocket upgrade request");
    co_return false;
  }
  if (options.api_key) {
    // The key is accepted as sent (clients insert it without percent-encoding) or decoded.
    bool good = false;
    for (const auto& param : target->encoded_params()) {
      if (param.key != "api_key" || !param.has_value) continue;
      good = same_secret(param.value, *options.api_key) ||
             same_secret(param.value.decode(), *options.api_key);
      break;
    }
    if (!good) {
      co_await refuse(http::status::unauthorized, request.version(), "wrong or missing API key");
      co_return false;
    }
  }
  if (!server_.admits_more()) {
    co_await refuse(http::status::service_unavailable, request.version(),
                    "the feed takes no more clients");
    co_return false;
  }

  // From here on the WebSocket layer keeps its own time: a handshake limit, and no idle limit
  // because the client may legitimately stay silent between pongs.
  tcp_stream.expires_never();
  ws_.set_option(
      websocket::stream_base::timeout{handshake_time, websocket::stream_base::none(), false});
  ws_.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "kestrune-feed"); }));
  ws_.text(true);
  if (auto [ec] = co_await ws_.async_accept(request, use_tuple); ec) {
    note(fmt::format("WebSocket handshake with {} failed: {}", peer_, ec.message()));
    co_return false;
  }
  co_return true;
}

template <class Stream>
awaitable<bool> StreamConnection<Stream>::send(const std::string& text) {
  auto [ec, n] = co_await ws_.async_write(asio::buffer(text), use_tuple);
  if (ec) {
    if (end_reason_.empty()) end_reason_ = fmt::format("write failed: {}", ec.message());
    peer_gone_ = true;
    co_return false;
  }
  co_return true;
}

template <class Stream>
awaitable<void> StreamConnection<Stream>::read_loop() {
  reader_running_ = true;
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws_.async_read(buffer, use_tuple);
    if (ec) {
      if (end_reason_.empty())
        end_reason_ = ec == websocket::error::closed ? std::string("closed by the client")
                                                     : fmt::format("read failed: {}", ec.message());
      break;
    }
    auto& counters = server_.counters();
    if (ws_.got_text() && is_pong(beast::buffers_to_string(buffer.data())))
      ++counters.pongs;
    else
      ++counters.other_messages;
    buffer.consume(buffer.size());
  }
  peer_gone_ = true;
  reader_running_ = false;
  wake_.cancel();
  reader_done_.cancel();
}

template <class Stream>
awaitable<void> StreamConnection<Stream>::write_loop() {
  const auto& options = server_.options();
  const auto& stream = options.stream;
  auto& counters = server_.counters();

  const std::string status = status_message(true);
  if (const bool sent = co_await send(status); !sent) co_return;

  const auto start = SteadyClock::now();
  const auto alert_period =
      stream.rate > 0 ? seconds_to_duration(1.0 / stream.rate) : SteadyClock::duration::zero();
  const auto ping_period = seconds_to_duration(options.ping_interval);
  auto next_alert = start;
  auto next_ping = options.ping_interval > 0 ? start + ping_period : SteadyClock::time_point::max();

  while (!stopping_ && !peer_gone_) {
    const auto now = SteadyClock::now();
    if (now >= next_ping) {
      const std::string ping = ping_message();
      if (const bool sent = co_await send(ping); !sent) break;
      ++counters.pings;
      next_ping += ping_period;
      if (next_ping <= now) next_ping = now + ping_period;
      continue;
    }
    const bool more = stream.count == 0 || sent_ < stream.count;
    if (more && now >= next_alert) {
      const auto at = wall_now();
      auto scenario = make_scenario(stream.seed, sent_, at);
      if (options.stamp) scenario = stamped(std::move(scenario));
      const std::string alert = alert_message(scenario);
      server_.sending(sent_);
      if (const bool sent = co_await send(alert); !sent) break;
      ++counters.alerts;
      if (const auto plan = news_after(stream.seed, sent_, options.news_every)) {
        const auto news = news_context(
            stream.seed, sent_, symbol_of(stream.seed, plan->about_index), plan->breaking, at);
        const std::string news_text = news_message(news);
        if (const bool sent = co_await send(news_text); !sent) break;
        ++counters.news;
      }
      ++sent_;
      next_alert += alert_period;
      // A slow client is not owed a burst of everything it missed.
      if (now - next_alert > 1s) next_alert = now;
      continue;
    }
    if (!more && options.close_when_done) {
      if (end_reason_.empty()) end_reason_ = "all alerts sent";
      co_await ws_.async_close(
          websocket::close_reason(websocket::close_code::normal, "all alerts sent"), use_tuple);
      break;
    }
    wake_.expires_at(more ? std::min(next_alert, next_ping) : next_ping);
    co_await wake_.async_wait(use_tuple);
  }
}

template <class Stream>
awaitable<void> StreamConnection<Stream>::run() {
  if (const bool accepted = co_await handshake(); !accepted) co_return;
  admitted_ = true;
  server_.admitted();
  note(fmt::format("connected from {}", peer_));

  auto self = this->shared_from_this();
  asio::co_spawn(
      ws_.get_executor(), [self]() { return self->read_loop(); }, asio::detached);
  co_await write_loop();

  if (stopping_ && !peer_gone_) {
    if (end_reason_.empty()) end_reason_ = "feed stopping";
    co_await ws_.async_close(
        websocket::close_reason(websocket::close_code::going_away, "feed stopping"), use_tuple);
  }
  // Give the reader time to see the client's Close frame or the end of the stream.
  if (reader_running_) {
    reader_done_.expires_after(close_grace);
    co_await reader_done_.async_wait(use_tuple);
  }
  finished_ = true;
  force_close_.cancel();
  beast::get_lowest_layer(ws_).close();
  note(fmt::format("left after {} alerts ({})", sent_,
                   end_reason_.empty() ? "connection ended" : end_reason_));
}

// Starts a session over `Stream`, built from the accepted socket and `args`; the coroutine
// keeps the session alive until it ends.
template <class Stream, class... Args>
void start_session(Server& server, std::uint64_t id, tcp::socket socket, Args&... args) {
  auto connection =
      std::make_shared<StreamConnection<Stream>>(server, id, std::move(socket), args...);
  spawn_reporting(server.io(), [connection] { return connection->run(); });
}

}  // namespace kestrune_feed::ws
