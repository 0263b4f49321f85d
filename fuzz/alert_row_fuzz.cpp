// Feeds arbitrary bytes to the alert-row reader, as the content of a WebSocket alert.
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "model/alert_row.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static simdjson::dom::parser parser;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto row = kestrune_core::read_alert_row(text, parser);
  // Every failure carries a reason of one line: text from the input cannot break it.
  if (!row && (row.error().empty() || row.error().find('\n') != std::string::npos)) {
    __builtin_trap();
  }
  return 0;
}
