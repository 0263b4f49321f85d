/*
 * The lead byte fixes the sequence length and the second byte's range, then each later byte is
 * checked and adds six bits; no state is kept between calls.
 */
#include "model/utf8.hpp"

#include <string>

namespace kestrune_core {

Utf8Step decode_utf8(std::string_view bytes) {
  constexpr Utf8Step kInvalid{Utf8Status::Invalid, U'\uFFFD', 1};
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {Utf8Status::Ok, lead, 1};

  std::size_t length = 0;
  char32_t value = 0;
  // The allowed range of the second byte rules out overlong forms, surrogates and values
  // beyond U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // C0 and C1 could only start overlong forms, so they fall through to Invalid, as do stray
  // continuation bytes 80 to BF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return kInvalid;
  }

  for (std::size_t i = 1; i < length; ++i) {
    // Tested per byte, so a bad byte wins over a short input: E2 28 is Invalid, E2 82 is
    // Incomplete with length 2.
    if (i >= bytes.size()) return {Utf8Status::Incomplete, U'\uFFFD', bytes.size()};
    const unsigned char b = byte(i);
    const unsigned char lo = i == 1 ? low : 0x80;
    const unsigned char hi = i == 1 ? high : 0xBF;
    // Only the lead is consumed, since the offending byte may itself start a character.
    if (b < lo || b > hi) return kInvalid;
    // E2 82 AC goes 0x2, 0x82, 0x20AC.
    value = (value << 6) | (b & 0x3F);
  }
  return {Utf8Status::Ok, value, length};
}

}  // namespace kestrune_core
