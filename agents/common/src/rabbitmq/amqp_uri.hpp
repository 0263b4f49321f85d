// AmqpUri: the parts of an amqp:// or amqps:// URI.
//
// Pure functions over text. The form is amqp[s]://[user[:password]@]host[:port][/vhost][?query]
// with percent-encoding in every part. Missing parts take the usual defaults: user and
// password "guest", host "localhost", port 5672 (amqps: 5671), vhost "/" when there is no
// path; an empty path segment ("amqp://host/") names the empty vhost. The query may carry
// `heartbeat` (seconds; 15 when absent), `frame_max`, `channel_max` and `connection_timeout`
// (milliseconds: the limit on the TCP connect plus TLS handshake, and on the login handshake; 30 s
// for the former when absent); other query keys are ignored. Showing a URI with its password masked
// is url_mask.hpp's business.
//
//     auto uri = parse_amqp_uri("amqp://u:p@broker:5673/prod?heartbeat=10");
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace quorvel_common::rabbitmq {

struct AmqpUri {
  bool tls = false;
  std::string host = "localhost";
  std::uint16_t port = 5672;
  std::string user = "guest";
  std::string password = "guest";
  std::string vhost = "/";
  std::optional<std::uint16_t> heartbeat_seconds;  // absent: DEFAULT_HEARTBEAT
  std::optional<std::uint32_t> frame_max;
  std::optional<std::uint16_t> channel_max;
  std::optional<std::chrono::milliseconds> connection_timeout;

  friend bool operator==(const AmqpUri&, const AmqpUri&) = default;
};

/// How long opening a connection (TCP connect, then the TLS handshake for amqps) may take when
/// the URI sets no `connection_timeout`.
inline constexpr std::chrono::milliseconds DEFAULT_CONNECTION_TIMEOUT{30'000};

/// The time limit on opening a connection to `uri`: its `connection_timeout`, else
/// DEFAULT_CONNECTION_TIMEOUT.
inline std::chrono::milliseconds connection_time_limit(const AmqpUri& uri) {
  return uri.connection_timeout.value_or(DEFAULT_CONNECTION_TIMEOUT);
}

/// The heartbeat interval asked for when the URI sets none. A link that goes silent without
/// closing is then declared lost after two missed heartbeats, about 30 s, where the broker's
/// usual proposal of 60 s would take minutes.
inline constexpr std::uint16_t DEFAULT_HEARTBEAT_SECONDS = 15;

/// The heartbeat interval to ask the broker for, in seconds: the URI's `heartbeat` (0 turns
/// heartbeats off), else DEFAULT_HEARTBEAT_SECONDS. The broker's proposal wins when it is
/// smaller and not 0.
inline std::uint16_t requested_heartbeat(const AmqpUri& uri) {
  return uri.heartbeat_seconds.value_or(DEFAULT_HEARTBEAT_SECONDS);
}

/// Parses an AMQP URI. The failure text never contains the URI (it may hold a password).
Result<AmqpUri, std::string> parse_amqp_uri(std::string_view text);

}  // namespace quorvel_common::rabbitmq
