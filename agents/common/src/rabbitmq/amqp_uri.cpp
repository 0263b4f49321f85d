/*
 * Turns URI text into an AmqpUri by letting Boost.URL split it, then overwriting the struct's
 * defaults with the parts that are present. Scheme, authority, user info, host, port, path and
 * query are taken in that order, and the first bad part ends the parse with an error text. The
 * parsed view points into the caller's text, while the result holds its own decoded strings.
 */
#include "rabbitmq/amqp_uri.hpp"

#include <fmt/format.h>
#include <boost/url/grammar/ci_string.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <charconv>
#include <limits>

namespace quorvel_common::rabbitmq {

namespace {

template <class Int>
std::optional<Int> parse_unsigned(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits: "10s", "-1" and an empty value all fail.
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  // Parsing in 64 bits first lets a narrower type be range-checked: 70000 for a 16-bit field is
  // rejected here, not wrapped to 4464.
  if (value > std::numeric_limits<Int>::max()) return std::nullopt;
  return static_cast<Int>(value);
}

// Reads one numeric query parameter into `field`; the failure text names the key.
template <class Int, class Field>
std::optional<std::string> read_number(Field& field, std::string_view key, std::string_view value) {
  auto number = parse_unsigned<Int>(value);
  if (!number) return fmt::format("invalid value for '{}' in the AMQP URI query", key);
  // The explicit conversion serves both plain optional numbers and the optional milliseconds of
  // `connection_timeout`.
  field = Field(*number);
  return std::nullopt;
}

// Reads one query parameter into `uri`; unknown keys are ignored.
std::optional<std::string> apply_query_parameter(AmqpUri& uri, std::string_view key,
                                                 std::string_view value) {
  if (key == "heartbeat") return read_number<std::uint16_t>(uri.heartbeat_seconds, key, value);
  if (key == "frame_max") return read_number<std::uint32_t>(uri.frame_max, key, value);
  if (key == "channel_max") return read_number<std::uint16_t>(uri.channel_max, key, value);
  if (key == "connection_timeout") {
    return read_number<std::uint32_t>(uri.connection_timeout, key, value);
  }
  return std::nullopt;
}

}  // namespace

Result<AmqpUri, std::string> parse_amqp_uri(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return Err{std::string("invalid AMQP URI: not a valid URI")};
  const boost::urls::url_view& u = *parsed;

  AmqpUri uri;
  if (boost::urls::grammar::ci_is_equal(u.scheme(), "amqps")) {
    uri.tls = true;
    // Set before the port is read, so that an explicit port still replaces it.
    uri.port = 5671;
  } else if (!boost::urls::grammar::ci_is_equal(u.scheme(), "amqp")) {
    return Err{fmt::format("invalid AMQP URI: unsupported scheme '{}' (expected amqp or amqps)",
                           std::string_view(u.scheme()))};
  }
  if (!u.has_authority()) return Err{std::string("invalid AMQP URI: no host part after '//'")};
  if (u.has_fragment()) return Err{std::string("invalid AMQP URI: a fragment is not allowed")};

  if (u.has_userinfo()) {
    uri.user = u.user();
    // "bob@" keeps the default password, while "bob:@" sets an empty one.
    if (u.has_password()) uri.password = u.password();
  }

  switch (u.host_type()) {
    case boost::urls::host_type::name:
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      if (!u.encoded_host_address().empty()) uri.host = u.host_address();
      break;
    case boost::urls::host_type::none:
      break;
    default:
      return Err{std::string("invalid AMQP URI: unsupported host form")};
  }

  // "host:" with nothing after the colon keeps the scheme's default port.
  if (u.has_port() && !u.port().empty()) {
    auto port = parse_unsigned<std::uint16_t>(u.port());
    if (!port || *port == 0) return Err{std::string("invalid AMQP URI: invalid port")};
    uri.port = *port;
  }

  // The vhost is the whole path after its first '/', percent-decoded ("%2F" is "/").
  if (!u.encoded_path().empty()) {
    std::string path = u.encoded_path().decode();
    if (path.front() != '/') return Err{std::string("invalid AMQP URI: invalid path")};
    // "/prod" gives "prod", "/" gives the empty vhost and "/%2F" gives "/".
    uri.vhost = path.substr(1);
  }

  for (auto param : u.params()) {
    // When a key is repeated, the last value wins, but each one must be valid.
    if (auto error = apply_query_parameter(uri, param.key, param.value)) return Err{*error};
  }
  return uri;
}

}  // namespace quorvel_common::rabbitmq
