#include "consumer.hpp"

#include <gtest/gtest.h>

namespace kestrune_core::consumer {
namespace {

TEST(StartFailure, OnlyAMissingQueueIsDeclaredAgain) {
  using quorvel_common::CommonError;
  EXPECT_EQ(on_start_failure(CommonError::rabbitmq(
                "Failed to start consuming: NOT_FOUND - no queue 'q' in vhost '/'")),
            StartFailureAction::DeclareQueueAgain);
  EXPECT_EQ(on_start_failure(CommonError::rabbitmq("Failed to connect: connection refused")),
            StartFailureAction::WaitAndRetry);
}

}  // namespace
}  // namespace kestrune_core::consumer
