// The settings of kestrune-feed's two modes, as the command line gives them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kestrune_feed {

/// What both modes share: the sequence of alerts and its pace.
struct StreamOptions {
  std::uint64_t seed = 1;
  double rate = 5.0;        // alerts per second; 0: as fast as possible
  std::uint64_t count = 0;  // alerts to send (per client for the server); 0: no end
  bool quiet = false;       // no progress lines, only the start and the summary
};

struct WsOptions {
  StreamOptions stream;
  std::string host = "127.0.0.1";
  std::uint16_t port = 8765;  // 0: any free port, announced on standard error
  std::string path = "/api/ws/alerts";
  std::string cert_file;  // both set: TLS
  std::string key_file;
  std::optional<std::string> api_key;  // set: clients must present it as "api_key"
  double ping_interval = 30.0;         // seconds between application pings; 0: none
  std::uint64_t news_every = 10;       // about one NewsContext per that many alerts; 0: none
  std::uint64_t max_clients = 0;       // stop after serving that many clients; 0: no limit
  bool close_when_done = false;        // close a connection once its alerts are sent
  bool stamp = false;                  // each alert's price tells its index (see `stamped`)
  // Set: at exit, one line "index nanoseconds" per alert sent, the nanoseconds read from the
  // steady clock (CLOCK_MONOTONIC, the same for every process) just before the alert was handed
  // to the socket.
  std::string send_times_file;
};

struct AmqpOptions {
  StreamOptions stream;
  std::string url = "amqp://guest:guest@localhost:5672/%2f";
  std::string exchange = "quorvel.alerts.evaluated";
  std::uint64_t malformed_every = 0;  // every K-th message is malformed; 0: none
};

/// Runs the WebSocket server until Ctrl+C (or its client limit); returns the exit status.
int run_ws_server(const WsOptions& options);

/// Publishes until the count is reached or Ctrl+C; returns the exit status.
int run_amqp_publisher(const AmqpOptions& options);

}  // namespace kestrune_feed
