#include "sources/ws_consumer.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <simdjson.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "async/attempt.hpp"
#include "async/retry_wait.hpp"
#include "model/document_limit.hpp"
#include "model/escaped_text.hpp"
#include "model/server_message.hpp"
#include "sources/write_watch.hpp"
#include "sources/ws_close_frame.hpp"
#include "sources/ws_url.hpp"

namespace kestrune_core::ws_consumer {

namespace net = boost::asio;
using quorvel_common::Abandoned;
using quorvel_common::AfterWait;
using quorvel_common::attempt_until_shutdown;
using quorvel_common::ShutdownReceiver;
using quorvel_common::wait_to_retry;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;
using net::awaitable;
using net::ip::tcp;
using quorvel_common::Err;
using quorvel_common::Result;
using quorvel_common::Unit;
using Status = quorvel_common::Status<std::string>;
using namespace net::experimental::awaitable_operators;

namespace {

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

/// Bytes read at a time from the part of a message past MAX_DOCUMENT_BYTES, which is dropped.
constexpr std::size_t DROPPED_PART_BYTES = 64 * 1024;

std::string seconds_text(std::chrono::milliseconds limit) {
  return fmt::format("{:g} s", std::chrono::duration<double>(limit).count());
}

using PlainStream = websocket::stream<WriteWatch<tcp::socket>>;
using TlsStream = websocket::stream<WriteWatch<ssl::stream<tcp::socket>>>;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// ---- opening a connection -------------------------------------------------------------------

// Resolves the URL's host and opens TCP to its port, trying each resolved address in turn.
awaitable<Status> connect_tcp(tcp::socket& socket, const WsUrl& url) {
  tcp::resolver resolver(socket.get_executor());
  auto [resolve_error, endpoints] = co_await resolver.async_resolve(url.host, url.port, use_tuple);
  if (resolve_error) {
    co_return Err{
        fmt::format("failed to resolve host `{}`: {}", url.host, resolve_error.message())};
  }
  auto [connect_error, endpoint] = co_await net::async_connect(socket, endpoints, use_tuple);
  if (connect_error) {
    co_return Err{
        fmt::format("failed to connect to {}:{}: {}", url.host, url.port, connect_error.message())};
  }
  co_return Unit{};
}

// Runs the TLS handshake with the URL's host as server name, and accepts only a certificate
// that chains to a trusted root and is valid for that host.
awaitable<Status> tls_handshake(ssl::stream<tcp::socket>& stream, const WsUrl& url) {
  SSL* session = stream.native_handle();
  error_code not_an_address;
  net::ip::make_address(url.host, not_an_address);
  X509_VERIFY_PARAM* verify = SSL_get0_param(session);
  bool prepared = false;
  if (not_an_address) {
    // SNI carries host names only, never an address.
    X509_VERIFY_PARAM_set_hostflags(verify, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    prepared = SSL_set_tlsext_host_name(session, url.host.c_str()) == 1 &&
               X509_VERIFY_PARAM_set1_host(verify, url.host.c_str(), url.host.size()) == 1;
  } else {
    prepared = X509_VERIFY_PARAM_set1_ip_asc(verify, url.host.c_str()) == 1;
  }
  if (!prepared) co_return Err{fmt::format("TLS setup failed for host `{}`", url.host)};

  auto [error] = co_await stream.async_handshake(ssl::stream_base::client, use_tuple);
  if (error) {
    std::string text = "TLS handshake failed: " + error.message();
    if (const long result = SSL_get_verify_result(session); result != X509_V_OK) {
      text += fmt::format(" ({})", X509_verify_cert_error_string(result));
    }
    co_return Err{std::move(text)};
  }
  co_return Unit{};
}

// The opening handshake, built from the URL alone. Yields the response's status line.
template <class Ws>
awaitable<Result<std::string, std::string>> websocket_handshake(Ws& ws, const WsUrl& url) {
  // No extra header: Beast's default User-Agent is taken out, and no subprotocol or extension
  // is offered.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& request) { request.erase(http::field::user_agent); }));
  websocket::response_type response;
  auto [error] = co_await ws.async_handshake(response, url.host_header, url.target, use_tuple);
  if (error == websocket::error::upgrade_declined) {
    // The server's own reason phrase and body are not repeated: only the standard phrase.
    co_return Err{fmt::format("WebSocket handshake refused by the server: HTTP {} {}",
                              response.result_int(), http::obsolete_reason(response.result()))};
  }
  if (error) co_return Err{"WebSocket handshake failed: " + error.message()};
  co_return fmt::format("{} {}", response.result_int(), http::obsolete_reason(response.result()));
}

// ---- reading frames -------------------------------------------------------------------------

std::optional<CloseFrame> close_frame_of(const websocket::close_reason& reason) {
  if (!reason) return std::nullopt;
  return CloseFrame{reason.code, std::string(reason.reason.data(), reason.reason.size())};
}

// The server's Close frame and what follows it. Beast answers the frame inside the read and
// then waits for the server to end the connection, which a server may never do: the timer drops
// the connection once the limit has passed. Its handler holds the connection and this record
// only weakly, so an expiry after the connection has gone touches nothing.
struct ServerClose {
  explicit ServerClose(const net::any_io_executor& executor) : timer(executor) {}
  net::steady_timer timer;
  bool received = false;
  bool dropped = false;  // by the timer
};

template <class Ws>
void drop_after(const std::shared_ptr<Ws>& connection, const std::shared_ptr<ServerClose>& close,
                std::chrono::milliseconds limit) {
  close->received = true;
  close->timer.expires_after(limit);
  close->timer.async_wait([connection = std::weak_ptr<Ws>(connection),
                           weak_close = std::weak_ptr<ServerClose>(close)](error_code cancelled) {
    const auto ws = connection.lock();
    const auto close = weak_close.lock();
    if (cancelled || !ws || !close) return;
    close->dropped = true;
    error_code ignored;
    beast::get_lowest_layer(*ws).close(ignored);
  });
}

// The failure text for a read that ended the connection.
template <class Ws>
std::string read_failure(const Ws& ws, error_code error, const ServerClose& close,
                         const ConnectionLimits& limits) {
  if (ws.next_layer().stalled()) {
    return fmt::format("a write to the server made no progress for {}",
                       seconds_text(limits.write_stall));
  }
  if (error == websocket::error::closed || close.received) {
    spdlog::info("Alert WS: received Close frame from server: {}",
                 describe_close_frame(close_frame_of(ws.reason())));
    if (close.dropped) {
      return fmt::format(
          "Connection closed by server (not ended by the server within {} of its "
          "Close frame)",
          seconds_text(limits.server_close));
    }
    return "Connection closed by server";
  }
  // The peer closed TCP without a Close frame; over TLS that shows as a truncated stream.
  if (error == net::error::eof || error == ssl::error::stream_truncated) {
    return "WebSocket stream ended";
  }
  return "WebSocket receive error: " + error.message();
}

// Reads the next message. Up to MAX_DOCUMENT_BYTES and one byte more are kept in `buffer`,
// enough to tell a message at the limit from one over it; the rest of a longer message is read
// in parts and dropped, so that it costs no memory and the connection stays. Yields the
// message's whole size; `buffer` holds the message when that is at most MAX_DOCUMENT_BYTES.
template <class Ws>
awaitable<std::tuple<error_code, std::size_t>> read_message(Ws& ws, beast::flat_buffer& buffer) {
  std::size_t size = 0;
  do {
    const std::size_t room =
        size <= MAX_DOCUMENT_BYTES ? MAX_DOCUMENT_BYTES + 1 - size : DROPPED_PART_BYTES;
    auto [error, part] = co_await ws.async_read_some(buffer, room, use_tuple);
    if (error) co_return std::tuple{error, size};
    size += part;
    if (size > MAX_DOCUMENT_BYTES) buffer.clear();
  } while (!ws.is_message_done());
  co_return std::tuple{error_code{}, size};
}

template <class Ws>
awaitable<void> send_close_frame(Ws& ws) {
  const websocket::close_reason no_reason;
  co_await ws.async_close(no_reason, use_tuple);
}

// Closes the socket under the connection once `limit` expires; a cancelled wait does nothing.
template <class Ws>
awaitable<void> close_socket_at(Ws& ws, net::steady_timer& limit) {
  auto [cancelled] = co_await limit.async_wait(use_tuple);
  if (cancelled) co_return;
  error_code ignored;
  beast::get_lowest_layer(ws).close(ignored);
}

// Sends the Close frame, or gives up after CLOSE_TIME_LIMIT by closing the socket: the frame
// waits for any write in flight, and a write to a server that no longer reads (its buffers
// full) would otherwise never end.
template <class Ws>
awaitable<void> close_within_limit(Ws& ws) {
  net::steady_timer limit(co_await net::this_coro::executor);
  limit.expires_after(CLOSE_TIME_LIMIT);
  auto close = send_close_frame(ws);
  auto give_up = close_socket_at(ws, limit);
  auto first_to_end = std::move(close) || std::move(give_up);
  co_await std::move(first_to_end);
}

// Sends a Close frame without status code and leaves without waiting for the server's reply.
// Runs once per connection, whichever of the frame reader and the signal watcher gets here first.
template <class Ws>
awaitable<void> close_connection(Ws& ws, bool& closing) {
  if (closing) co_return;
  closing = true;
  spdlog::info("Shutdown signal received, closing WebSocket");
  // Stop receiving: the read in flight, and the close's own wait for the server's Close frame,
  // end at once. The Close frame is still written: the failed read can only be taken up on this
  // strand, after the close below has handed its frame to the socket.
  error_code ignored;
  beast::get_lowest_layer(ws).shutdown(tcp::socket::shutdown_receive, ignored);
  // Not open means the server's Close frame has come in and Beast is answering it already. A
  // failure to send is ignored. The close runs as a coroutine of its own, shielded from
  // cancellation: when the frame reader ends first, the race between the two must not take the
  // Close frame back.
  if (ws.is_open()) {
    auto close = close_within_limit(ws);
    auto shielded = net::bind_cancellation_slot(net::cancellation_slot(), net::use_awaitable);
    const auto executor = co_await net::this_coro::executor;
    co_await net::co_spawn(executor, std::move(close), std::move(shielded));
  }
}

// Reads messages until the connection fails or is closed on shutdown. Each message is handled
// completely, replies included, before the next one is read, and the shutdown signal is looked
// at before each message, also when both are ready.
template <class Ws>
awaitable<Status> read_frames(const std::shared_ptr<Ws>& connection, bool& closing,
                              const ConsumerEventSender& events, ShutdownReceiver& shutdown,
                              simdjson::dom::parser& parser, const DocumentTap& tap,
                              const ConnectionLimits& limits) {
  Ws& ws = *connection;
  auto server_close = std::make_shared<ServerClose>(ws.get_executor());
  // Beast answers a ping with a pong of the same payload inside the read, after this callback,
  // and a Close frame with its own.
  ws.control_callback([connection = std::weak_ptr<Ws>(connection), server_close, limits](
                          websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) {
      spdlog::info("Received WS ping, sending WS pong");
    } else if (kind == websocket::frame_type::pong) {
      spdlog::debug("Received WebSocket pong");
    } else if (const auto ws = connection.lock()) {
      drop_after(ws, server_close, limits.server_close);
    }
  });
  beast::flat_buffer buffer;
  for (;;) {
    if (closing || shutdown.value()) break;
    auto [error, size] = co_await read_message(ws, buffer);
    if (closing || shutdown.value()) break;
    if (error) co_return Err{read_failure(ws, error, *server_close, limits)};

    if (!ws.got_text()) {
      spdlog::debug("Received binary message (ignored)");
    } else if (size > MAX_DOCUMENT_BYTES) {
      spdlog::warn("Failed to parse WebSocket message: {}", document_too_large(size));
      events.send(ConsumerEvent::Unreadable{});
    } else {
      const std::string_view text(static_cast<const char*>(buffer.cdata().data()), size);
      if (tap) tap(text);
      if (handle_text_message(text, parser, events) == Reply::Pong) {
        ws.text(true);
        // A failed send is left to the next read to notice.
        co_await ws.async_write(net::buffer(PONG_DOCUMENT.data(), PONG_DOCUMENT.size()), use_tuple);
      }
    }
    buffer.clear();
  }
  co_await close_connection(ws, closing);
  co_return Unit{};
}

// Waits for the signal to be set and then closes the connection, which ends the frame reader's
// read. Every sender gone also ends the wait: the signal can then never be set, and nobody is
// left to ask for alerts, so the connection is closed as on shutdown rather than watched forever.
template <class Ws>
awaitable<Status> watch_shutdown(Ws& ws, bool& closing, ShutdownReceiver& shutdown) {
  while (!shutdown.value()) {
    const bool may_change = co_await shutdown.changed();
    if (!may_change) break;
  }
  co_await close_connection(ws, closing);
  co_return Unit{};
}

// Opens the connection: TCP, the TLS handshake for wss, then the upgrade. Yields the upgrade
// response's status line. Owns what it uses, since an abandoned attempt may outlive its caller.
template <class Ws>
awaitable<Result<std::string, std::string>> open_connection(std::shared_ptr<Ws> ws, WsUrl url) {
  if (auto connected = co_await connect_tcp(beast::get_lowest_layer(*ws), url); !connected) {
    co_return Err{std::move(connected).error()};
  }
  if constexpr (std::is_same_v<Ws, TlsStream>) {
    if (auto secured = co_await tls_handshake(ws->next_layer().next_layer(), url); !secured) {
      co_return Err{std::move(secured).error()};
    }
  }
  co_return co_await websocket_handshake(*ws, url);
}

template <class Ws>
awaitable<Status> open_and_consume(std::shared_ptr<Ws> connection, const WsUrl& url,
                                   const ConsumerEventSender& events, ShutdownReceiver& shutdown,
                                   simdjson::dom::parser& parser, const DocumentTap& tap,
                                   const ConnectionLimits& limits) {
  // Named awaitables: g++ 12 mishandles temporaries built inside a co_await expression.
  auto opening = open_connection(connection, url);
  auto opening_or_stop = attempt_until_shutdown(std::move(opening), shutdown, CONNECT_TIME_LIMIT);
  auto opened = co_await std::move(opening_or_stop);
  if (const auto* given_up = std::get_if<Abandoned>(&opened)) {
    // The attempt may still be waiting on the socket: closing it ends that wait.
    error_code ignored;
    beast::get_lowest_layer(*connection).close(ignored);
    if (*given_up == Abandoned::Shutdown) {
      spdlog::info("Shutdown requested, stopping WebSocket connection attempt");
      co_return Unit{};
    }
    co_return Err{
        fmt::format("connection attempt took longer than {} s", CONNECT_TIME_LIMIT.count())};
  }
  auto& status = std::get<0>(opened);
  if (!status) co_return Err{std::move(status).error()};

  Ws& ws = *connection;
  const bool keepalive = enable_tcp_keepalive(beast::get_lowest_layer(ws));
  spdlog::info("WebSocket connected (status: {}, TCP keepalive: {})", *status,
               keepalive ? "enabled" : "unavailable");
  events.send(ConsumerEvent::Connected{});
  ws.next_layer().watch_writes(limits.write_stall);
  // A long message is read in parts and dropped (read_message), not refused by closing.
  ws.read_message_max(0);

  // The reader and the watcher share the connection on this strand. Whichever ends first ends
  // the other: a failed read stops the watch, a close on shutdown ends the read.
  bool closing = false;
  auto ended = co_await (read_frames(connection, closing, events, shutdown, parser, tap, limits) ||
                         watch_shutdown(ws, closing, shutdown));
  co_return std::visit([](Status& status) { return std::move(status); }, ended);
}

awaitable<Status> connect_and_consume_with(const std::string& url,
                                           const ConsumerEventSender& events,
                                           ShutdownReceiver& shutdown,
                                           simdjson::dom::parser& parser, const DocumentTap& tap,
                                           const ConnectionLimits& limits) {
  spdlog::info("Connecting to WebSocket: {}", url_for_log(url));
  const auto parsed = parse_ws_url(url);
  if (!parsed) co_return Err{parsed.error()};
  const auto executor = co_await net::this_coro::executor;

  if (!parsed->tls) {
    auto ws = std::make_shared<PlainStream>(executor);
    co_return co_await open_and_consume(std::move(ws), *parsed, events, shutdown, parser, tap,
                                        limits);
  }
  // The system's trust store (honouring SSL_CERT_FILE and SSL_CERT_DIR), read for each
  // connection so that changes to it apply at the next attempt.
  ssl::context tls(ssl::context::tls_client);
  error_code error;
  tls.set_default_verify_paths(error);
  if (error) co_return Err{"cannot load the trusted certificates: " + error.message()};
  tls.set_verify_mode(ssl::verify_peer);
  auto ws = std::make_shared<TlsStream>(executor, tls);
  co_return co_await open_and_consume(std::move(ws), *parsed, events, shutdown, parser, tap,
                                      limits);
}

awaitable<void> consumer_loop(std::string url, ConsumerEventSender events,
                              ShutdownReceiver shutdown, DocumentTap tap, ConnectionLimits limits) {
  simdjson::dom::parser parser;
  for (;;) {
    if (shutdown.value()) {
      spdlog::info("Shutdown requested, stopping WebSocket consumer");
      co_return;
    }
    const Status ended =
        co_await connect_and_consume_with(url, events, shutdown, parser, tap, limits);
    if (ended) co_return;
    spdlog::error("WebSocket error: {}", ended.error());
    events.send(ConsumerEvent::Disconnected{});

    auto waiting = wait_to_retry(shutdown);
    if (co_await std::move(waiting) == AfterWait::Stop) co_return;
    spdlog::info("Reconnecting to WebSocket...");
  }
}

}  // namespace

awaitable<void> run_websocket_consumer(std::string url, ConsumerEventSender events,
                                       ShutdownReceiver shutdown, DocumentTap tap,
                                       ConnectionLimits limits) {
  // The connection's completions and the signal's wake-ups run one at a time on a strand of
  // this task's own, whatever executor the task was started on.
  auto strand = net::make_strand(co_await net::this_coro::executor);
  auto loop =
      consumer_loop(std::move(url), std::move(events), std::move(shutdown), std::move(tap), limits);
  co_await net::co_spawn(strand, std::move(loop), net::use_awaitable);
}

bool enable_tcp_keepalive(tcp::socket& socket) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);

  error_code error;
  socket.set_option(net::socket_base::keep_alive(true), error);
  if (error) return false;
  const int fd = socket.native_handle();
  const int idle = static_cast<int>(KEEPALIVE_IDLE.count());
  const int interval = static_cast<int>(KEEPALIVE_INTERVAL.count());
  return ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 &&
         ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0;
}

