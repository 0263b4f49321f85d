#include "sources/consumer.hpp"

#include <gtest/gtest.h>
#include <simdjson.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <boost/json/serialize.hpp>

#include <sstream>

#include "feed_documents.hpp"
#include "model/document_limit.hpp"

namespace kestrune_core::consumer {
namespace {

// A readable evaluated alert, padded with trailing spaces (still one JSON document) to `size`.
std::string alert_body(std::size_t size = 0) {
  auto body = boost::json::serialize(kestrune_feed::evaluated_alert(kestrune_feed::make_scenario(
      7, 0, kestrune_feed::Instant{std::chrono::seconds{1'700'000'000}})));
  if (body.size() < size) body.append(size - body.size(), ' ');
  return body;
}

// What becomes of a body, and which ERROR lines it leaves: the size bound is applied before
// reading, at exactly MAX_DOCUMENT_BYTES, and an alert nobody receives is reported as such.
TEST(AlertBody, OutcomeFollowsSizeReadabilityAndReceiver) {
  std::ostringstream log;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
  sink->set_pattern("%l %v");
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink));
  struct Case {
    const char* name;
    std::string body;
    bool receiver_open;
    BodyOutcome outcome;
    std::string logged;
  };
  const Case cases[] = {
      {"readable", alert_body(), true, BodyOutcome::HandedOver, ""},
      {"at the limit", alert_body(MAX_DOCUMENT_BYTES), true, BodyOutcome::HandedOver, ""},
      {"one byte over", alert_body(MAX_DOCUMENT_BYTES + 1), true, BodyOutcome::Unreadable,
       "error Failed to parse evaluated alert: document of 1048577 bytes is larger than the "
       "limit of 1048576 bytes\n"},
      // Refused by size before anything else is looked at, also when nobody receives.
      {"far over, unread", std::string(3 * MAX_DOCUMENT_BYTES, '{'), false, BodyOutcome::Unreadable,
       "error Failed to parse evaluated alert: document of 3145728 bytes is larger than the "
       "limit of 1048576 bytes\n"},
      {"receiver gone", alert_body(), false, BodyOutcome::ReceiverGone, ""},
  };
  simdjson::dom::parser parser;
  for (const Case& c : cases) {
    log.str("");
    auto [tx, rx] = quorvel_common::make_event_channel<ConsumerEvent>();
    if (!c.receiver_open) {
      auto gone = std::move(rx);
    }
    EXPECT_EQ(handle_alert_body(c.body, parser, tx), c.outcome) << c.name;
    EXPECT_EQ(log.str(), c.logged) << c.name;
    if (c.receiver_open) {
      const auto event = rx.try_receive();
      EXPECT_EQ(event.has_value() && std::holds_alternative<ConsumerEvent::Evaluated>(event->kind),
                c.outcome == BodyOutcome::HandedOver)
          << c.name;
    }
  }
  // Not parsable at all: dead-lettered with the reader's reason.
  log.str("");
  auto [tx, rx] = quorvel_common::make_event_channel<ConsumerEvent>();
  EXPECT_EQ(handle_alert_body("not json", parser, tx), BodyOutcome::Unreadable);
  EXPECT_TRUE(log.str().starts_with("error Failed to parse evaluated alert: ")) << log.str();
  EXPECT_FALSE(rx.try_receive());
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("unlogged"));
}

TEST(StartFailure, OnlyConsumeRefusalsForAMissingOrHeldQueueChangeTheCourse) {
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
      // An exclusive consumer refused: another consumer holds the queue.
      {CommonError::rabbitmq("Failed to start consuming: channel closed by broker: "
                             "ACCESS_REFUSED - access to queue 'NOT_FOUND' refused",
                             BrokerRefusal{403, AmqpMethod::BasicConsume}),
       StartFailureAction::TryNextQueue},
      // 403 for another request, or only in the text; NOT_FOUND only in the text.
      {CommonError::rabbitmq("Failed to create channel: ACCESS_REFUSED - login refused",
                             BrokerRefusal{403, AmqpMethod::Login}),
       StartFailureAction::WaitAndRetry},
      {CommonError::rabbitmq("Failed to start consuming: channel closed by broker: "
                             "ACCESS_REFUSED - queue in exclusive use"),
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
