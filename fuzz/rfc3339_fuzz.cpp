// Feeds arbitrary text to the RFC 3339 reader; whatever it accepts must survive a round trip
// through the writer unchanged (when the UTC year still has four digits, which the reader
// requires).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "model/date_time.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = kestrune_core::parse_rfc3339(text);
  if (!parsed) return 0;
  const std::string written = kestrune_core::format_rfc3339(*parsed);
  if (written.front() == '+' || written.front() == '-') return 0;
  auto again = kestrune_core::parse_rfc3339(written);
  if (!again || !(*again == *parsed)) __builtin_trap();
  return 0;
}
