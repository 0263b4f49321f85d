// The project's UTF-8 codec: decoding one scalar value at a time (for texts drawn on the screen,
// for keyboard bytes, which may end in the middle of a character, and for single-character
// JSON fields) and encoding one scalar value. Pure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrune_core {

enum class Utf8Status {
  Ok,          // a well-formed scalar value
  Invalid,     // a malformed byte: `length` is 1
  Incomplete,  // a well-formed start that the bytes end before finishing: `length` is all of them
};

struct Utf8Step {
  Utf8Status status;
  char32_t scalar;     // the value when Ok, else U+FFFD
  std::size_t length;  // bytes taken
};

/// Decodes the scalar value at the start of the non-empty `bytes`. Overlong forms, surrogates
/// and values beyond U+10FFFF are Invalid.
Utf8Step decode_utf8(std::string_view bytes);

/// UTF-8 text of the Unicode scalar value `c`.
std::string encode_utf8(char32_t c);

}  // namespace kestrune_core
