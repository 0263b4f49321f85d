// Byte views between std::string and rabbitmq-c's amqp_bytes_t, for the session's files.
#pragma once

#include <amqp.h>

#include <string>

namespace quorvel_common::rabbitmq::detail {

/// A view of `s` for the library; valid while `s` lives unchanged.
inline amqp_bytes_t bytes_of(const std::string& s) {
  return amqp_bytes_t{s.size(), const_cast<char*>(s.data())};
}

/// A copy of the library's bytes.
inline std::string string_of(amqp_bytes_t b) {
  return b.len == 0 ? std::string() : std::string(static_cast<const char*>(b.bytes), b.len);
}

}  // namespace quorvel_common::rabbitmq::detail
