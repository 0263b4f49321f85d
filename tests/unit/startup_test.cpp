#include "app/startup.hpp"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

TEST(StartupLines, NameTheSourceWithoutSecrets) {
  Config config;
  config.rabbitmq.urls = {"amqp://guest:hunter2@localhost:5672/%2f"};
  EXPECT_EQ(startup_lines("kestrune.toml", config, AlertSource{}),
            "Starting Kestrune\nConfig: kestrune.toml\nConnection: RabbitMQ "
            "(amqp://guest:****@localhost:5672/%2f)\n\n");
  EXPECT_EQ(startup_lines("/etc/k.toml", config, AlertSource{"ws://h:8080/a?x=1", "key"}),
            "Starting Kestrune\nConfig: /etc/k.toml\nConnection: WebSocket (ws://h:8080/a (with "
            "auth))\n\n");
  EXPECT_EQ(startup_lines("k.toml", config, AlertSource{"ws://h/a?x=1", std::nullopt}),
            "Starting Kestrune\nConfig: k.toml\nConnection: WebSocket (ws://h/a)\n\n");
  EXPECT_EQ(startup_lines("k.toml", config, AlertSource{"ws://h/a", "key", "day.jsonl"}),
            "Starting Kestrune\nConfig: k.toml\nConnection: Replay (day.jsonl)\n\n");
}

TEST(StartupLines, ListEveryBrokerUrlMasked) {
  Config config;
  config.rabbitmq.urls = {"amqp://guest:s1@h1:5672/", "amqp://guest:s%2C2@h2:5672/"};
  EXPECT_EQ(startup_lines("k.toml", config, AlertSource{}),
            "Starting Kestrune\nConfig: k.toml\nConnection: RabbitMQ (amqp://guest:****@h1:5672/, "
            "amqp://guest:****@h2:5672/)\n\n");
}

}  // namespace
}  // namespace kestrune
