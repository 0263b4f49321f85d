// CommonError: the one error type of the shared library's operations.
//
// Every failure of `quorvel_common` is one value of this type: a kind, and either a message
// text or the lower-level error it wraps. Its display text is a fixed prefix naming the kind
// followed by the payload ("RabbitMQ error: Failed to create channel: ..."); all prefixes live
// in one switch in common_error.cpp. The value owns its payload and is moved, never shared.
// A plain value: any thread may use its own copy.
//
//     CommonError e = CommonError::rabbitmq("Failed to connect: refused");
//     fmt::format("{}", e);  // "RabbitMQ error: Failed to connect: refused"
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "rabbitmq/broker_refusal.hpp"

namespace quorvel_common {

/// The eleven kinds, in declaration order.
enum class CommonErrorKind {
  ConfigError,
  RabbitMQError,
  WebSocketError,
  SerializationError,
  TomlError,
  IoError,
  AsyncError,
  HealthCheckError,
  ProcessingError,
  ChannelError,
  Other,
};

/// The kind's name as written in code and in the debugging rendering ("RabbitMQError").
std::string_view kind_name(CommonErrorKind kind);

/// A lower-level error kept by value: what produced it (for the debugging rendering), its
/// own display text, and the operating system's code when it has one.
struct WrappedError {
  std::string source;  // e.g. "json", "toml", "os"
  std::string message;
  std::error_code code{};

  /// An operating system error: its message is `code.message()`.
  static WrappedError from_os(std::error_code code);
};

using rabbitmq::BrokerRefusal;

class CommonError {
 public:
  static CommonError config(std::string message);
  /// A broker layer failure; `refusal` is kept when the broker refused a request.
  static CommonError rabbitmq(std::string message,
                              std::optional<BrokerRefusal> refusal = std::nullopt);
  static CommonError websocket(std::string message);
  static CommonError serialization(WrappedError json_error);
  static CommonError toml(WrappedError toml_error);
  static CommonError io(std::error_code os_error);
  static CommonError async(std::string message);
  static CommonError health_check(std::string message);
  static CommonError processing(std::string message);
  static CommonError channel(std::string message);
  static CommonError other(std::string message);

  CommonErrorKind kind() const { return kind_; }

  /// The payload as text: the message unchanged, or the wrapped error's display text.
  const std::string& payload_text() const;

  /// The display text: the kind's prefix and the payload ("IO error: No such file ...").
  std::string to_string() const;

  /// The debugging rendering: `RabbitMQError("text")`, `IoError(os 2: "No such file ...")`.
  std::string debug_string() const;

  /// The wrapped error of SerializationError, TomlError and IoError; none for the others.
  const WrappedError* cause() const;

  /// The broker's refusal this error reports, if it reports one (RabbitMQError only).
  const std::optional<BrokerRefusal>& refusal() const { return refusal_; }

  friend bool operator==(const CommonError&, const CommonError&) = default;

 private:
  CommonError(CommonErrorKind kind, std::variant<std::string, WrappedError> payload)
      : kind_(kind), payload_(std::move(payload)) {}

  CommonErrorKind kind_;
  std::variant<std::string, WrappedError> payload_;
  std::optional<BrokerRefusal> refusal_;
};

inline bool operator==(const WrappedError& a, const WrappedError& b) {
  return a.source == b.source && a.message == b.message && a.code == b.code;
}

}  // namespace quorvel_common

template <>
struct fmt::formatter<quorvel_common::CommonError> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const quorvel_common::CommonError& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
