// TerminalSize: a terminal's size in character cells, as the view lays frames out for it.
// A plain value; the terminal code reads it from the terminal, the view only takes it.
#pragma once

#include <cstddef>

namespace kestrune {

struct TerminalSize {
  std::size_t columns = 0;
  std::size_t rows = 0;
  bool operator==(const TerminalSize&) const = default;
};

}  // namespace kestrune
