/*
 * Checks how a consumer names its queues for each attempt and what it does next after asking the
 * broker about one. The names come from exchange, binding and attempt number; the broker's answer
 * is reduced to use, try next, create or fail.
 */
#include "rabbitmq/queue_selection.hpp"

#include <gtest/gtest.h>

namespace quorvel_common::rabbitmq {
namespace {

TEST(ConsumerQueueNames, FollowTheAttemptNumber) {
  EXPECT_EQ(consumer_queue_names("quorvel.alerts.evaluated", "kestrune-terminal", 0),
            (ConsumerQueueNames{"kestrune-terminal", "quorvel.alerts.evaluated.kestrune-terminal",
                                "quorvel.alerts.evaluated.kestrune-terminal.dlq"}));
  EXPECT_EQ(
      consumer_queue_names("quorvel.alerts.evaluated", "kestrune-terminal", 1),
      (ConsumerQueueNames{"kestrune-terminal-1", "quorvel.alerts.evaluated.kestrune-terminal-1",
                          "quorvel.alerts.evaluated.kestrune-terminal-1.dlq"}));
  EXPECT_EQ(consumer_queue_names("e", "b", 9).queue, "e.b-9");
}

TEST(QueueCheck, ConsumersAndRefusalsDecideTheNextStep) {
  using Check = Result<QueueDeclareOk, AmqpError>;
  // Only consumers decide: three waiting messages do not stop a queue from being used, while two
  // consumers on an empty one do.
  QueueDeclareOk unused{"q", 3, 0}, used{"q", 0, 2};
  EXPECT_EQ(read_queue_check(Check(unused)), QueueCheck::UseExisting);
  EXPECT_EQ(read_queue_check(Check(used)), QueueCheck::TryNext);
  EXPECT_EQ(read_queue_check(Check(Err{channel_refusal(404, "NOT_FOUND - no queue 'q' in vhost '/'",
                                                       AmqpMethod::QueueDeclare)})),
            QueueCheck::Create);
  EXPECT_EQ(
      read_queue_check(Check(Err{channel_refusal(
          405, "RESOURCE_LOCKED - cannot obtain exclusive access", AmqpMethod::QueueDeclare)})),
      QueueCheck::Fail);
  // An error without a channel refusal says nothing about the queue, so it must not lead to
  // creating one.
  EXPECT_EQ(read_queue_check(Check(Err{AmqpError{"connection lost: a socket error occurred"}})),
            QueueCheck::Fail);
}

// The lifetimes are in milliseconds: five seconds for messages and one minute for the dead-letter
// queue.
TEST(QueueSelectionConstants, AreTheConsumersSettings) {
  EXPECT_EQ(MAX_QUEUE_ATTEMPTS, 10u);
  EXPECT_EQ(MESSAGE_TTL_MS, 5000);
  EXPECT_EQ(DLQ_TTL_MS, 60000);
}

}  // namespace
}  // namespace quorvel_common::rabbitmq
