// kestrune-feed ws: a WebSocket alert server on Beast and Asio coroutines.
//
// Everything runs on one I/O thread, so the server's counters and its set of connections need no
// lock. Each connection has a writer (the connection's own coroutine: Status, then alerts, news
// and pings on their schedule) and a reader (a second coroutine counting the client's pongs and
// noticing its departure); Beast allows one read and one write in flight at a time, which is
// exactly that.
#include <fmt/format.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>
#include <csignal>
#include <fstream>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "feed_documents.hpp"
#include "feed_options.hpp"
#include "feed_report.hpp"

namespace kestrune_feed {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::awaitable;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Outcomes such as a refused handshake or a departed client are expected here, so operations
// complete with their error code instead of throwing.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A client gets this long to finish its TLS and HTTP handshake.
constexpr auto handshake_time = 30s;
// After the feed decides to stop, a client gets this long to answer the Close frame before its
// socket is closed under it.
constexpr auto close_grace = 3s;

SteadyClock::duration seconds_to_duration(double seconds) {
  return std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
}

Instant wall_now() {
  return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

// Compares without stopping at the first difference, so the time taken says nothing of the key.
bool same_secret(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  return diff == 0;
}

class Connection {
 public:
  virtual ~Connection() = default;
  virtual void stop() = 0;
};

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
  template <class Stream, class... Args>
  void spawn_connection(tcp::socket socket, Args&... args);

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

std::optional<std::string> Server::listen() {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(options_.host, ec);
  if (ec) return fmt::format("'{}' is not an IP address", options_.host);
  if (!address.is_loopback()) {
    say(fmt::format("warning: {} is not a loopback address: other machines can reach the feed",
                    options_.host));
  }
  const tcp::endpoint endpoint{address, options_.port};
  const auto where = fmt::format("{}:{}", options_.host, options_.port);
  if (acceptor_.open(endpoint.protocol(), ec); ec)
    return fmt::format("cannot listen on {}: {}", where, ec.message());
  acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (acceptor_.bind(endpoint, ec); ec)
    return fmt::format("cannot listen on {}: {}", where, ec.message());
  if (acceptor_.listen(asio::socket_base::max_listen_connections, ec); ec)
    return fmt::format("cannot listen on {}: {}", where, ec.message());
  return std::nullopt;
}

void Server::start() {
  const auto local = acceptor_.local_endpoint();
  const auto host = local.address().is_v6() ? fmt::format("[{}]", local.address().to_string())
                                            : local.address().to_string();
  say(fmt::format(
      "listening on {}://{}:{}{} ({}{})", tls_ ? "wss" : "ws", host, local.port(), options_.path,
      options_.api_key ? "API key required" : "no API key",
      options_.max_clients ? fmt::format(", at most {} clients", options_.max_clients) : ""));
  signals_.async_wait([this](boost::system::error_code ec, int signal) {
    if (!ec) stop(signal == SIGINT ? "interrupted" : "terminated");
  });
  spawn_reporting(io_, [this] { return accept_loop(); });
  spawn_reporting(io_, [this] { return progress_loop(); });
}

template <class Stream, class... Args>
void Server::spawn_connection(tcp::socket socket, Args&... args) {
  auto connection =
      std::make_shared<StreamConnection<Stream>>(*this, next_id_++, std::move(socket), args...);
  spawn_reporting(io_, [connection] { return connection->run(); });
}

awaitable<void> Server::accept_loop() {
  while (!stopping_) {
    auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
    // Closed by stop() or by the client limit: no more connections.
    if (stopping_ || !acceptor_.is_open()) break;
    if (ec) {
      // Out of descriptors or a connection reset before it was taken: wait a little, go on.
      say(fmt::format("accept failed: {}", ec.message()));
      asio::steady_timer pause(io_, 100ms);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (tls_)
      spawn_connection<beast::ssl_stream<beast::tcp_stream>>(std::move(socket), *tls_);
    else
      spawn_connection<beast::tcp_stream>(std::move(socket));
  }
}

awaitable<void> Server::progress_loop() {
  while (!stopping_) {
    progress_timer_.expires_after(1s);
    co_await progress_timer_.async_wait(use_tuple);
    if (!stopping_) meter_.tick(counters_, SteadyClock::now());
  }
}

void Server::admitted() {
  ++counters_.clients;
  ++counters_.open_clients;
  if (!admits_more()) {
    // The last client the limit allows: take no further connections.
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }
}

void Server::remove(Connection* c, bool was_admitted) {
  connections_.erase(c);
  if (was_admitted) --counters_.open_clients;
  if (!admits_more() && connections_.empty() && !stopping_)
    stop(fmt::format("served {} {}", counters_.clients,
                     counters_.clients == 1 ? "client" : "clients"));
}

void Server::stop(std::string_view why) {
  if (stopping_) return;
  stopping_ = true;
  say(fmt::format("stopping ({})", why));
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  signals_.cancel(ignored);
  progress_timer_.cancel();
  // stop() of a connection never removes it from the set synchronously, so iterating is safe.
  for (auto* c : connections_) c->stop();
}

std::optional<std::string> Server::write_send_times() const {
  if (options_.send_times_file.empty()) return std::nullopt;
  std::string text;
  for (const auto& [index, at] : send_times_) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch());
    text += fmt::format("{} {}\n", index, ns.count());
  }
  std::ofstream out(options_.send_times_file, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) return fmt::format("cannot write the send times to {}", options_.send_times_file);
  return std::nullopt;
}

// Loads the certificate chain and its key; the failure text says which file and why.
std::optional<std::string> load_tls(ssl::context& ctx, const WsOptions& options) {
  boost::system::error_code ec;
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  if (ctx.use_certificate_chain_file(options.cert_file, ec); ec)
    return fmt::format("cannot load the TLS certificate {}: {}", options.cert_file, ec.message());
  if (ctx.use_private_key_file(options.key_file, ssl::context::pem, ec); ec)
    return fmt::format("cannot load the TLS key {}: {}", options.key_file, ec.message());
  if (SSL_CTX_check_private_key(ctx.native_handle()) != 1)
    return fmt::format("the TLS key {} does not belong to the certificate {}", options.key_file,
                       options.cert_file);
  return std::nullopt;
}

}  // namespace

int run_ws_server(const WsOptions& options) {
  asio::io_context io{1};
  std::optional<ssl::context> tls;
  if (!options.cert_file.empty()) {
    tls.emplace(ssl::context::tls_server);
    if (auto failure = load_tls(*tls, options)) {
      say(*failure);
      return 1;
    }
  }
  Server server(io, options, tls ? &*tls : nullptr);
  if (auto failure = server.listen()) {
    say(*failure);
    return 1;
  }
  server.start();
  io.run();
  say(summary_text(FeedMode::websocket, server.counters()));
  if (auto failure = server.write_send_times()) {
    say(*failure);
    return 1;
  }
  return 0;
}

}  // namespace kestrune_feed
