#include "sources/consumer.hpp"

#include <gtest/gtest.h>

namespace kestrune_core::consumer {
namespace {

TEST(StartFailure, OnlyAConsumeRefusedForAMissingQueueIsDeclaredAgain) {
  using quorvel_common::BrokerRefusal;
  using quorvel_common::CommonError;
  using quorvel_common::rabbitmq::AmqpMethod;
  struct Case {
    CommonError error;
    StartFailureAction action;
  };
  const std::string consume_text =
      "Failed to start consuming: channel closed by broker: NOT_FOUND - no queue 'q' in vhost '/'";
  const Case cases[] = {
      {CommonError::rabbitmq(consume_text, BrokerRefusal{404, AmqpMethod::BasicConsume}),
       StartFailureAction::DeclareQueueAgain},
      // The code is what counts, whatever the text says.
      {CommonError::rabbitmq("Failed to start consuming: refused",
                             BrokerRefusal{404, AmqpMethod::BasicConsume}),
       StartFailureAction::DeclareQueueAgain},
      // 404 for another request: a vhost gone at login, a refused QoS or channel.
      {CommonError::rabbitmq("Failed to create channel: RabbitMQ error: Failed to connect: "
                             "connection closed by broker: NOT_FOUND - no access to vhost",
                             BrokerRefusal{404, AmqpMethod::Login}),
       StartFailureAction::WaitAndRetry},
      {CommonError::rabbitmq("Failed to set QoS: channel closed by broker: NOT_FOUND - x",
                             BrokerRefusal{404, AmqpMethod::BasicQos}),
       StartFailureAction::WaitAndRetry},
      {CommonError::rabbitmq("Failed to create channel: channel closed by broker: NOT_FOUND",
                             BrokerRefusal{404, AmqpMethod::ChannelOpen}),
       StartFailureAction::WaitAndRetry},
      // basic.consume refused for another reason, or NOT_FOUND only in the text.
      {CommonError::rabbitmq("Failed to start consuming: channel closed by broker: "
                             "ACCESS_REFUSED - access to queue 'NOT_FOUND' refused",
                             BrokerRefusal{403, AmqpMethod::BasicConsume}),
       StartFailureAction::WaitAndRetry},
      {CommonError::rabbitmq(consume_text), StartFailureAction::WaitAndRetry},
      {CommonError::websocket(consume_text), StartFailureAction::WaitAndRetry},
      {CommonError::rabbitmq("Failed to connect: connection refused"),
       StartFailureAction::WaitAndRetry},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(on_start_failure(c.error), c.action) << c.error.to_string();
  }
}

}  // namespace
}  // namespace kestrune_core::consumer
