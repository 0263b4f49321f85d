// AmqpUri: the parts of an amqp:// or amqps:// URI.
//
// Pure functions over text. The form is amqp[s]://[user[:password]@]host[:port][/vhost][?query]
// with percent-encoding in every part. Missing parts take the usual defaults: user and
// password "guest", host "localhost", port 5672 (amqps: 5671), vhost "/" when there is no
// path; an empty path segment ("amqp://host/") names the empty vhost. The query may carry
// `heartbeat` (seconds), `frame_max`, `channel_max` and `connection_timeout` (milliseconds: the
// limit on the TCP connect plus TLS handshake, and on the login handshake; 30 s for the former
// when absent); other query keys are ignored.
// Showing a URI with its password masked is url_mask.hpp's business.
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
  std::optional<std::uint16_t> heartbeat_seconds;  // absent: as the broker proposes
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

/// Parses an AMQP URI. The failure text never contains the URI (it may hold a password).
Result<AmqpUri, std::string> parse_amqp_uri(std::string_view text);

}  // namespace quorvel_common::rabbitmq
