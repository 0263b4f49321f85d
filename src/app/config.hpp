// Config: the TOML configuration file, and the merge with the command line.
//
// `Config::load` reads and checks the whole file once at start-up; nothing is reloaded later.
// Unknown keys and tables are ignored; integer keys take TOML integers within their range,
// boolean keys TOML booleans. `agent` and `display` must be present (they may be empty).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/app_error.hpp"
#include "app/args.hpp"
#include "model/alert_types.hpp"
#include "view/display.hpp"
#include "view/terminal_signals.hpp"

namespace kestrune {

struct AgentConfig {
  std::string id = "kestrune-1";
  std::string log_level = "info";  // read, not used: the log level is fixed at INFO
};

struct ConnectionConfig {
  std::optional<std::string> websocket_url;
  std::optional<std::string> api_key;
};

struct RabbitMQConfig {
  // `url`: one AMQP URL, or an array of them (one per broker node, tried in turn).
  std::vector<std::string> urls = {""};
  std::string alerts_exchange = "quorvel.alerts.evaluated";
  std::uint16_t prefetch_count = 10;
  // The base of the consumer's queue names and its consumer tag: 1 to MAX_CONSUMER_NAME_LENGTH
  // letters, digits, `.`, `_` and `-`.
  std::string consumer_name = "kestrune-terminal";
};

/// The longest `rabbitmq.consumer_name`: with the exchange, a "-n" suffix and ".dlq" its queue
/// names stay within the broker's 255 bytes.
inline constexpr std::size_t MAX_CONSUMER_NAME_LENGTH = 100;

/// The longest symbol of `display.watch`, in characters.
inline constexpr std::size_t MAX_WATCH_SYMBOL_LENGTH = 16;

struct DisplayConfig {
  std::uint64_t max_alerts = 1000;
  std::string min_tier = "C";
  bool audio_alerts = true;
  std::uint64_t update_interval_ms = 500;  // at least 1
  std::uint64_t max_fps = 120;             // frames a second at most, 1 to 1000
  std::uint64_t display_lines = 3;
  std::uint64_t quiet_after_s = 60;  // live and silent this long: "quiet"; 0 off; a day at most
  DisplayMode display_mode = DisplayMode::Standard;
  bool always_on_top = false;  // read, not used
  // Watched symbols, as written: 1 to MAX_WATCH_SYMBOL_LENGTH characters, no space or control
  // character.
  std::vector<std::string> watch;
  NotifySetting notify = NotifySetting::Off;
  bool title = false;  // the window title shows the alert count
};

struct Config {
  AgentConfig agent;
  ConnectionConfig connection;
  RabbitMQConfig rabbitmq;  // a file without the table gets the per-key defaults
  DisplayConfig display;

  /// Reads and parses the file at `path`. Errors: "Failed to read config: {path}" or
  /// "Failed to parse config: {path}", each wrapping the underlying message.
  static AppResult<Config> load(const std::string& path);

  /// Parses TOML text; the error is the reader's message with its line and column.
  static quorvel_common::Result<Config, std::string> parse(std::string_view text);

  /// Applies the command-line overrides: RabbitMQ URL, minimum tier, display lines, --standard.
  void apply_overrides(const Args& args);
};

/// The minimum tier a `min_tier` text means: "A" or "B" in any case; anything else is C,
/// which lets every alert through.
kestrune_core::QualityTier min_tier_from(std::string_view text);

/// The alert source chosen from the merged settings.
struct AlertSource {
  std::optional<std::string> websocket_url;  // none: RabbitMQ
  std::optional<std::string> api_key;
  std::optional<std::string> replay_file = {};  // a recorded session, played instead of either
};
/// The source from the command line, the environment and the file; an error when the
/// WebSocket URL to be used has a fragment.
AppResult<AlertSource> choose_alert_source(const Args& args, const Config& config);

/// The URL the WebSocket consumer connects to: the API key (when present and not empty) appended,
/// percent-encoded, as the "api_key" query parameter.
std::string websocket_connection_url(const std::string& url,
                                     const std::optional<std::string>& api_key);

/// The URL as the start-up line shows it: only the part before the first "?", its password
/// masked, followed by " (with auth)" when an API key is set.
std::string shown_websocket_url(const std::string& url, const std::optional<std::string>& api_key);

}  // namespace kestrune
