// SessionRecord: one document received from an alert source, as a recorded session keeps it.
//
// A recorded session is a JSON Lines file, one record per line:
//
//     {"received":"2026-12-15T15:58:27.123456Z","source":"websocket","text":"{\"type\":…}"}
//
// "received" is the UTC instant the document arrived, with microseconds; "source" is
// "websocket" or "rabbitmq"; "text" is the document as a JSON string. A JSON string can only
// hold Unicode text, so a document that is not well-formed UTF-8 (a broker body may be any
// bytes) is written with each malformed byte shown as U+FFFD in "text", and its exact bytes
// added as "bytes_hex" (two lower-case hexadecimal digits per byte); a reader takes
// "bytes_hex" over "text" when both are present, so it gets back the bytes that came in.
// Members a reader does not know are ignored. A change of the source's connection is a record
// of its own, with "event" ("connected" or "disconnected") in place of "text":
//
//     {"received":"2026-12-15T15:59:02.000001Z","source":"websocket","event":"disconnected"}
//
// Pure: no I/O.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "model/alert_types.hpp"
#include "model/date_time.hpp"
#include "model/document_limit.hpp"
#include "result.hpp"

namespace simdjson::dom {
class parser;
}

namespace kestrune_core {

/// The longest line a record of a document within MAX_DOCUMENT_BYTES can take: each byte of
/// the text written as a six-character escape, and room for the other members. A longer line
/// is no record.
inline constexpr std::size_t MAX_RECORD_LINE_BYTES = 6 * MAX_DOCUMENT_BYTES + 4096;

/// The source a document came from.
enum class RecordSource { WebSocket, RabbitMQ };

template <>
struct EnumWire<RecordSource> {
  static constexpr std::array<std::string_view, 2> names = {"websocket", "rabbitmq"};
};

/// A change of the source's connection.
enum class ConnectionChange { Connected, Disconnected };

template <>
struct EnumWire<ConnectionChange> {
  static constexpr std::array<std::string_view, 2> names = {"connected", "disconnected"};
};

struct SessionRecord {
  UtcDateTime received;
  RecordSource source = RecordSource::WebSocket;
  std::string text;  // the document's bytes, exactly as received; empty for a change
  std::optional<ConnectionChange> change = {};  // a change of the connection, not a document

  friend bool operator==(const SessionRecord&, const SessionRecord&) = default;
};

/// The record as one line of JSON Lines, ending in a line feed. The time is written in UTC
/// with six fractional digits (cut, not rounded).
std::string format_session_record(const SessionRecord& record);

/// Reads one line (without its line feed; a trailing carriage return is allowed). The error is
/// a one-line reason.
quorvel_common::Result<SessionRecord, std::string> read_session_record(
    std::string_view line, simdjson::dom::parser& parser);

/// `t` as RFC 3339 in UTC with microseconds: "2026-12-15T15:58:27.123456Z".
std::string format_utc_micros(const UtcDateTime& t);

}  // namespace kestrune_core
