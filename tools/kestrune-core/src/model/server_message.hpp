// ServerMessage: one JSON document sent by the WebSocket alert server, and its reader.
//
// The server sends adjacently tagged documents, {"type": "...", "data": ...}, or the same as a
// two-element array ["...", ...]: an alert row ready for display, news context for a symbol,
// the status of the server's feed, or an application-level ping that the client answers with
// `PONG_DOCUMENT`, the one document the client ever sends.
//
// `read_server_message` is pure: text in, message or one-line failure reason out (the reason
// ends with the place in the text where it can be found). It keeps no state beyond the parser
// its caller lends it for reuse; one parser must not be used by two threads at once.
//
//     simdjson::dom::parser parser;
//     auto message = read_server_message(R"({"type":"Ping"})", parser);
//     std::holds_alternative<PingMessage>(*message);
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "model/alert_row.hpp"
#include "model/news_context.hpp"
#include "result.hpp"

namespace simdjson::dom {
class parser;
}

namespace kestrune_core::ws_consumer {

/// "Alert": one alert row, passed on unchanged.
struct AlertMessage {
  AlertRow row;
  friend bool operator==(const AlertMessage&, const AlertMessage&) = default;
};

/// "NewsContext": news context for one symbol.
struct NewsContextMessage {
  NewsContext context;
  friend bool operator==(const NewsContextMessage&, const NewsContextMessage&) = default;
};

/// "Status": whether the server's own alert feed is connected.
struct StatusMessage {
  bool connected = false;
  friend bool operator==(const StatusMessage&, const StatusMessage&) = default;
};

/// "Ping": an application-level ping, answered with `PONG_DOCUMENT`.
struct PingMessage {
  friend bool operator==(const PingMessage&, const PingMessage&) = default;
};

using ServerMessage = std::variant<AlertMessage, NewsContextMessage, StatusMessage, PingMessage>;

/// The client's answer to a Ping, sent as a Text frame exactly as written here.
inline constexpr std::string_view PONG_DOCUMENT = R"({"type":"Pong"})";

/// Reads the text of one Text frame, reusing `parser`.
quorvel_common::Result<ServerMessage, std::string> read_server_message(
    std::string_view text, simdjson::dom::parser& parser);

}  // namespace kestrune_core::ws_consumer
