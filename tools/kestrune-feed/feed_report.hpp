// What kestrune-feed tells its operator on standard error: the counters of a run, a progress
// line about once a second, and the summary at the end.
//
// `FeedCounters` is plain data owned by the mode that runs (the WebSocket server on its single
// I/O thread, the publisher on the main thread); nothing here is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune_feed {

struct FeedCounters {
  // Both modes.
  std::uint64_t alerts = 0;  // alerts sent to clients, or well-formed alerts published
  // WebSocket server.
  std::uint64_t news = 0;
  std::uint64_t pings = 0;
  std::uint64_t pongs = 0;           // pong documents received
  std::uint64_t other_messages = 0;  // anything else a client sent
  std::uint64_t clients = 0;         // WebSocket handshakes completed
  std::uint64_t refused = 0;         // connections turned away at the handshake
  std::uint64_t open_clients = 0;
  // Publisher.
  std::uint64_t malformed = 0;  // malformed bodies published
  std::uint64_t confirmed = 0;  // messages the broker confirmed
  std::uint64_t rejected = 0;   // messages the broker refused (nack)
};

enum class FeedMode { websocket, amqp };

std::string progress_text(FeedMode mode, const FeedCounters& c, double per_second);
std::string summary_text(FeedMode mode, const FeedCounters& c);

/// Writes "kestrune-feed: {text}" and a line feed to standard error in one write.
void say(std::string_view text);

/// Prints a progress line at most once a second, and only when the counters moved.
class ProgressMeter {
 public:
  ProgressMeter(FeedMode mode, bool quiet) : mode_(mode), quiet_(quiet) {}
  void tick(const FeedCounters& c, std::chrono::steady_clock::time_point now);

 private:
  FeedMode mode_;
  bool quiet_;
  std::chrono::steady_clock::time_point last_{};
  std::uint64_t last_total_ = 0;
  std::uint64_t last_alerts_ = 0;
};

}  // namespace kestrune_feed
