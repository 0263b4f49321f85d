// The content of a WebSocket Close frame and its one-line description for the log.
//
// Pure functions, safe from any thread. The reason text comes from the server, so the
// description quotes it with escapes: a reason can never break a log line in two.
//
//     describe_close_frame(CloseFrame{1000, "bye"}) == R"(code Normal (1000), reason "bye")";
//     describe_close_frame(std::nullopt) == "none";
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune_core::ws_consumer {

/// A Close frame's status code and reason; a frame without a status code is no CloseFrame.
struct CloseFrame {
  std::uint16_t code = 0;
  std::string reason;
};

/// The symbolic name of a close status code: Normal (1000), Away (1001), Protocol (1002), ...
/// Codes without a name of their own are named by their range: Reserved (other 1000-2999),
/// Registered (3000-3999), Private (4000-4999), Bad (anything else).
std::string_view close_code_name(std::uint16_t code);

/// `code Normal (1000), reason "bye"`, or `none` for a Close frame without a status code.
std::string describe_close_frame(const std::optional<CloseFrame>& frame);

}  // namespace kestrune_core::ws_consumer
