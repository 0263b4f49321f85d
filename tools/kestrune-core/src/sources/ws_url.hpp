// Where a WebSocket URL points: scheme, host, port and request target, read with Boost.URL.
//
// `parse_ws_url` is pure and thread-safe. The URL handed to the consumer carries the API key
// in its query, so nothing here ever puts the query into an error text, and `url_for_log` is
// the only form of the URL that may be logged or shown.
//
//     auto u = parse_ws_url("wss://feed.example:8443/api/ws/alerts?api_key=k");
//     u->tls && u->host == "feed.example" && u->port == "8443"
//         && u->target == "/api/ws/alerts?api_key=k";
//     url_for_log("ws://h/a?api_key=k") == "ws://h/a";
//     url_for_log("ws://user:secret@h/a") == "ws://user:****@h/a";
//     with_api_key("ws://h/a?x=1", "k") == "ws://h/a?x=1&api_key=k";
#pragma once

#include <string>
#include <string_view>

#include "result.hpp"

namespace kestrune_core::ws_consumer {

/// The parts of a ws or wss URL needed to open a connection.
struct WsUrl {
  bool tls = false;  // wss
  std::string host;  // name or address to resolve and verify; IPv6 without brackets
  std::string port;  // the URL's port, or "80" (ws) / "443" (wss)
  std::string
      host_header;     // the Host field: the URL's host (IPv6 in brackets) and its port if given
  std::string target;  // path (at least "/") and query

  friend bool operator==(const WsUrl&, const WsUrl&) = default;
};

/// Reads a ws or wss URL. A failure carries a one-line reason that never quotes the URL. A URL
/// with a fragment is refused: RFC 6455 allows none.
quorvel_common::Result<WsUrl, std::string> parse_ws_url(std::string_view url);

/// The URL up to, not including, its first "?", with the password of its user information
/// masked (see quorvel_common::mask_password): the only form that may be logged or shown. The
/// cut comes first, so nothing of the query can survive even when the URL cannot be parsed.
std::string url_for_log(std::string_view url);

/// Whether `url` has a fragment (a "#"), parsable or not.
bool has_fragment(std::string_view url);

/// `url` with the "api_key" query parameter added after any it has, the key percent-encoded:
/// every byte outside `A-Z a-z 0-9 - . _ ~` as `%XX`. A URL that cannot be parsed is returned
/// as it is (the consumer refuses it).
///
///     with_api_key("ws://h/a", "k+1 &") == "ws://h/a?api_key=k%2B1%20%26"
std::string with_api_key(std::string_view url, std::string_view api_key);

}  // namespace kestrune_core::ws_consumer
