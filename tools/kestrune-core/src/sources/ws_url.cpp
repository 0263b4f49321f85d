#include "sources/ws_url.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "url_mask.hpp"

namespace kestrune_core::ws_consumer {

using quorvel_common::Err;
using quorvel_common::Result;

namespace {

bool valid_port(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc{} && end == text.data() + text.size() && value >= 1 && value <= 65535;
}

}  // namespace

Result<WsUrl, std::string> parse_ws_url(std::string_view text) {
  const auto parsed = boost::urls::parse_uri(text);
  // Boost.URL's messages describe the grammar rule that failed, never the input.
  if (!parsed) return Err{"invalid WebSocket URL: " + parsed.error().message()};
  const boost::urls::url_view& url = *parsed;

  WsUrl out;
  const std::string_view scheme = url.scheme();
  if (url.scheme_id() == boost::urls::scheme::wss) {
    out.tls = true;
  } else if (url.scheme_id() != boost::urls::scheme::ws) {
    return Err{"unsupported URL scheme `" + std::string(scheme) + "`, expected `ws` or `wss`"};
  }

  // RFC 6455 has no fragment in a WebSocket URI.
  if (url.has_fragment()) return Err{std::string("WebSocket URL has a fragment")};

  out.host = url.host_address();
  if (!url.has_authority() || out.host.empty())
    return Err{std::string("WebSocket URL has no host")};

  out.host_header = url.encoded_host();
  const std::string_view port = url.port();
  if (port.empty()) {
    out.port = out.tls ? "443" : "80";
  } else {
    if (!valid_port(port)) return Err{"invalid port `" + std::string(port) + "` in WebSocket URL"};
    out.port = port;
    out.host_header += ':';
    out.host_header += port;
  }

  out.target = url.encoded_path();
  if (out.target.empty()) out.target = "/";
  if (url.has_query()) {
    out.target += '?';
    out.target += url.encoded_query();
  }
  return out;
}

std::string url_for_log(std::string_view url) {
  // Cut before masking: the mask of an unparsable URL reaches up to its last "@", which may
  // stand in the query ("ws://h/p?api_key=a b@cdef" would show "cdef").
  return quorvel_common::mask_password(url.substr(0, url.find('?')));
}

bool has_fragment(std::string_view url) {
  // Outside a fragment "#" can only appear percent-encoded, so the first one starts it, in a URL
  // that parses or not.
  return url.find('#') != std::string_view::npos;
}

std::string with_api_key(std::string_view url, std::string_view api_key) {
  auto parsed = boost::urls::parse_uri(url);
  // The consumer refuses such a URL with its own reason; the key would go nowhere.
  if (!parsed) return std::string(url);
  boost::urls::url out(*parsed);
  // Every byte but the unreserved ones encoded: `params().append` would leave "+" as it is,
  // which a server reads as a space.
  const std::string key = boost::urls::encode(api_key, boost::urls::unreserved_chars);
  out.encoded_params().append({"api_key", key});
  return std::string(out.buffer());
}

}  // namespace kestrune_core::ws_consumer
