#include "rabbitmq/topology.hpp"

#include <gtest/gtest.h>

namespace quorvel_common::rabbitmq {
namespace {

TEST(KnownExchanges, MembershipIsExact) {
  EXPECT_TRUE(is_known_exchange("quorvel.alerts.evaluated"));
  EXPECT_TRUE(is_known_exchange("quorvel.l2"));
  EXPECT_FALSE(is_known_exchange("quorvel.alerts.Evaluated"));
  EXPECT_FALSE(is_known_exchange("quorvel.alerts.evaluated "));
  EXPECT_FALSE(is_known_exchange(""));
  EXPECT_FALSE(is_known_exchange("quorvel"));
}

TEST(KnownExchanges, TheRefusalListsEveryExchangeInOrder) {
  EXPECT_EQ(unknown_exchange_message("quorvel.alerts.evaluated "),
            "Unknown exchange 'quorvel.alerts.evaluated '. Exchange must be declared in "
            "KNOWN_EXCHANGES whitelist (common/src/rabbitmq). Known exchanges: "
            "quorvel.api.commands, quorvel.alerts, quorvel.alerts.enriched, "
            "quorvel.alerts.evaluated, quorvel.bars, quorvel.candles, quorvel.config.updates, "
            "quorvel.market-data, quorvel.news, quorvel.news.context, quorvel.pattern-alerts, "
            "quorvel.universe.updates, quorvel.volume-acceleration, quorvel.watchlist.commands, "
            "quorvel.luld, quorvel.l2");
}

TEST(DeclareRefusal, OnlyAnInequivalentArgumentCallsForMigration) {
  const std::pair<std::string_view, DeclareRefusal> cases[] = {
      {"channel closed by broker: PRECONDITION_FAILED - inequivalent arg 'x-message-ttl' for "
       "queue 'q' in vhost '/': received '5000' but current is '10000'",
       DeclareRefusal::Migrate},
      {"channel closed by broker: PRECONDITION_FAILED - inequivalent arg 'durable' for queue 'q'",
       DeclareRefusal::Migrate},
      {"channel closed by broker: PRECONDITION_FAILED - invalid arg 'x-message-ttl' for queue "
       "'q' in vhost '/': {value_negative,-1}",
       DeclareRefusal::Fail},
      {"channel closed by broker: ACCESS_REFUSED - queue name 'amq.q' contains reserved prefix "
       "'amq.*'",
       DeclareRefusal::Fail},
      {"inequivalent arg without the code name", DeclareRefusal::Fail},
  };
  for (auto [text, expected] : cases) EXPECT_EQ(classify_declare_refusal(text), expected) << text;
}

TEST(BindRefusal, AnythingMissingCallsForTheExchangeAgain) {
  const std::pair<std::string_view, BindRefusal> cases[] = {
      {"channel closed by broker: NOT_FOUND - no exchange 'x' in vhost '/'",
       BindRefusal::RecreateExchange},
      // A missing queue reads the same way; re-creating the exchange then leads to a second
      // refusal, reported as such.
      {"channel closed by broker: NOT_FOUND - no queue 'q' in vhost '/'",
       BindRefusal::RecreateExchange},
      {"no exchange 'x'", BindRefusal::RecreateExchange},
      {"channel closed by broker: ACCESS_REFUSED - access to exchange 'x' refused",
       BindRefusal::Fail},
      {"connection lost: a socket error occurred", BindRefusal::Fail},
  };
  for (auto [text, expected] : cases) EXPECT_EQ(classify_bind_refusal(text), expected) << text;
}

TEST(QueueArguments, DeadLetteringGoesThroughTheDefaultExchange) {
  EXPECT_EQ(main_queue_arguments("q.dlq", 5000),
            (FieldTable{{"x-dead-letter-exchange", std::string()},
                        {"x-dead-letter-routing-key", std::string("q.dlq")},
                        {"x-message-ttl", std::int64_t{5000}}}));
  EXPECT_EQ(dead_letter_queue_arguments(60000),
            (FieldTable{{"x-message-ttl", std::int64_t{60000}}}));
}

}  // namespace
}  // namespace quorvel_common::rabbitmq
