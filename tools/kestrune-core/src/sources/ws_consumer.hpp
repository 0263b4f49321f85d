// The WebSocket alert consumer: the task that feeds the display from a WebSocket alert server.
//
// The shell starts `run_websocket_consumer` once, with the server URL (already carrying the API
// key in its query), its own event sender and a shutdown receiver:
//
//     co_spawn(pool, run_websocket_consumer(url, events, shutdown), on_done);
//
// The task connects (ws, or wss with the system's trusted certificates, SNI and host-name
// verification), reads frames, hands each Text frame to `handle_text_message`, answers pings,
// and turns what it receives into `ConsumerEvent`s. Any failure ends the connection: the task
// logs it, sends `Disconnected`, waits `RECONNECT_DELAY` and connects again. It ends only when
// the shutdown signal is set (or its last sender is gone), closing an open connection with a
// Close frame (given `CLOSE_TIME_LIMIT` to be sent, after which the socket is closed), or giving
// up a connection attempt at once. An attempt has `CONNECT_TIME_LIMIT`; an open connection has no
// read or idle time-out and sends no pings of its own: TCP keepalive finds a silent peer. Two
// waits on the server are bounded: a write that makes no progress for `WRITE_STALL_LIMIT` (the
// server has stopped reading), and the end of the connection after the server's Close frame
// (`SERVER_CLOSE_TIME_LIMIT`); either fails the connection. A message longer than
// `MAX_DOCUMENT_BYTES` is read in parts, dropped and logged as unreadable; the connection stays.
// The URL is logged only up to its first "?", and no error text quotes it, so the API key never
// reaches the log.
//
// The task runs its connections on a strand of its own, whatever executor it is started on.
// Log target: kestrune_core::ws_consumer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <string>
#include <string_view>

#include "async/retry_wait.hpp"
#include "async/shutdown_signal.hpp"
#include "result.hpp"
#include "sources/consumer_event.hpp"

namespace simdjson::dom {
class parser;
}

namespace kestrune_core::ws_consumer {

/// Longest connection attempt (name lookup, TCP connect, TLS handshake, upgrade); one that
/// takes longer fails like any other.
inline constexpr std::chrono::seconds CONNECT_TIME_LIMIT{30};
/// Longest wait for the Close frame to be sent on shutdown before the socket is closed under it.
inline constexpr std::chrono::seconds CLOSE_TIME_LIMIT{3};
/// Longest wait, once the server's Close frame has been answered, for the server to end the
/// connection; then it is dropped.
inline constexpr std::chrono::seconds SERVER_CLOSE_TIME_LIMIT{5};
/// A write that takes no byte for this long fails the connection: the server no longer reads.
inline constexpr std::chrono::seconds WRITE_STALL_LIMIT{10};
/// TCP keepalive: idle time before the first probe, and time between probes.
inline constexpr std::chrono::seconds KEEPALIVE_IDLE{30};
inline constexpr std::chrono::seconds KEEPALIVE_INTERVAL{10};

/// The bounds an open connection applies to the server; the defaults are the program's.
struct ConnectionLimits {
  std::chrono::milliseconds server_close = SERVER_CLOSE_TIME_LIMIT;
  std::chrono::milliseconds write_stall = WRITE_STALL_LIMIT;
};

/// The consumer task. Returns only through shutdown; every failure is logged and retried.
/// `tap` sees the text of every Text message the consumer reads (not those over the limit).
boost::asio::awaitable<void> run_websocket_consumer(std::string url, ConsumerEventSender events,
                                                    quorvel_common::ShutdownReceiver shutdown,
                                                    DocumentTap tap = {},
                                                    ConnectionLimits limits = {});

/// Turns on no-delay and keepalive (`KEEPALIVE_IDLE`, `KEEPALIVE_INTERVAL`, the system's probe
/// count) on the TCP socket under a connection. True when keepalive was set; a failure to set
/// no-delay is ignored.
bool enable_tcp_keepalive(boost::asio::ip::tcp::socket& socket);

/// What the connection must send after a Text frame has been handled.
enum class Reply { None, Pong };

/// Reads one Text frame's text as a server message and acts on it: an Alert becomes a `Row`
/// event, a NewsContext a `News` event, a Status `Connected` or `Disconnected`, and a Ping asks
/// for the pong. A text that cannot be read is logged (WARN, with the reason and the text as
/// `text_for_log` shows it) and dropped.
Reply handle_text_message(std::string_view text, simdjson::dom::parser& parser,
                          const ConsumerEventSender& events);

}  // namespace kestrune_core::ws_consumer
