/*
 * Runs sessions over TLS; websocket/ssl.hpp supplies the teardown overloads Beast needs to close a
 * WebSocket over an ssl_stream.
 */
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "ws_session.hpp"

namespace kestrune_feed::ws {

void start_tls_session(Server& server, std::uint64_t id, tcp::socket socket, ssl::context& tls) {
  start_session<beast::ssl_stream<beast::tcp_stream>>(server, id, std::move(socket), tls);
}

}  // namespace kestrune_feed::ws
