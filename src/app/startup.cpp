#include "app/startup.hpp"

#include <fmt/format.h>

#include "url_mask.hpp"

namespace kestrune {

std::string startup_lines(const std::string& config_path, const Config& config,
                          const AlertSource& source) {
  const std::string connection =
      source.replay_file ? fmt::format("Replay ({})", *source.replay_file)
      : source.websocket_url
          ? fmt::format("WebSocket ({})",
                        shown_websocket_url(*source.websocket_url, source.api_key))
          : fmt::format("RabbitMQ ({})", quorvel_common::mask_password(config.rabbitmq.url));
  return fmt::format("Starting Kestrune\nConfig: {}\nConnection: {}\n\n", config_path, connection);
}

}  // namespace kestrune
