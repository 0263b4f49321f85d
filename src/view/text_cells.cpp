/*
 * Measures, cuts, pads and cleans UTF-8 text by the terminal cells it takes. Functions that deal
 * in cells walk the text with next_piece, which splits off an escape sequence, a control character
 * or one printable character with its width; those that deal in scalar values step with
 * decode_utf8. Plain printable ASCII has one byte per scalar and per cell, and several functions
 * return early on it. Malformed input moves a walk on by one byte, so every loop ends. There is no
 * shared state, but first_scalars and first_cells return views into the caller's text.
 */
#include "view/text_cells.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

#include <utf8proc.h>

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

// True for empty text too. ESC and DEL fail the test, so a line with escape sequences goes the
// long way, where they count as no cells.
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

// Bytes of the escape sequence at the front of `text` (which starts with ESC): a CSI sequence
// up to its final byte, otherwise ESC and the byte after it.
std::size_t escape_length(std::string_view text) {
  // A lone ESC at the end is a sequence of one byte; reading text[1] would run past the view.
  if (text.size() < 2) return text.size();
  if (text[1] != '[') return 2;
  // Starts after the '[', which is 0x5B and would itself pass as a final byte. For "\x1b[1;36m"
  // the loop stops at 'm' and returns 7.
  for (std::size_t i = 2; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x40 && b <= 0x7E) return i + 1;
  }
  // No final byte was found: the whole rest belongs to the unfinished sequence.
  return text.size();
}

// One piece of a screen line: an escape sequence or control character (no cells), or one
// printable character with its width.
struct Piece {
  std::size_t length;
  int cells;
  // Not the same as cells > 0: a combining mark is printable and takes no cells. cut_to_cells
  // keeps non-printable pieces after the cut, but drops marks there.
  bool printable;
};

Piece next_piece(std::string_view line) {
  // Needs a line that is not empty. ESC is tested before the control check, which would take it
  // alone and leave "[1m" to be counted as three visible characters.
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
    // Without another ';' find returns npos, and min turns that into the end of the text.
    const std::size_t end = std::min(params.find(';'), params.size());
    int value = 0;
    // An empty parameter fails to parse and leaves value at 0, which is what SGR takes it for. So
    // "\x1b[m" yields "0" and is kept as a reset.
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
  // Controls get 1 here as well, so callers have to sort them out first, as next_piece does.
  if (c < 0x80) return 1;
  return utf8proc_charwidth(static_cast<utf8proc_int32_t>(c));
}

std::size_t visible_cells(std::string_view line) {
  if (is_plain_ascii(line)) return line.size();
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
      // Kept even after the cut, so that a closing reset still reaches the terminal.
      out.append(line.substr(0, piece.length));
    } else if (!full && cells + width <= columns) {
      out.append(line.substr(0, piece.length));
      cells += width;
    } else {
      // Stays set, so a narrow character cannot slip in behind a wide one that was left out: "a⭐b"
      // cut to 2 columns is "a", not "ab".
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
    // The shortest SGR sequence, "\x1b[m", has length 3; the parameters lie between the two
    // leading bytes and the final 'm'.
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
    // Controls are replaced, not removed as in without_controls, so a newline or tab in a feed
    // text shows up as U+FFFD.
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
  // Adds up whole scalars, so the cut never splits a character. The result points into text and
  // must not outlive it.
  for (; n > 0 && bytes < text.size(); --n) bytes += step_length(text.substr(bytes));
  return text.substr(0, bytes);
}

std::string_view first_cells(std::string_view text, std::size_t n) {
  if (is_plain_ascii(text)) return text.substr(0, n);
  std::size_t bytes = 0;
  std::size_t cells = 0;
  while (bytes < text.size()) {
    const Piece piece = next_piece(text.substr(bytes));
    const auto width = static_cast<std::size_t>(piece.cells);
    // Once n cells are full, pieces without width still pass, which brings in the combining marks
    // of the last character.
    if (cells + width > n) break;
    cells += width;
    bytes += piece.length;
  }
  return text.substr(0, bytes);
}

std::string cut_with_ellipsis(std::string_view text, std::size_t limit, std::size_t keep) {
  if (visible_cells(text) <= limit) return std::string(text);
  // The result can take keep + 3 cells, so a caller that wants to stay within limit passes a keep
  // of at most limit - 3: 7 for a limit of 10.
  std::string out(first_cells(text, keep));
  out.append("...");
  return out;
}

std::string pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
  const std::size_t cells = visible_cells(text);
  // The test also guards the unsigned subtraction, which would wrap for a text wider than width.
  if (cells < width) out.append(width - cells, ' ');
  return out;
}

std::string pad_left(std::string_view text, std::size_t width) {
  const std::size_t cells = visible_cells(text);
  std::string out(cells < width ? width - cells : 0, ' ');
  out.append(text);
  return out;
}

}  // namespace kestrune
