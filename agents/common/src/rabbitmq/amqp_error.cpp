/*
 * Turns reply codes from the broker and status codes from rabbitmq-c into AmqpError values. Both
 * refusal builders word their text through describe_reply, which gets the name from
 * reply_code_name; client_failure uses the library's own text and leaves the refusal unset.
 */
#include "rabbitmq/amqp_error.hpp"

#include <amqp.h>
#include <amqp_framing.h>

#include <system_error>

namespace quorvel_common::rabbitmq {

std::string reply_code_name(std::uint16_t code) {
  // The library names every code of the protocol "AMQP_<NAME>" and others "(unknown)".
  std::string_view name = amqp_constant_name(code);
  constexpr std::string_view prefix = "AMQP_";
  if (name.substr(0, prefix.size()) != prefix) return {};
  return std::string(name.substr(prefix.size()));
}

std::string describe_reply(std::uint16_t code, std::string_view reply_text) {
  std::string name = reply_code_name(code);
  if (name.empty()) name = fmt::format("reply code {}", code);
  // With code 404, "NOT_FOUND - no queue 'q'" comes back as it is, while "no queue 'q'" becomes
  // "NOT_FOUND - no queue 'q'".
  if (reply_text.substr(0, name.size()) == name) return std::string(reply_text);
  if (reply_text.empty()) return name;
  return fmt::format("{} - {}", name, reply_text);
}

AmqpError channel_refusal(std::uint16_t code, std::string_view reply_text, AmqpMethod method) {
  return {fmt::format("channel closed by broker: {}", describe_reply(code, reply_text)),
          BrokerRefusal{code, method}};
}

AmqpError connection_refusal(std::uint16_t code, std::string_view reply_text, AmqpMethod method) {
  return {fmt::format("connection closed by broker: {}", describe_reply(code, reply_text)),
          BrokerRefusal{code, method}};
}

AmqpError client_failure(std::string_view what, int amqp_status, int os_errno) {
  std::string text = fmt::format("{}: {}", what, amqp_error_string2(amqp_status));
  if (os_errno != 0) text += fmt::format(" ({})", std::system_category().message(os_errno));
  return {std::move(text), std::nullopt};
}

bool is_connection_fatal(int amqp_status) {
  switch (amqp_status) {
    case AMQP_STATUS_OK:
    case AMQP_STATUS_TABLE_TOO_BIG:
    case AMQP_STATUS_INVALID_PARAMETER:
    case AMQP_STATUS_UNSUPPORTED:
      return false;
    // A status not listed here counts as fatal, so one nobody has classified ends the connection
    // instead of leaving a doubtful one in use.
    default:
      return true;
  }
}

}  // namespace quorvel_common::rabbitmq
