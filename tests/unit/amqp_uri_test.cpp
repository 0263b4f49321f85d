#include "rabbitmq/amqp_uri.hpp"

#include <gtest/gtest.h>

namespace quorvel_common::rabbitmq {
namespace {

AmqpUri parsed(std::string_view text) {
  auto uri = parse_amqp_uri(text);
  EXPECT_TRUE(uri) << text << ": " << (uri ? "" : uri.error());
  return uri ? *uri : AmqpUri{};
}

TEST(AmqpUri, MissingPartsTakeTheDefaults) {
  const AmqpUri uri = parsed("amqp://localhost");
  EXPECT_FALSE(uri.tls);
  EXPECT_EQ(uri.host, "localhost");
  EXPECT_EQ(uri.port, 5672);
  EXPECT_EQ(uri.user, "guest");
  EXPECT_EQ(uri.password, "guest");
  EXPECT_EQ(uri.vhost, "/");
  EXPECT_FALSE(uri.heartbeat_seconds);

  EXPECT_EQ(parsed("amqps://broker").port, 5671);
  EXPECT_TRUE(parsed("AMQPS://broker").tls);
  EXPECT_EQ(parsed("amqp://").host, "localhost");
}

TEST(AmqpUri, PartsArePercentDecoded) {
  const AmqpUri uri = parsed("amqp://us%40er:p%3Ass%2Fw@rabbit.example:5673/prod%2Fa");
  EXPECT_EQ(uri.user, "us@er");
  EXPECT_EQ(uri.password, "p:ss/w");
  EXPECT_EQ(uri.host, "rabbit.example");
  EXPECT_EQ(uri.port, 5673);
  EXPECT_EQ(uri.vhost, "prod/a");
}

TEST(AmqpUri, VhostIsThePathAfterItsFirstSlash) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"amqp://h", "/"},      // no path: the default vhost
      {"amqp://h/", ""},      // an empty segment names the empty vhost
      {"amqp://h/%2F", "/"},  // the default vhost spelled out
      {"amqp://h//", "/"},    // the same, unencoded
      {"amqp://h/orders", "orders"},
  };
  for (auto [text, vhost] : cases) EXPECT_EQ(parsed(text).vhost, vhost) << text;
}

TEST(AmqpUri, Ipv6HostsLoseTheirBrackets) {
  const AmqpUri uri = parsed("amqp://[::1]:5680");
  EXPECT_EQ(uri.host, "::1");
  EXPECT_EQ(uri.port, 5680);
}

TEST(AmqpUri, QueryCarriesConnectionTuning) {
  const AmqpUri uri =
      parsed("amqp://h/v?heartbeat=5&frame_max=8192&channel_max=10&connection_timeout=2500&x=y");
  EXPECT_EQ(uri.heartbeat_seconds, 5);
  EXPECT_EQ(uri.frame_max, 8192u);
  EXPECT_EQ(uri.channel_max, 10);
  EXPECT_EQ(uri.connection_timeout, std::chrono::milliseconds(2500));
  EXPECT_EQ(parsed("amqp://h?heartbeat=0").heartbeat_seconds, 0);
}

TEST(AmqpUri, OpeningHasATimeLimitEvenWhenTheUriSetsNone) {
  EXPECT_EQ(connection_time_limit(parsed("amqps://h/")), std::chrono::seconds(30));
  EXPECT_EQ(connection_time_limit(parsed("amqp://h/?connection_timeout=250")),
            std::chrono::milliseconds(250));
}

TEST(AmqpUri, InvalidUrisAreRefusedWithoutRepeatingThem) {
  const std::string_view cases[] = {
      "http://user:s3cret@host/",        // another scheme
      "amqp:user:s3cret@host",           // no authority
      "amqp://user:s3cret@host:99999/",  // port out of range
      "amqp://user:s3cret@host:0/",      // port zero
      "amqp://user:s3cret@host/?heartbeat=70000",
      "amqp://user:s3cret@host/?frame_max=big",
      "amqp://user:s3cret@host/#frag",
      "not a uri at all s3cret",
  };
  for (auto text : cases) {
    auto uri = parse_amqp_uri(text);
    ASSERT_FALSE(uri) << text;
    EXPECT_EQ(uri.error().find("s3cret"), std::string::npos) << uri.error();
    EXPECT_EQ(uri.error().rfind("invalid", 0), 0u) << uri.error();
  }
}

}  // namespace
}  // namespace quorvel_common::rabbitmq
