/*
 * Plays a recorded session into the event channel. The replay task pulls steps from the file
 * reader, parses each complete line into a record, waits until that record is due and hands its
 * text to the WebSocket or broker reader. Due times are counted from the first readable record,
 * and the shared clock stores only an anchor and a rate, from which the recorded time is worked
 * out on request. Reading goes no further ahead than the current record, and a full backlog holds
 * the task back.
 */
#include "sources/replay.hpp"

#include <simdjson.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cmath>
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
  // The fractions are subtracted as doubles because the difference may be negative: from 10.9 s to
  // 12.1 s gives 2 + (0.1 - 0.9) = 1.2.
  return static_cast<double>((to.seconds - from.seconds).count()) +
         (static_cast<double>(to.nanoseconds) - static_cast<double>(from.nanoseconds)) / 1e9;
}

// Caps a distance before it becomes an integer: 1e9 s is 1e18 ns, which still fits a signed 64-bit
// count (about 9.2e18).
constexpr double kLongestWaitSeconds = 1e9;
// Events handed over and not yet taken by the display, beyond which a replay that outruns the
// display (at full speed) waits: memory stays bounded whatever the length of the file.
constexpr std::size_t kMostEventsAhead = 1024;
constexpr auto kCatchUpWait = std::chrono::milliseconds{1};
// Bytes asked for by one read of the replay file.
constexpr std::size_t kReadSize = 64 * 1024;

// Hands one recorded text to the reader of its source; a recorded change of the connection
// becomes that change, at its recorded time.
void feed(const SessionRecord& record, simdjson::dom::parser& parser,
          const ConsumerEventSender& events) {
  // A connection change is looked at before the source, so such a record never reaches a reader
  // and its text is not used.
  if (record.change == ConnectionChange::Connected) {
    events.send(ConsumerEvent::Connected{{}, record.received});
  } else if (record.change == ConnectionChange::Disconnected) {
    events.send(ConsumerEvent::Disconnected{record.received});
  } else if (record.source == RecordSource::WebSocket) {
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
  // Written as a negated comparison so that NaN also ends here, before the division.
  if (!(speed > 0)) return steady_clock::duration::zero();
  const double seconds = seconds_between(first, received) / speed;
  // A record stamped earlier than the first is due at once instead of in the past. Otherwise 30
  // recorded seconds at speed 2 give 15.
  if (!(seconds > 0)) return steady_clock::duration::zero();
  return std::chrono::duration_cast<steady_clock::duration>(
      std::chrono::duration<double>(std::min(seconds, kLongestWaitSeconds)));
}

UtcDateTime advance(const UtcDateTime& from, steady_clock::duration elapsed, double rate) {
  const double moved = std::chrono::duration<double>(elapsed).count() * rate;
  if (!(moved > 0)) return from;
  // The old fraction is added before splitting, so it carries: 0.7 s moved on by 0.5 s makes
  // 1,200,000,000 ns, which is one second more and 200,000,000 ns left.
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

// The lock covers the whole calculation, so the recorded time, its steady time and the rate come
// from the same call of set.
std::optional<UtcDateTime> ReplayClock::at(SteadyTime now) const {
  const std::lock_guard lock(mutex_);
  if (!anchor_) return std::nullopt;
  return advance(anchor_->recorded, now - anchor_->at, anchor_->rate);
}

ReplayFile::Descriptor::~Descriptor() {
  if (fd >= 0) ::close(fd);
}

ReplayFile::ReplayFile(int fd) : file_(fd), buffer_(std::make_unique<char[]>(kReadSize)) {}

quorvel_common::Result<ReplayFile, std::string> ReplayFile::open(const std::string& path) {
  // Owned from here on, so each early return below closes the descriptor. The error text is built
  // before that close can change errno.
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) return quorvel_common::Err{std::string{std::strerror(errno)}};
  struct stat status {};
  if (::fstat(file.fd, &status) != 0) return quorvel_common::Err{std::string{std::strerror(errno)}};
  if (S_ISDIR(status.st_mode)) return quorvel_common::Err{std::string{std::strerror(EISDIR)}};
  if (S_ISSOCK(status.st_mode)) return quorvel_common::Err{std::string{"Is a socket"}};
  if (S_ISBLK(status.st_mode)) return quorvel_common::Err{std::string{"Is a block device"}};
  // Ownership passes to the ReplayFile; the local descriptor is left at -1, which its destructor
  // ignores.
  return ReplayFile{std::exchange(file.fd, -1)};
}

ReplayStep ReplayFile::next() {
  std::size_t read_now = 0;
  for (;;) {
    if (begin_ == end_) {
      // A last line without a line feed is still handed out. That clears in_line_, so the
      // following call reports End.
      if (at_end_) return in_line_ ? end_line() : ReplayStep{};
      // Checked only before another read and only with the buffer used up, so no bytes are lost:
      // the partial line stays in the members and the next call goes on with it. Sixteen full
      // reads of 64 KiB reach the limit.
      if (read_now >= kStepBytes) return {ReplayStep::Kind::Reading, {}, 0};
      const ssize_t n = ::read(file_.fd, buffer_.get(), kReadSize);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        spdlog::error("Failed to read the replay file: {}", std::strerror(errno));
        // The partial line is dropped, as it may be cut short; with in_line_ false the next pass
        // returns End.
        line_.clear();
        in_line_ = false;
        at_end_ = true;
        continue;
      }
      if (n == 0) {
        at_end_ = true;
        continue;
      }
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
      read_now += end_;
    }
    const std::string_view unread(buffer_.get() + begin_, end_ - begin_);
    const std::size_t feed = unread.find('\n');
    add_to_line(unread.substr(0, feed));
    if (feed == std::string_view::npos) {
      begin_ = end_;
      continue;
    }
    // The position found is relative to begin_; the extra one steps over the line feed. Bytes
    // after it wait for the next call.
    begin_ += feed + 1;
    return end_line();
  }
}

