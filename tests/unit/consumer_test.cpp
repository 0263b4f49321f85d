#include "sources/consumer.hpp"

#include <gtest/gtest.h>

namespace kestrune_core::consumer {
namespace {

TEST(StartFailure, OnlyAConsumeRefusedForAMissingQueueIsDeclaredAgain) {
  using quorvel_common::CommonError;
  struct Case {
    CommonError error;
    StartFailureAction action;
  };
  const Case cases[] = {
      {CommonError::rabbitmq("Failed to start consuming: channel closed by broker: NOT_FOUND - "
                             "no queue 'q' in vhost '/'"),
       StartFailureAction::DeclareQueueAgain},
      {CommonError::rabbitmq("Failed to start consuming: channel closed by broker: NOT_FOUND"),
       StartFailureAction::DeclareQueueAgain},
      // NOT_FOUND at another step, or only inside the broker's text, or another kind.
      {CommonError::rabbitmq("Failed to create channel: RabbitMQ error: Failed to connect: "
                             "connection closed by broker: NOT_FOUND - no access to vhost"),
       StartFailureAction::WaitAndRetry},
      {CommonError::rabbitmq("Failed to set QoS: channel closed by broker: NOT_FOUND - x"),
       StartFailureAction::WaitAndRetry},
      {CommonError::rabbitmq("Failed to start consuming: channel closed by broker: "
                             "ACCESS_REFUSED - access to queue 'NOT_FOUND' refused"),
       StartFailureAction::WaitAndRetry},
      {CommonError::rabbitmq("Failed to start consuming: channel closed by broker: NOT_FOUNDX"),
       StartFailureAction::WaitAndRetry},
      {CommonError::websocket("Failed to start consuming: channel closed by broker: NOT_FOUND"),
       StartFailureAction::WaitAndRetry},
      {CommonError::rabbitmq("Failed to connect: connection refused"),
       StartFailureAction::WaitAndRetry},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(on_start_failure(c.error), c.action) << c.error.to_string();
  }
}

}  // namespace
}  // namespace kestrune_core::consumer
