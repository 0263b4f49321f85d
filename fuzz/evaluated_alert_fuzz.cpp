// Feeds arbitrary bytes to the evaluated-alert reader, as a broker message body would, and
// turns every alert it accepts into a display row.
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "model/alert_conversion.hpp"
#include "model/evaluated_alert.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static simdjson::dom::parser parser;  // one per owner, as the consumer keeps it
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto alert = kestrune_core::read_evaluated_alert(body, parser);
  if (alert) {
    const kestrune_core::AlertRow row = kestrune_core::to_alert_row(*alert);
    if (row.symbol != alert->enriched.base.symbol) __builtin_trap();
  } else if (alert.error().empty() || alert.error().find('\n') != std::string::npos) {
    __builtin_trap();  // every failure carries a reason of one line
  }
  return 0;
}
