/*
 * Turns an optional Close frame into one line of log text, looking up a name for its code first by
 * exact value and then by range.
 */
#include "sources/ws_close_frame.hpp"

#include <fmt/format.h>

namespace kestrune_core::ws_consumer {

std::string_view close_code_name(std::uint16_t code) {
  switch (code) {
    case 1000:
      return "Normal";
    case 1001:
      return "Away";
    case 1002:
      return "Protocol";
    case 1003:
      return "Unsupported";
    case 1005:
      return "Status";
    case 1006:
      return "Abnormal";
    case 1007:
      return "Invalid";
    case 1008:
      return "Policy";
    case 1009:
      return "Size";
    case 1010:
      return "Extension";
    case 1011:
      return "Error";
    case 1012:
      return "Restart";
    case 1013:
      return "Again";
    case 1015:
      return "Tls";
    default:
      break;
  }
  // Reached only by codes without a case above, so the order matters: 1004 gives Reserved, while
  // 1000 has already returned Normal. Both 999 and 5000 fall through to Bad.
  if (code >= 1000 && code <= 2999) return "Reserved";
  if (code >= 3000 && code <= 3999) return "Registered";
  if (code >= 4000 && code <= 4999) return "Private";
  return "Bad";
}

std::string describe_close_frame(const std::optional<CloseFrame>& frame) {
  // An absent frame differs from one with an empty reason, which still prints its code and an
  // empty pair of quotes.
  if (!frame) return "none";
  // {:?} quotes the reason and escapes quotes, backslashes and control characters.
  return fmt::format("code {} ({}), reason {:?}", close_code_name(frame->code), frame->code,
                     std::string_view(frame->reason));
}

}  // namespace kestrune_core::ws_consumer
