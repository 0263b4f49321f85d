// UTF-8 decoding, one scalar value at a time, for texts drawn on the screen or logged and for
// keyboard bytes (which may end in the middle of a character). Pure.
#pragma once

#include <cstddef>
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

}  // namespace kestrune_core
