/*
 * Runs sessions over bare TCP; with `is_tls` false, handshake() begins at the HTTP request.
 */
#include "ws_session.hpp"

namespace kestrune_feed::ws {

void start_plain_session(Server& server, std::uint64_t id, tcp::socket socket) {
  start_session<beast::tcp_stream>(server, id, std::move(socket));
}

}  // namespace kestrune_feed::ws
