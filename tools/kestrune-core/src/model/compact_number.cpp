/*
 * Turns integers and dollar amounts into short texts by testing thresholds from the largest down
 * and dividing by the matching unit.
 */
#include "model/compact_number.hpp"

#include <fmt/compile.h>
#include <fmt/format.h>

namespace kestrune_core {

std::string format_volume(std::int64_t v) {
  const auto x = static_cast<double>(v);
  // The unit is chosen before rounding, so 999'999 falls to the thousands branch and reads
  // "1000K".
  if (v > 999'999) return fmt::format(FMT_COMPILE("{:.1f}M"), x / 1'000'000.0);
  if (v > 999) return fmt::format(FMT_COMPILE("{:.0f}K"), x / 1'000.0);
  return fmt::format(FMT_COMPILE("{}"), v);
}

std::string format_count(std::int64_t n) {
  const auto x = static_cast<double>(n);
  if (n >= 1'000'000'000) return fmt::format(FMT_COMPILE("{:.1f}B"), x / 1'000'000'000.0);
  if (n >= 1'000'000) return fmt::format(FMT_COMPILE("{:.1f}M"), x / 1'000'000.0);
  if (n >= 1'000) return fmt::format(FMT_COMPILE("{:.0f}K"), x / 1'000.0);
  return fmt::format(FMT_COMPILE("{}"), n);
}

std::string format_dollars(double x) {
  if (x >= 1'000'000'000.0) return fmt::format(FMT_COMPILE("${:.1f}B"), x / 1'000'000'000.0);
  if (x >= 1'000'000.0) return fmt::format(FMT_COMPILE("${:.0f}M"), x / 1'000'000.0);
  if (x >= 1'000.0) return fmt::format(FMT_COMPILE("${:.0f}K"), x / 1'000.0);
  // Negative amounts fail each threshold and land here undivided, so -5000.0 reads "$-5000".
  return fmt::format(FMT_COMPILE("${:.0f}"), x);
}

}  // namespace kestrune_core
