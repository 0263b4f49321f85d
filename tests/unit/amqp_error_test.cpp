#include "rabbitmq/amqp_error.hpp"

#include <amqp.h>
#include <gtest/gtest.h>

#include <cerrno>

namespace quorvel_common::rabbitmq {
namespace {

TEST(AmqpError, ReplyCodesHaveTheirProtocolNames) {
  EXPECT_EQ(reply_code_name(404), "NOT_FOUND");
  EXPECT_EQ(reply_code_name(406), "PRECONDITION_FAILED");
  EXPECT_EQ(reply_code_name(320), "CONNECTION_FORCED");
  EXPECT_EQ(reply_code_name(403), "ACCESS_REFUSED");
  EXPECT_EQ(reply_code_name(999), "");
}

TEST(AmqpError, RefusalTextsCarryTheCodeNameOnce) {
  // The broker usually starts its text with the name itself; it is not repeated.
  EXPECT_EQ(
      channel_refusal(404, "NOT_FOUND - no queue 'q' in vhost '/'", AmqpMethod::QueueDeclare).text,
      "channel closed by broker: NOT_FOUND - no queue 'q' in vhost '/'");
  EXPECT_EQ(connection_refusal(320, "broker forced connection closure", AmqpMethod::None).text,
            "connection closed by broker: CONNECTION_FORCED - broker forced connection closure");
  EXPECT_EQ(channel_refusal(406, "", AmqpMethod::QueueDeclare).text,
            "channel closed by broker: PRECONDITION_FAILED");
  EXPECT_EQ(describe_reply(999, "odd"), "reply code 999 - odd");
  EXPECT_EQ(channel_refusal(404, "x", AmqpMethod::BasicConsume).refusal,
            (BrokerRefusal{404, AmqpMethod::BasicConsume}));
}

TEST(AmqpError, ClientFailuresNameTheStepAndTheCause) {
  EXPECT_EQ(client_failure("connection lost", AMQP_STATUS_HEARTBEAT_TIMEOUT).text,
            "connection lost: heartbeat timeout, connection closed");
  const AmqpError refused =
      client_failure("could not connect to localhost:1", AMQP_STATUS_SOCKET_ERROR, ECONNREFUSED);
  EXPECT_EQ(refused.text, "could not connect to localhost:1: a socket error occurred (" +
                              std::system_category().message(ECONNREFUSED) + ")");
  EXPECT_FALSE(refused.refusal);
}

TEST(AmqpError, OnlyRequestsThatWereNeverSentLeaveTheConnectionUsable) {
  EXPECT_FALSE(is_connection_fatal(AMQP_STATUS_TABLE_TOO_BIG));
  EXPECT_FALSE(is_connection_fatal(AMQP_STATUS_INVALID_PARAMETER));
  EXPECT_TRUE(is_connection_fatal(AMQP_STATUS_SOCKET_ERROR));
  EXPECT_TRUE(is_connection_fatal(AMQP_STATUS_CONNECTION_CLOSED));
  EXPECT_TRUE(is_connection_fatal(AMQP_STATUS_HEARTBEAT_TIMEOUT));
  EXPECT_TRUE(is_connection_fatal(AMQP_STATUS_SSL_ERROR));
}

}  // namespace
}  // namespace quorvel_common::rabbitmq
