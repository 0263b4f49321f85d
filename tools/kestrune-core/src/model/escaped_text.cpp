/*
 * Rewrites text so that control characters become visible escapes, in two styles. One works byte
 * by byte and keeps malformed UTF-8; the other decodes character by character, shows malformed
 * bytes in hex and limits how much of the text it takes.
 */
#include "model/escaped_text.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "model/utf8.hpp"

namespace kestrune_core {

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

// `byte` must be below 256, or the high digit indexes past the table.
void append_hex(std::string& out, std::string_view prefix, unsigned byte) {
  out += prefix;
  out += kUpperHex[byte >> 4];
  out += kUpperHex[byte & 0xF];
}

void append_code(std::string& out, unsigned code) {
  constexpr char hex[] = "0123456789abcdef";
  out += "\\u{";
  if (code >= 0x10) out += hex[code >> 4];
  out += hex[code & 0xF];
  out += '}';
}

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
  // This may reallocate `out`, so `text` must not view into it.
  out.reserve(out.size() + text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    switch (byte) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (byte < 0x20 || byte == 0x7F) {
      append_code(out, byte);
    } else if (byte == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      append_code(out, static_cast<unsigned char>(text[++i]));  // U+0080 to U+009F
    } else {
      out += text[i];
    }
  }
}

std::string escaped(std::string_view text) {
  std::string out;
  append_escaped(out, text);
  return out;
}

std::string text_for_log(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kLoggedTextLimit));
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Step step = decode_utf8(text.substr(pos));
    // A cut character at the very end is malformed too: its bytes are shown one by one.
    const std::size_t length = step.status == Utf8Status::Ok ? step.length : 1;
    // The limit counts received bytes, not the longer escapes: 65536 malformed bytes are still
    // shown in full, as 262144 characters.
    if (pos + length > kLoggedTextLimit) break;
    if (step.status != Utf8Status::Ok) {
      append_hex(out, "\\x", static_cast<unsigned char>(text[pos]));
    } else if (step.scalar < 0x20 || (step.scalar >= 0x7F && step.scalar <= 0x9F)) {
      append_hex(out, "\\u00", step.scalar);
    } else {
      out.append(text.substr(pos, length));
    }
    pos += length;
  }
  // Only the break above leaves `pos` short of the end, so an uncut text gets no suffix.
  if (pos < text.size()) out += fmt::format("… ({} bytes)", text.size());
  return out;
}

}  // namespace kestrune_core
