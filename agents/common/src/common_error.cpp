/*
 * Builds errors from a kind and a payload that is either plain text or a WrappedError, and turns
 * them into text. The factories decide which payload goes with which kind: serialization, TOML and
 * IO errors wrap a cause, the others carry a string. The readers then look at what the payload
 * holds, not at the kind, so a new factory works with them whichever form it picks.
 */
#include "common_error.hpp"

namespace quorvel_common {

namespace {

// There is no default label, so a compiler can warn when a new kind lacks a prefix; the return
// after the switch covers values outside the enumeration.
std::string_view display_prefix(CommonErrorKind kind) {
  switch (kind) {
    case CommonErrorKind::ConfigError:
      return "Configuration error: ";
    case CommonErrorKind::RabbitMQError:
      return "RabbitMQ error: ";
    case CommonErrorKind::WebSocketError:
      return "WebSocket error: ";
    case CommonErrorKind::SerializationError:
      return "Serialization error: ";
    case CommonErrorKind::TomlError:
      return "TOML parse error: ";
    case CommonErrorKind::IoError:
      return "IO error: ";
    case CommonErrorKind::AsyncError:
      return "Async error: ";
    case CommonErrorKind::HealthCheckError:
      return "Health check failed: ";
    case CommonErrorKind::ProcessingError:
      return "Message processing error: ";
    case CommonErrorKind::ChannelError:
      return "Channel error: ";
    case CommonErrorKind::Other:
      return "Unknown error: ";
  }
  return "Unknown error: ";
}

// Text in double quotes with the quote and backslash escaped, as a debugger would show it.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // For example, say "hi" becomes "say \"hi\"". Line breaks and other control characters pass
    // through unchanged.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

}  // namespace

std::string_view kind_name(CommonErrorKind kind) {
  switch (kind) {
    case CommonErrorKind::ConfigError:
      return "ConfigError";
    case CommonErrorKind::RabbitMQError:
      return "RabbitMQError";
    case CommonErrorKind::WebSocketError:
      return "WebSocketError";
    case CommonErrorKind::SerializationError:
      return "SerializationError";
    case CommonErrorKind::TomlError:
      return "TomlError";
    case CommonErrorKind::IoError:
      return "IoError";
    case CommonErrorKind::AsyncError:
      return "AsyncError";
    case CommonErrorKind::HealthCheckError:
      return "HealthCheckError";
    case CommonErrorKind::ProcessingError:
      return "ProcessingError";
    case CommonErrorKind::ChannelError:
      return "ChannelError";
    case CommonErrorKind::Other:
      return "Other";
  }
  return "Other";
}

// Keeps the code next to its message, so that debug_string can print the number and callers of
// cause() can compare it.
WrappedError WrappedError::from_os(std::error_code code) {
  return WrappedError{"os", code.message(), code};
}

CommonError CommonError::config(std::string m) {
  return {CommonErrorKind::ConfigError, std::move(m)};
}
// The refusal is stored beside the payload, so neither to_string nor debug_string shows it;
// anything a reader must see belongs in the message.
CommonError CommonError::rabbitmq(std::string m, std::optional<BrokerRefusal> refusal) {
  CommonError error{CommonErrorKind::RabbitMQError, std::move(m)};
  error.refusal_ = refusal;
  return error;
}
CommonError CommonError::websocket(std::string m) {
  return {CommonErrorKind::WebSocketError, std::move(m)};
}
CommonError CommonError::serialization(WrappedError e) {
  return {CommonErrorKind::SerializationError, std::move(e)};
}
CommonError CommonError::toml(WrappedError e) {
  return {CommonErrorKind::TomlError, std::move(e)};
}
CommonError CommonError::io(std::error_code e) {
  return {CommonErrorKind::IoError, WrappedError::from_os(e)};
}
CommonError CommonError::async(std::string m) {
  return {CommonErrorKind::AsyncError, std::move(m)};
}
CommonError CommonError::health_check(std::string m) {
  return {CommonErrorKind::HealthCheckError, std::move(m)};
}
CommonError CommonError::processing(std::string m) {
  return {CommonErrorKind::ProcessingError, std::move(m)};
}
CommonError CommonError::channel(std::string m) {
  return {CommonErrorKind::ChannelError, std::move(m)};
}
CommonError CommonError::other(std::string m) {
  return {CommonErrorKind::Other, std::move(m)};
}

// The reference points into this error's payload and is valid only while the error lives and is
// not assigned to.
const std::string& CommonError::payload_text() const {
  if (const auto* wrapped = std::get_if<WrappedError>(&payload_)) return wrapped->message;
  return std::get<std::string>(payload_);
}

std::string CommonError::to_string() const {
  std::string out(display_prefix(kind_));
  out += payload_text();
  return out;
}

// A plain error gives ConfigError("bad port"); a wrapped one puts its source and code in front, as
// in IoError(os 2: "not found") for a code of 2 with that message.
std::string CommonError::debug_string() const {
  std::string out(kind_name(kind_));
  out += '(';
  if (const auto* wrapped = std::get_if<WrappedError>(&payload_)) {
    out += wrapped->source;
    // An error_code tests false when its value is 0, so a cause without a code shows just its
    // source before the colon.
    if (wrapped->code) out += fmt::format(" {}", wrapped->code.value());
    out += ": ";
  }
  out += quoted(payload_text());
  return out + ')';
}

// Null when the payload is plain text; otherwise it points into this error and must not outlive
// it.
const WrappedError* CommonError::cause() const {
  return std::get_if<WrappedError>(&payload_);
}

}  // namespace quorvel_common
