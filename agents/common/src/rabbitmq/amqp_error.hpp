// AmqpError: a failure reported by the AMQP adapter, with the texts it is built from.
//
// The display text of a broker refusal carries the reply code's name and the broker's reply
// text ("channel closed by broker: NOT_FOUND - no queue 'q' in vhost '/'"); the refusal itself
// (reply code and refused request) is kept beside it, to decide on without reading the text.
// Failures inside the client (socket, TLS, heartbeat) name what was being done and why.
// Plain values and pure functions; any thread.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rabbitmq/broker_refusal.hpp"

namespace quorvel_common::rabbitmq {

struct AmqpError {
  std::string text;                                     // the display text
  std::optional<BrokerRefusal> refusal = std::nullopt;  // set when the broker refused

  friend bool operator==(const AmqpError&, const AmqpError&) = default;
};

/// The AMQP 0-9-1 name of a reply code ("NOT_FOUND" for 404); empty when the code is unknown.
std::string reply_code_name(std::uint16_t code);

/// "NAME - text": the broker's reply text, preceded by the code's name unless the text already
/// begins with it (the broker usually writes it itself).
std::string describe_reply(std::uint16_t code, std::string_view reply_text);

/// The broker closed a channel (a channel-level refusal) in answer to `method`.
AmqpError channel_refusal(std::uint16_t code, std::string_view reply_text, AmqpMethod method);

/// The broker closed the whole connection in answer to `method`.
AmqpError connection_refusal(std::uint16_t code, std::string_view reply_text, AmqpMethod method);

/// A failure inside the client library: "{what}: {library's text}", with the operating
/// system's text in parentheses when `os_errno` is not 0.
AmqpError client_failure(std::string_view what, int amqp_status, int os_errno = 0);

/// True when a client-library status means the connection can no longer be used (the library
/// closes it after such failures); false for failures that sent nothing (a parameter or table
/// the library refused before writing).
bool is_connection_fatal(int amqp_status);

}  // namespace quorvel_common::rabbitmq

template <>
struct fmt::formatter<quorvel_common::rabbitmq::AmqpError> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const quorvel_common::rabbitmq::AmqpError& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text, ctx);
  }
};
