#include "app/startup.hpp"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

TEST(StartupLines, NameTheSourceWithoutSecrets) {
  Config config;
  config.rabbitmq.url = "amqp://guest:hunter2@localhost:5672/%2f";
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

}  // namespace
}  // namespace kestrune
