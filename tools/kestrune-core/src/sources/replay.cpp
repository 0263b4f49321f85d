#include "sources/replay.hpp"

#include <simdjson.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "async/retry_wait.hpp"
#include "model/session_record.hpp"
#include "sources/consumer.hpp"
#include "sources/ws_consumer.hpp"

namespace kestrune_core::replay {
namespace {

namespace asio = boost::asio;
using quorvel_common::AfterWait;
using quorvel_common::ShutdownReceiver;
using quorvel_common::wait_to_retry;
using std::chrono::steady_clock;

// A distance of recorded time, in seconds.
double seconds_between(const UtcDateTime& from, const UtcDateTime& to) {
  return static_cast<double>((to.seconds - from.seconds).count()) +
         (static_cast<double>(to.nanoseconds) - static_cast<double>(from.nanoseconds)) / 1e9;
}

constexpr double kLongestWaitSeconds = 1e9;

// Hands one recorded text to the reader of its source.
void feed(const SessionRecord& record, simdjson::dom::parser& parser,
          const ConsumerEventSender& events) {
  if (record.source == RecordSource::WebSocket) {
    (void)ws_consumer::handle_text_message(record.text, parser, events);
  } else {
    (void)consumer::handle_alert_body(record.text, parser, events);
  }
}

// Waits until the shutdown signal is set, or every sender is gone.
asio::awaitable<void> wait_for_shutdown(ShutdownReceiver& shutdown) {
  while (!shutdown.value()) {
    const bool may_change = co_await shutdown.changed();
    if (!may_change) break;
  }
}

}  // namespace

steady_clock::duration due_after(const UtcDateTime& first, const UtcDateTime& received,
                                 double speed) {
  if (!(speed > 0)) return steady_clock::duration::zero();
  const double seconds = seconds_between(first, received) / speed;
  if (!(seconds > 0)) return steady_clock::duration::zero();
  return std::chrono::duration_cast<steady_clock::duration>(
      std::chrono::duration<double>(std::min(seconds, kLongestWaitSeconds)));
}

UtcDateTime advance(const UtcDateTime& from, steady_clock::duration elapsed, double rate) {
  const double moved = std::chrono::duration<double>(elapsed).count() * rate;
  if (!(moved > 0)) return from;
  const auto nanos =
      static_cast<std::int64_t>(std::llround(std::min(moved, kLongestWaitSeconds) * 1e9)) +
      from.nanoseconds;
  return UtcDateTime{from.seconds + std::chrono::seconds{nanos / 1'000'000'000},
                     static_cast<std::uint32_t>(nanos % 1'000'000'000)};
}

void ReplayClock::set(const UtcDateTime& recorded, SteadyTime at, double rate) {
  const std::lock_guard lock(mutex_);
  anchor_ = Anchor{recorded, at, rate};
}

std::optional<UtcDateTime> ReplayClock::at(SteadyTime now) const {
  const std::lock_guard lock(mutex_);
  if (!anchor_) return std::nullopt;
  return advance(anchor_->recorded, now - anchor_->at, anchor_->rate);
}

quorvel_common::Result<ReplayFile, std::string> ReplayFile::open(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "re");
  if (!file) return quorvel_common::Err{std::string{std::strerror(errno)}};
  return ReplayFile{file};
}

std::optional<std::string> ReplayFile::next_line() {
  char* data = nullptr;
  std::size_t capacity = 0;
  errno = 0;
  const ssize_t length = ::getline(&data, &capacity, file_.get());
  std::optional<std::string> line;
  if (length >= 0) {
    line.emplace(data, static_cast<std::size_t>(length));
    if (line->ends_with('\n')) line->pop_back();
  } else if (errno != 0) {
    spdlog::error("Failed to read the replay file: {}", std::strerror(errno));
  }
  std::free(data);
  return line;
}

asio::awaitable<void> run_replay(ReplayFile file, double speed, ConsumerEventSender events,
                                 ShutdownReceiver shutdown, std::shared_ptr<ReplayClock> clock) {
  spdlog::info("Replaying a recorded session (speed {})", speed);
  events.send(ConsumerEvent::Connected{});
  simdjson::dom::parser parser;
  std::optional<UtcDateTime> first;
  std::optional<UtcDateTime> last;
  SteadyTime start{};
  std::size_t line_number = 0;
  std::size_t replayed = 0;
  std::size_t skipped = 0;
  while (auto line = file.next_line()) {
    ++line_number;
    if (shutdown.value()) break;
    if (line->find_first_not_of(" \t\r") == std::string::npos) continue;
    auto record = read_session_record(*line, parser);
    if (!record) {
      ++skipped;
      spdlog::warn("Skipping line {} of the replay file: {}", line_number, record.error());
      continue;
    }
    if (!first) {
      first = record->received;
      start = steady_clock::now();
      if (speed > 0) clock->set(*first, start, speed);
    }
    const SteadyTime due = start + due_after(*first, record->received, speed);
    if (const auto now = steady_clock::now(); due > now) {
      auto waiting = wait_to_retry(shutdown, due - now);
      if (co_await std::move(waiting) == AfterWait::Stop) break;
    }
    if (speed == 0) clock->set(record->received, steady_clock::now(), 0);
    last = record->received;
    feed(*record, parser, events);
    ++replayed;
  }
  if (shutdown.value()) {
    spdlog::info("Shutdown requested, stopping replay");
    co_return;
  }
  if (last) clock->set(*last, steady_clock::now(), 0);
  // A recorded status may have left the source disconnected; the file itself is all there.
  events.send(ConsumerEvent::Connected{});
  spdlog::info("Replay finished: {} documents replayed, {} lines skipped", replayed, skipped);
  co_await wait_for_shutdown(shutdown);
}

}  // namespace kestrune_core::replay