Reply handle_text_message(std::string_view text, simdjson::dom::parser& parser,
                          const ConsumerEventSender& events) {
  auto message = read_server_message(text, parser);
  if (!message) {
    // The text as received, up to a limit, with its control characters escaped: it cannot
    // break the line in two, reach a terminal reading the log as escape sequences, or fill the
    // disk.
    spdlog::warn("Failed to parse WebSocket message: {} - {}", message.error(), text_for_log(text));
    events.send(ConsumerEvent::Unreadable{});
    return Reply::None;
  }
  return std::visit(Overloaded{
                        [&](AlertMessage& alert) {
                          events.send(ConsumerEvent::Row{std::move(alert.row)});
                          return Reply::None;
                        },
                        [&](NewsContextMessage& news) {
                          spdlog::debug("Received NewsContext for {}", news.context.symbol);
                          events.send(ConsumerEvent::News{std::move(news.context)});
                          return Reply::None;
                        },
                        [&](StatusMessage status) {
                          spdlog::debug("Received status: connected={}", status.connected);
                          if (status.connected) {
                            events.send(ConsumerEvent::Connected{});
                          } else {
                            events.send(ConsumerEvent::Disconnected{});
                          }
                          return Reply::None;
                        },
                        [](PingMessage) {
                          spdlog::info("Received app-level ping, sending text pong");
                          return Reply::Pong;
                        },
                    },
                    *message);
}

}  // namespace kestrune_core::ws_consumer
