/*
 * Writes session records as single lines of JSON and reads them back. A record holds either a
 * connection change, written as `event`, or a received text. JSON cannot carry malformed UTF-8, so
 * such a text is written twice: readable with replacement characters, and exact as hex in
 * `bytes_hex`, which the reader then prefers. Reading goes through RecordMembers and its field
 * table first; the rules that depend on several members at once are applied afterwards.
 */
#include "model/session_record.hpp"

#include <fmt/format.h>

#include "model/json_document.hpp"
#include "model/json_reader.hpp"
#include "model/utf8.hpp"

namespace kestrune_core {
namespace {

using quorvel_common::Err;
using quorvel_common::Result;

// A record as it is read: the exact bytes, when given, are read apart from the text.
struct RecordMembers {
  UtcDateTime received;
  RecordSource source = RecordSource::WebSocket;
  std::optional<std::string> text;
  std::optional<std::string> bytes_hex;
  std::optional<ConnectionChange> event;
};

// `text` is optional here because event records have none; read_session_record demands it once it
// knows there is no event.
constexpr json::RecordFields SESSION_RECORD_FIELDS{
    "SessionRecord",
    json::required("received", &RecordMembers::received),
    json::required("source", &RecordMembers::source),
    json::optional("text", &RecordMembers::text),
    json::optional("bytes_hex", &RecordMembers::bytes_hex),
    json::optional("event", &RecordMembers::event),
};

// A digit's position is its value, for writing and reading alike, so uppercase hex is refused on
// reading.
constexpr std::string_view kHexDigits = "0123456789abcdef";

// `text` as a JSON string, quotes included. Malformed UTF-8 bytes become U+FFFD; the caller
// tells whether there were any.
bool append_json_string(std::string& out, std::string_view text) {
  bool well_formed = true;
  out += '"';
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text.front());
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20) {
            out += fmt::format("\\u{:04x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      text.remove_prefix(1);
      continue;
    }
    const Utf8Step step = decode_utf8(text);
    if (step.status == Utf8Status::Ok) {
      out.append(text.substr(0, step.length));
    } else {
      well_formed = false;
      out += encode_utf8(U'\uFFFD');
    }
    // Incomplete takes every byte left; each of them is malformed on its own.
    const std::size_t taken = step.status == Utf8Status::Ok ? step.length : 1;
    text.remove_prefix(taken);
  }
  out += '"';
  return well_formed;
}

// Empty input gives an empty string; an odd length or a foreign character gives no value.
std::optional<std::string> bytes_from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const auto high = kHexDigits.find(hex[i]);
    const auto low = kHexDigits.find(hex[i + 1]);
    if (high == std::string_view::npos || low == std::string_view::npos) return std::nullopt;
    // "4a" gives 4 * 16 + 10 = 74, the byte 'J'.
    bytes += static_cast<char>(high * 16 + low);
  }
  return bytes;
}

}  // namespace

// Digits below a microsecond are cut, not rounded: 1999 ns is written as .000001, so they do not
// survive a round trip.
std::string format_utc_micros(const UtcDateTime& t) {
  const CivilTime c = t.civil();
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, c.nanosecond / 1000);
}

std::string format_session_record(const SessionRecord& record) {
  // A change takes precedence: the record's text is then not written.
  if (record.change) {
    return fmt::format(R"({{"received":"{}","source":"{}","event":"{}"}})"
                       "\n",
                       format_utc_micros(record.received), wire_string(record.source),
                       wire_string(*record.change));
  }
  std::string line = fmt::format(R"({{"received":"{}","source":"{}","text":)",
                                 format_utc_micros(record.received), wire_string(record.source));
  // The call writes the whole `text` member before its result is tested, so `bytes_hex` follows
  // it. Bytes 61 ff give "a" plus U+FFFD, then "61ff".
  if (!append_json_string(line, record.text)) {
    line += R"(,"bytes_hex":")";
    for (const char byte : record.text) {
      // Unsigned, because a negative char would shift to a negative index.
      const auto b = static_cast<unsigned char>(byte);
      line += kHexDigits[b >> 4];
      line += kHexDigits[b & 0xF];
    }
    line += '"';
  }
  line += "}\n";
  return line;
}

Result<SessionRecord, std::string> read_session_record(std::string_view line,
                                                       simdjson::dom::parser& parser) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  json::Document document;
  if (auto parsed = document.parse(line, parser); !parsed) return Err{std::move(parsed).error()};
  RecordMembers members;
  if (auto read = json::read_record(document.root(), SESSION_RECORD_FIELDS, members); !read) {
    return Err{std::move(read).error()};
  }
  // With an event, any `text` or `bytes_hex` in the line is ignored and the text stays empty.
  if (members.event) return SessionRecord{members.received, members.source, {}, members.event};
  // Absent and null both end here, even when `bytes_hex` is given.
  if (!members.text) return Err{std::string{"missing field `text`"}};
  SessionRecord record{members.received, members.source, std::move(*members.text)};
  if (members.bytes_hex) {
    auto bytes = bytes_from_hex(*members.bytes_hex);
    if (!bytes)
      return Err{std::string{"invalid `bytes_hex`: expected pairs of hexadecimal digits"}};
    record.text = std::move(*bytes);
  }
  return record;
}

}  // namespace kestrune_core
