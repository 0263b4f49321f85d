// Feeds arbitrary bytes to the session record reader as a line, and records them as a document:
// any document must come back byte for byte from the line written for it.
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "model/session_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static simdjson::dom::parser parser;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)kestrune_core::read_session_record(bytes, parser);

  const kestrune_core::SessionRecord record{
      {}, kestrune_core::RecordSource::RabbitMQ, std::string(bytes)};
  const std::string line = kestrune_core::format_session_record(record);
  auto back =
      kestrune_core::read_session_record(std::string_view(line).substr(0, line.size() - 1), parser);
  if (!back || !(*back == record)) __builtin_trap();
  return 0;
}
