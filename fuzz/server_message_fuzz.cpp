// Feeds arbitrary bytes to the reader of WebSocket server messages, as the text of a frame.
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "model/escaped_text.hpp"
#include "model/server_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static simdjson::dom::parser parser;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = kestrune_core::ws_consumer::read_server_message(text, parser);
  if (message) return 0;
  // A failure is logged as its reason and the escaped text on one line: neither may break it.
  const std::string& reason = message.error();
  if (reason.empty() || reason.find_first_of("\r\n") != std::string::npos) __builtin_trap();
  const std::string shown = kestrune_core::escaped(text);
  if (shown.find_first_of("\r\n\x1b") != std::string::npos) __builtin_trap();
  return 0;
}
