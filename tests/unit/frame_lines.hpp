// Frames as lines, for tests that look at one line of a frame.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrune_test {

/// The lines of `text`, each without its line feed; text after the last line feed is left out.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

/// `bytes` with ESC spelled "\e", CR "\r" and BEL "\a", so expected frames read as one terminal
/// row per line.
inline std::string readable(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    if (c == '\x1b') {
      out += "\\e";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\a') {
      out += "\\a";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace kestrune_test
