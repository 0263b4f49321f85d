// Equality of short texts (member names, wire strings) without a call into the C library.
//
// The readers compare one member name or wire string per JSON member, almost always equal and
// mostly under 32 bytes. `std::string_view`'s == calls memcmp through the PLT for lengths
// known only at run time, which costs more than the comparison itself; `equal_text` compares
// in 8-byte words inline. Pure; any thread.
//
//     equal_text("hod_break", key)
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace kestrune_core {

namespace detail {
template <class Word>
inline Word load_word(const char* p) {
  Word word;
  std::memcpy(&word, p, sizeof word);
  return word;
}
}  // namespace detail

/// Whether `a` and `b` hold the same bytes.
constexpr bool equal_text(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  if (std::is_constant_evaluated()) return a == b;
  const char* p = a.data();
  const char* q = b.data();
  using detail::load_word;
  if (n >= 8) {
    // Whole words from the front, then the last 8 bytes (which may overlap the words before).
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      if (load_word<std::uint64_t>(p + i) != load_word<std::uint64_t>(q + i)) return false;
    }
    return load_word<std::uint64_t>(p + n - 8) == load_word<std::uint64_t>(q + n - 8);
  }
  if (n >= 4) {
    return load_word<std::uint32_t>(p) == load_word<std::uint32_t>(q) &&
           load_word<std::uint32_t>(p + n - 4) == load_word<std::uint32_t>(q + n - 4);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] != q[i]) return false;
  }
  return true;
}

}  // namespace kestrune_core
