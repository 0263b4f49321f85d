/*
 * Opens the listening socket, accepts WebSocket clients, keeps track of their connections and ends
 * the run. run_ws_server prepares TLS and the port first, so setup failures are reported before
 * anything is served; start then queues the coroutines that io.run() drives. That call returns
 * only when no work is pending, which is why stop has to end the accept, the signal wait, the
 * timer and the connections. One thread runs it all, so the counters, the connection set and the
 * stopping flag need no lock.
 */
#include "ws_server.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <csignal>
#include <fstream>

namespace kestrune_feed {
namespace ws {
namespace {

using namespace std::chrono_literals;

// Loads the certificate chain and its key; the failure text says which file and why.
std::optional<std::string> load_tls(ssl::context& ctx, const WsOptions& options) {
  boost::system::error_code ec;
  // Clients that offer nothing newer than TLS 1.1 fail the handshake.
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

std::optional<std::string> Server::listen() {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(options_.host, ec);
  if (ec) return fmt::format("'{}' is not an IP address", options_.host);
  // Only a warning: listening on other addresses is allowed, but the operator should know about
  // it.
  if (!address.is_loopback()) {
    say(fmt::format("warning: {} is not a loopback address: other machines can reach the feed",
                    options_.host));
  }
  const tcp::endpoint endpoint{address, options_.port};
  const auto where = fmt::format("{}:{}", options_.host, options_.port);
  if (acceptor_.open(endpoint.protocol(), ec); ec)
    return fmt::format("cannot listen on {}: {}", where, ec.message());
  // Has to come before bind to take effect. It lets a restarted feed take its port again while old
  // connections linger in the system. A failure here is not fatal, and bind overwrites the error
  // code.
  acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (acceptor_.bind(endpoint, ec); ec)
    return fmt::format("cannot listen on {}: {}", where, ec.message());
  if (acceptor_.listen(asio::socket_base::max_listen_connections, ec); ec)
    return fmt::format("cannot listen on {}: {}", where, ec.message());
  return std::nullopt;
}

void Server::start() {
  // Asks the socket instead of the options, because with port 0 only the socket knows the number
  // that was chosen.
  const auto local = acceptor_.local_endpoint();
  // An IPv6 address needs brackets in a URL, as in [::1]:8080, to separate its colons from the one
  // before the port.
  const auto host = local.address().is_v6() ? fmt::format("[{}]", local.address().to_string())
                                            : local.address().to_string();
  say(fmt::format(
      "listening on {}://{}:{}{} ({}{})", tls_ ? "wss" : "ws", host, local.port(), options_.path,
      options_.api_key ? "API key required" : "no API key",
      options_.max_clients ? fmt::format(", at most {} clients", options_.max_clients) : ""));
  // stop cancels this wait, which calls the handler with an error; the test keeps that from being
  // taken for a signal.
  signals_.async_wait([this](boost::system::error_code ec, int signal) {
    if (!ec) stop(signal == SIGINT ? "interrupted" : "terminated");
  });
  spawn_reporting(io_, [this] { return accept_loop(); });
  spawn_reporting(io_, [this] { return progress_loop(); });
}

awaitable<void> Server::accept_loop() {
  while (!stopping_) {
    // Errors arrive as a value in the tuple instead of an exception, so one failed accept does not
    // end the loop.
    auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
    // Closed by stop() or by the client limit: no more connections.
    if (stopping_ || !acceptor_.is_open()) break;
    if (ec) {
      // Out of descriptors or a connection reset before it was taken: wait a little, go on.
      say(fmt::format("accept failed: {}", ec.message()));
      // Without the pause, a lasting error such as too few descriptors would make the loop spin
      // and flood standard error.
      asio::steady_timer pause(io_, 100ms);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    boost::system::error_code ignored;
    // Sends small messages at once instead of gathering them. The connection also works without
    // the option, so a failure is ignored.
    socket.set_option(tcp::no_delay(true), ignored);
    if (tls_)
      start_tls_session(*this, next_id_++, std::move(socket), *tls_);
    else
      start_plain_session(*this, next_id_++, std::move(socket));
  }
}

awaitable<void> Server::progress_loop() {
  while (!stopping_) {
    progress_timer_.expires_after(1s);
    co_await progress_timer_.async_wait(use_tuple);
    // Cancelling the timer in stop ends the wait early, so the flag is checked again to avoid a
    // progress line after the stopping message.
    if (!stopping_) meter_.tick(counters_, SteadyClock::now());
  }
}

void Server::admitted() {
  ++counters_.clients;
  ++counters_.open_clients;
  // The new client is counted before the limit is tested: with a limit of 2, the second one closes
  // the acceptor. That ends the pending accept, and accept_loop leaves because the acceptor is no
  // longer open. Clients already connected carry on.
  if (!admits_more()) {
    // The last client the limit allows: take no further connections.
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }
}

void Server::remove(Connection* c, bool was_admitted) {
  connections_.erase(c);
  // A connection that never passed the handshake was not added to open_clients, so subtracting it
  // would throw the count off.
  if (was_admitted) --counters_.open_clients;
  // With the limit reached, the run ends only after the last connection is gone, so each admitted
  // client is served to its end.
  if (!admits_more() && connections_.empty() && !stopping_)
    stop(fmt::format("served {} {}", counters_.clients,
                     counters_.clients == 1 ? "client" : "clients"));
}

void Server::stop(std::string_view why) {
  if (stopping_) return;
  // Set before anything is cancelled, so the handlers and loops that wake up see it, and a second
  // call, for instance from remove, returns at once.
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
  // Closing flushes the buffered text, so a write error such as a full disk shows in the stream
  // state tested next.
  out.close();
  if (!out) return fmt::format("cannot write the send times to {}", options_.send_times_file);
  return std::nullopt;
}

}  // namespace ws

int run_ws_server(const WsOptions& options) {
  namespace asio = boost::asio;
  namespace ssl = asio::ssl;
  // The hint of 1 tells Asio that a single thread will run the context.
  asio::io_context io{1};
  // Declared before the server, which holds a pointer to it, so that it is destroyed after the
  // server.
  std::optional<ssl::context> tls;
  if (!options.cert_file.empty()) {
    tls.emplace(ssl::context::tls_server);
    if (auto failure = ws::load_tls(*tls, options)) {
      say(*failure);
      return 1;
    }
  }
  ws::Server server(io, options, tls ? &*tls : nullptr);
  if (auto failure = server.listen()) {
    say(*failure);
    return 1;
  }
  server.start();
  // Blocks for the whole run and returns once stop has ended the pending work. Only then are the
  // counters and send times final.
  io.run();
  say(summary_text(FeedMode::websocket, server.counters()));
  if (auto failure = server.write_send_times()) {
    say(*failure);
    return 1;
  }
  return 0;
}

}  // namespace kestrune_feed
