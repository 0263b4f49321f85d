// The sample configuration shipped in examples/ loads, and holds every key at its default.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/config.hpp"

namespace {

TEST(ExampleConfig, LoadsWithEveryKeyAtItsDefault) {
  const auto root = std::filesystem::path(KESTRUNE_SOURCE_DIR);
  const auto config = kestrune::Config::load((root / "examples" / "kestrune.toml").string());
  ASSERT_TRUE(config) << config.error().report();
  const kestrune::AgentConfig agent;
  EXPECT_EQ(config->agent.id, agent.id);
  EXPECT_EQ(config->agent.log_level, agent.log_level);

  // The WebSocket keys are commented out, so the demo's RabbitMQ mode uses the broker.
  EXPECT_FALSE(config->connection.websocket_url);
  EXPECT_FALSE(config->connection.api_key);

  const kestrune::RabbitMQConfig rabbitmq;
  EXPECT_EQ(config->rabbitmq.urls,
            std::vector<std::string>{"amqp://guest:guest@localhost:5672/%2f"});
  EXPECT_EQ(config->rabbitmq.alerts_exchange, rabbitmq.alerts_exchange);
  EXPECT_EQ(config->rabbitmq.prefetch_count, rabbitmq.prefetch_count);
  EXPECT_EQ(config->rabbitmq.consumer_name, rabbitmq.consumer_name);

  const kestrune::DisplayConfig display;
  EXPECT_EQ(config->display.max_alerts, display.max_alerts);
  EXPECT_EQ(config->display.min_tier, display.min_tier);
  EXPECT_EQ(config->display.audio_alerts, display.audio_alerts);
  EXPECT_EQ(config->display.update_interval_ms, display.update_interval_ms);
  EXPECT_EQ(config->display.max_fps, display.max_fps);
  EXPECT_EQ(config->display.display_lines, display.display_lines);
  EXPECT_EQ(config->display.display_mode, display.display_mode);
  EXPECT_EQ(config->display.always_on_top, display.always_on_top);
  EXPECT_EQ(config->display.watch, display.watch);
  EXPECT_EQ(config->display.notify, display.notify);
  EXPECT_EQ(config->display.title, display.title);
}

}  // namespace
