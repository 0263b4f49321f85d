// The escape sequences the view draws with: SGR attributes and colours, and the start of a
// line redrawn in place.
#pragma once

#include <optional>
#include <string_view>

namespace kestrune::sgr {

inline constexpr std::string_view RESET = "\x1b[0m";
inline constexpr std::string_view BOLD = "\x1b[1m";
inline constexpr std::string_view DIM = "\x1b[2m";
inline constexpr std::string_view UNDERLINE = "\x1b[4m";
inline constexpr std::string_view REVERSE = "\x1b[7m";
inline constexpr std::string_view GREEN = "\x1b[92m";
inline constexpr std::string_view RED = "\x1b[91m";
inline constexpr std::string_view BLUE = "\x1b[94m";
inline constexpr std::string_view MAGENTA = "\x1b[95m";
inline constexpr std::string_view CYAN = "\x1b[36m";
inline constexpr std::string_view YELLOW = "\x1b[93m";

// Back to the line's first column, the line cleared.
inline constexpr std::string_view LINE_START = "\r\x1b[K";

// The colour of a news score: green from 0.7, red to -0.7, yellow between and without one.
// Compared as single-precision values, so a score of exactly 0.7 counts as 0.7.
inline std::string_view sentiment_colour(std::optional<float> sentiment) {
  if (sentiment && *sentiment >= 0.7F) return GREEN;
  if (sentiment && *sentiment <= -0.7F) return RED;
  return YELLOW;
}

}  // namespace kestrune::sgr
