// Frames as lines, for tests that look at one line of a frame.
#pragma once

#include <string>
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

}  // namespace kestrune_test
