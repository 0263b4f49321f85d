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
  const std::string shown = kestrune_core::text_for_log(text);
  if (shown.find_first_of("\r\n\x1b\x7f") != std::string::npos) __builtin_trap();
  for (std::size_t i = 0; i + 1 < shown.size(); ++i) {  // no C1 control character
    const auto lead = static_cast<unsigned char>(shown[i]);
    const auto next = static_cast<unsigned char>(shown[i + 1]);
    if (lead == 0xC2 && next >= 0x80 && next <= 0x9F) __builtin_trap();
  }
  return 0;
}
