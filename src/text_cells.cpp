/*
 * Cleans, counts, cuts and pads UTF-8 text by scalar values instead of bytes. Each function walks
 * from the front with `decode_utf8`, and a byte that does not decode counts as one position
 * everywhere. `feed_text` puts one U+FFFD for each such byte or control character, so cleaning
 * leaves the count unchanged.
 */
#include "text_cells.hpp"

#include "model/utf8.hpp"

namespace kestrune {
namespace {

using kestrune_core::decode_utf8;
using kestrune_core::Utf8Status;
using kestrune_core::Utf8Step;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// Accepts bytes 0x20 to 0x7E, where one byte is one scalar value, so callers can skip decoding;
// empty text passes.
bool is_plain_ascii(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7F) return false;
  }
  return true;
}

// Bytes of the scalar value at the front of `text`; a malformed or cut-off byte stands alone.
std::size_t step_length(std::string_view text) {
  const Utf8Step step = decode_utf8(text);
  return step.status == Utf8Status::Ok ? step.length : 1;
}

}  // namespace

std::string feed_text(std::string_view text) {
  if (is_plain_ascii(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const Utf8Step step = decode_utf8(text);
    if (step.status != Utf8Status::Ok) {
      out.append(kReplacement);
      text.remove_prefix(1);
      continue;
    }
    out.append(is_control(step.scalar) ? kReplacement : text.substr(0, step.length));
    text.remove_prefix(step.length);
  }
  return out;
}

std::size_t scalar_count(std::string_view text) {
  if (is_plain_ascii(text)) return text.size();
  std::size_t count = 0;
  while (!text.empty()) {
    text.remove_prefix(step_length(text));
    ++count;
  }
  return count;
}

std::string_view first_scalars(std::string_view text, std::size_t n) {
  std::size_t bytes = 0;
  // Stops at the end of the text when `n` is larger. For "é!" and n = 1, `bytes` becomes 2, so the
  // cut never splits a character.
  for (; n > 0 && bytes < text.size(); --n) bytes += step_length(text.substr(bytes));
  return text.substr(0, bytes);
}

std::string cut_with_ellipsis(std::string_view text, std::size_t limit, std::size_t keep) {
  // `keep` is separate from `limit`: with limit 10 and keep 7, 12 scalar values become 7 plus
  // three dots.
  if (scalar_count(text) <= limit) return std::string(text);
  std::string out(first_scalars(text, keep));
  out.append("...");
  return out;
}

std::string pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
  const std::size_t count = scalar_count(text);
  if (count < width) out.append(width - count, ' ');
  return out;
}

std::string pad_left(std::string_view text, std::size_t width) {
  // Compared before subtracting, as the unsigned difference would wrap; longer text is returned
  // uncut.
  const std::size_t count = scalar_count(text);
  std::string out(count < width ? width - count : 0, ' ');
  out.append(text);
  return out;
}

}  // namespace kestrune
