/*
 * Keeps a failure as a list of messages, outermost first, which context() grows at the front and
 * report() prints.
 */
#include "app/app_error.hpp"

#include <fmt/format.h>

namespace kestrune {

AppError AppError::context(std::string outer) && {
  chain_.insert(chain_.begin(), std::move(outer));
  return std::move(*this);
}

std::string AppError::report() const {
  std::string out = fmt::format("Error: {}\n", chain_.front());
  if (chain_.size() == 1) return out;
  out += "\nCaused by:\n";
  if (chain_.size() == 2) return out + fmt::format("    {}\n", chain_[1]);
  for (std::size_t i = 1; i < chain_.size(); ++i) {
    // Numbers start at 0: three messages give causes 0 and 1.
    out += fmt::format("    {}: {}\n", i - 1, chain_[i]);
  }
  return out;
}

}  // namespace kestrune
