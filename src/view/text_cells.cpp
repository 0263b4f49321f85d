#include "view/text_cells.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <vector>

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

struct Range {
  char32_t first;
  char32_t last;
};

// Combining marks and zero-width characters.
constexpr Range kZeroWidth[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489},   {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
    {0x0E31, 0x0E31}, {0x0E34, 0x0E3A},   {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F},
    {0x2028, 0x202E}, {0x2060, 0x2064},   {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F},
    {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF},
};

// East Asian wide and full-width characters, and the emoji blocks that terminals draw wide.
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},
    {0xA000, 0xA4CF},   {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},
    {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},
    {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD},
    {0x30000, 0x3FFFD},
};

template <std::size_t N>
bool in_ranges(const Range (&ranges)[N], char32_t c) {
  const auto it = std::upper_bound(std::begin(ranges), std::end(ranges), c,
                                   [](char32_t v, const Range& r) { return v < r.first; });
  return it != std::begin(ranges) && c <= std::prev(it)->last;
}

// Bytes of the escape sequence at the front of `text` (which starts with ESC): a CSI sequence
// up to its final byte, otherwise ESC and the byte after it.
std::size_t escape_length(std::string_view text) {
  if (text.size() < 2) return text.size();
  if (text[1] != '[') return 2;
  for (std::size_t i = 2; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x40 && b <= 0x7E) return i + 1;
  }
  return text.size();
}

// One piece of a screen line: an escape sequence or control character (no cells), or one
// printable character with its width.
struct Piece {
  std::size_t length;
  int cells;
  bool printable;
};

Piece next_piece(std::string_view line) {
  if (line.front() == '\x1b') return {escape_length(line), 0, false};
  const Utf8Step step = decode_utf8(line);
  if (step.status != Utf8Status::Ok) return {1, 1, true};
  if (is_control(step.scalar)) return {step.length, 0, false};
  return {step.length, cell_width(step.scalar), true};
}

bool is_colour_parameter(int p) {
  return (p >= 30 && p <= 49) || (p >= 90 && p <= 97) || (p >= 100 && p <= 107);
}

// An SGR sequence's parameter text ("1;36") without its colour parameters.
std::string sgr_without_colour(std::string_view params) {
  std::vector<int> values;
  while (true) {
    const std::size_t end = std::min(params.find(';'), params.size());
    int value = 0;
    std::from_chars(params.data(), params.data() + end, value);
    values.push_back(value);
    if (end == params.size()) break;
    params.remove_prefix(end + 1);
  }
  std::string kept;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] == 38 || values[i] == 48) {
      // Extended colour: 5;n or 2;r;g;b follow.
      if (i + 1 < values.size()) i += values[i + 1] == 5 ? 2 : 4;
      continue;
    }
    if (is_colour_parameter(values[i])) continue;
    if (!kept.empty()) kept.push_back(';');
    kept.append(std::to_string(values[i]));
  }
  return kept;
}

}  // namespace

int cell_width(char32_t c) {
  if (c < 0x300) return 1;
  if (in_ranges(kZeroWidth, c)) return 0;
  return in_ranges(kWide, c) ? 2 : 1;
}

std::size_t visible_cells(std::string_view line) {
  std::size_t cells = 0;
  while (!line.empty()) {
    const Piece piece = next_piece(line);
    cells += static_cast<std::size_t>(piece.cells);
    line.remove_prefix(piece.length);
  }
  return cells;
}

std::string cut_to_cells(std::string_view line, std::size_t columns) {
  std::string out;
  out.reserve(line.size());
  std::size_t cells = 0;
  bool full = false;  // a character did not fit: nothing visible follows it
  while (!line.empty()) {
    const Piece piece = next_piece(line);
    const auto width = static_cast<std::size_t>(piece.cells);
    if (!piece.printable) {
      out.append(line.substr(0, piece.length));
    } else if (!full && cells + width <= columns) {
      out.append(line.substr(0, piece.length));
      cells += width;
    } else {
      full = true;
    }
    line.remove_prefix(piece.length);
  }
  return out;
}

std::string without_colour(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t esc = text.find('\x1b');
    out.append(text.substr(0, esc));
    if (esc == std::string_view::npos) break;
    text.remove_prefix(esc);
    const std::size_t length = escape_length(text);
    const std::string_view sequence = text.substr(0, length);
    if (length >= 3 && sequence[1] == '[' && sequence.back() == 'm') {
      const std::string params = sgr_without_colour(sequence.substr(2, length - 3));
      if (!params.empty()) out.append("\x1b[" + params + "m");
    } else {
      out.append(sequence);
    }
    text.remove_prefix(length);
  }
  return out;
}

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
  for (; n > 0 && bytes < text.size(); --n) bytes += step_length(text.substr(bytes));
  return text.substr(0, bytes);
}

std::string cut_with_ellipsis(std::string_view text, std::size_t limit, std::size_t keep) {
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
  const std::size_t count = scalar_count(text);
  std::string out(count < width ? width - count : 0, ' ');
  out.append(text);
  return out;
}

}  // namespace kestrune