void ReplayFile::add_to_line(std::string_view bytes) {
  in_line_ = true;
  if (overlong_ == 0 && line_.size() + bytes.size() <= MAX_RECORD_LINE_BYTES) {
    line_.append(bytes);
    return;
  }
  if (overlong_ == 0) {
    // A nonzero count marks the line as too long, so it starts with the bytes already held and the
    // current piece is added below. Later pieces are only counted.
    overlong_ = line_.size();
    std::string().swap(line_);  // what was held of it is given back
  }
  overlong_ += bytes.size();
}

ReplayStep ReplayFile::end_line() {
  ReplayStep step;
  if (overlong_ > 0) {
    step.kind = ReplayStep::Kind::TooLong;
    step.length = std::exchange(overlong_, 0);
  } else {
    step.kind = ReplayStep::Kind::Line;
    step.line = std::move(line_);
    // A moved-from string has an unspecified value, so it is emptied before the next line is
    // appended.
    line_.clear();
  }
  in_line_ = false;
  return step;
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
  for (auto step = file.next(); step.kind != ReplayStep::Kind::End; step = file.next()) {
    if (shutdown.value()) break;
    if (step.kind == ReplayStep::Kind::Reading) {
      // In a line that may never end (a stream without line feeds): others run meanwhile.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      continue;
    }
    // Reading steps do not get here, while blank and over-long lines do, so the number matches the
    // line's place in the file.
    ++line_number;
    if (step.kind == ReplayStep::Kind::TooLong) {
      ++skipped;
      spdlog::warn("Skipping line {} of the replay file: {} bytes, longer than a record can be",
                   line_number, step.length);
      continue;
    }
    const std::string& line = step.line;
    // Blank lines, including the lone carriage return of a CRLF file, are passed over without
    // counting as skipped.
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto record = read_session_record(line, parser);
    if (!record) {
      ++skipped;
      spdlog::warn("Skipping line {} of the replay file: {}", line_number, record.error());
      continue;
    }
    if (!first) {
      first = record->received;
      // The start is fixed once and every due time is measured from it, so time spent parsing or
      // waiting does not add up over the session.
      start = steady_clock::now();
      if (speed > 0) clock->set(*first, start, speed);
    }
    const SteadyTime due = start + due_after(*first, record->received, speed);
    if (const auto now = steady_clock::now(); due > now) {
      auto waiting = wait_to_retry(shutdown, due - now);
      if (co_await std::move(waiting) == AfterWait::Stop) break;
    }
    // The break leaves only this inner loop; the shutdown check after it ends the replay before
    // the record is fed.
    while (events.backlog() >= kMostEventsAhead) {
      if (co_await wait_to_retry(shutdown, kCatchUpWait) == AfterWait::Stop) break;
    }
    if (shutdown.value()) break;
    // At full speed the clock has no pace of its own: it stands at each record's time until the
    // next one.
    if (speed == 0) clock->set(record->received, steady_clock::now(), 0);
    last = record->received;
    feed(*record, parser, events);
    ++replayed;
  }
  if (shutdown.value()) {
    spdlog::info("Shutdown requested, stopping replay");
    co_return;
  }
  // Rate 0 stops the clock at the last record; otherwise it would run on past the end of the
  // recording.
  if (last) clock->set(*last, steady_clock::now(), 0);
  // A recorded status may have left the source disconnected; the file itself is all there.
  events.send(ConsumerEvent::Connected{});
  spdlog::info("Replay finished: {} documents replayed, {} lines skipped", replayed, skipped);
  co_await wait_for_shutdown(shutdown);
}

}  // namespace kestrune_core::replay
