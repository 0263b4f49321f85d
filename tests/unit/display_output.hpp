// Test helper: what a display owes the terminal, taken as its writer would take it.
#pragma once

#include <string>

#include "view/display.hpp"

namespace kestrune_test {

/// Every byte `display` owes now (the rest of the output begun, then new output), marked as
/// written.
inline std::string take_output(kestrune::AlertDisplay& display) {
  std::string out;
  for (auto next = display.next_output(); !next.empty(); next = display.next_output()) {
    out.append(next);
    display.mark_written(next.size());
  }
  return out;
}

}  // namespace kestrune_test
