// BrokerRefusal: which request the broker refused, and with which reply code.
//
// A refusal travels with the error that reports it (AmqpError, and CommonError values built
// from one), so a caller decides on the code and the request ("basic.consume refused with
// 404: the queue is gone") rather than on the wording of the text. A plain value.
#pragma once

#include <cstdint>

namespace quorvel_common::rabbitmq {

/// The request a refusal answered; `None` when the broker closed a channel or the connection
/// on its own (an administrator, a broker shutting down).
enum class AmqpMethod : std::uint8_t {
  None,
  Login,
  ChannelOpen,
  ChannelClose,
  ExchangeDeclare,
  ExchangeDelete,
  QueueDeclare,
  QueueBind,
  QueueDelete,
  BasicQos,
  BasicConsume,
  BasicCancel,
  ConfirmSelect,
  BasicPublish,
};

/// AMQP 0-9-1 reply codes the layer decides on.
inline constexpr std::uint16_t REPLY_ACCESS_REFUSED = 403;
inline constexpr std::uint16_t REPLY_NOT_FOUND = 404;
inline constexpr std::uint16_t REPLY_PRECONDITION_FAILED = 406;

struct BrokerRefusal {
  std::uint16_t reply_code = 0;
  AmqpMethod method = AmqpMethod::None;

  friend bool operator==(const BrokerRefusal&, const BrokerRefusal&) = default;
};

}  // namespace quorvel_common::rabbitmq
