/*
 * Builds the text printed at start, with the configuration path and a description of the
 * connection chosen in the order replay file, WebSocket URL, RabbitMQ.
 */
#include "app/startup.hpp"

#include <fmt/format.h>

#include "url_mask.hpp"

namespace kestrune {
namespace {

// Every URL with its password masked, separated by ", ".
std::string shown_rabbitmq_urls(const std::vector<std::string>& urls) {
  std::string shown;
  for (const std::string& url : urls) {
    if (!shown.empty()) shown += ", ";
    shown += quorvel_common::mask_password(url);
  }
  return shown;
}

}  // namespace

std::string startup_lines(const std::string& config_path, const Config& config,
                          const AlertSource& source) {
  // The broker URLs come from config, not from source; an empty list prints "RabbitMQ ()". A
  // replay file wins even when a WebSocket URL is set too.
  const std::string connection =
      source.replay_file ? fmt::format("Replay ({})", *source.replay_file)
      : source.websocket_url
          ? fmt::format("WebSocket ({})",
                        shown_websocket_url(*source.websocket_url, source.api_key))
          : fmt::format("RabbitMQ ({})", shown_rabbitmq_urls(config.rabbitmq.urls));
  return fmt::format("Starting Kestrune\nConfig: {}\nConnection: {}\n\n", config_path, connection);
}

}  // namespace kestrune
