// Replay: a recorded session (model/session_record.hpp) played back as an alert source.
//
// The shell opens the file and starts `run_replay` where it would start a consumer, with its own
// event sender and a shutdown receiver:
//
//     auto file = ReplayFile::open(path);              // before the task: a start-up error
//     co_spawn(pool, run_replay(std::move(*file), speed, events, shutdown, clock), on_done);
//
// The task sends `Connected`, then reads the file line by line and hands each recorded text to
// the reader of its source, as the live consumer would: a WebSocket text to
// `handle_text_message` (a ping is not answered: there is no server), a broker body to
// `handle_alert_body`. Records are due at the recorded pace from the first one on, scaled by
// `speed` (2 plays twice as fast; 0 plays as fast as it can). A line that is no record, or is
// longer than any record can be, is logged (WARN) and skipped, a text that cannot be read is
// logged by its reader. At the end of
// the file the task sends `Connected` again (a recorded status may have said otherwise), logs
// INFO "Replay finished: …" and waits for shutdown, so the display stays until the user quits; the
// shutdown signal ends any wait at once. The `ReplayClock` follows the recorded time for the
// footer. Log target: kestrune_core::replay.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "async/shutdown_signal.hpp"
#include "model/date_time.hpp"
#include "result.hpp"
#include "sources/consumer_event.hpp"

namespace kestrune_core::replay {

using SteadyTime = std::chrono::steady_clock::time_point;

/// How long after the first record the record received at `received` is due: the recorded
/// distance divided by `speed`. Zero when `speed` is 0 or the record is not later than the
/// first; at most about 30 years.
std::chrono::steady_clock::duration due_after(const UtcDateTime& first, const UtcDateTime& received,
                                              double speed);

/// `from` moved on by `elapsed` running at `rate` (0: standing still).
UtcDateTime advance(const UtcDateTime& from, std::chrono::steady_clock::duration elapsed,
                    double rate);

/// The recorded time of a replay, shared between the replay task (which sets it) and the display
/// (which reads it); thread-safe.
class ReplayClock {
 public:
  /// From `at` on, the recorded time runs from `recorded` at `rate`.
  void set(const UtcDateTime& recorded, SteadyTime at, double rate);
  /// The recorded time at `now`; nothing before the first record.
  std::optional<UtcDateTime> at(SteadyTime now) const;

 private:
  struct Anchor {
    UtcDateTime recorded;
    SteadyTime at;
    double rate = 0;
  };
  mutable std::mutex mutex_;
  std::optional<Anchor> anchor_;
};

/// What one step of reading a recorded session found.
struct ReplayStep {
  enum class Kind {
    Line,     // `line` holds it, without its line feed
    TooLong,  // a line longer than MAX_RECORD_LINE_BYTES, skipped: `length` bytes
    Reading,  // a line is not complete yet: read on
    End,      // the end of the file, or a read error (logged)
  };
  Kind kind = Kind::End;
  std::string line;
  std::uint64_t length = 0;
};

/// A recorded session opened for reading: a file, or a stream such as a pipe or a character
/// device. Holds at most one line of MAX_RECORD_LINE_BYTES and one read's buffer: a longer line
/// is skipped as it is read. Move-only.
class ReplayFile {
 public:
  /// Bytes read at most by one `next`, so that a caller can look up between reads of a line
  /// that never ends.
  static constexpr std::size_t kStepBytes = std::size_t{1} << 20;

  /// Opens `path`; the error is the reason. A directory, a socket and a block device are
  /// refused: they are no recorded session.
  static quorvel_common::Result<ReplayFile, std::string> open(const std::string& path);

  /// The next line, an over-long line skipped, or `Reading` once `kStepBytes` are read without
  /// the end of a line. Blocks while a stream has nothing to read.
  ReplayStep next();

 private:
  struct Descriptor {
    explicit Descriptor(int fd) : fd(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Descriptor& operator=(Descriptor&&) = delete;
    ~Descriptor();
    int fd;
  };
  explicit ReplayFile(int fd);
  // Adds `bytes` to the current line, or counts them once it is too long to hold.
  void add_to_line(std::string_view bytes);
  ReplayStep end_line();

  Descriptor file_;
  std::unique_ptr<char[]> buffer_;
  std::size_t begin_ = 0;  // unread bytes of `buffer_`: [begin_, end_)
  std::size_t end_ = 0;
  bool at_end_ = false;
  std::string line_;
  bool in_line_ = false;        // bytes of a line without its line feed were read
  std::uint64_t overlong_ = 0;  // bytes of the current line, once it is too long
};

/// The replay task. Returns only through shutdown (or when every shutdown sender is gone).
boost::asio::awaitable<void> run_replay(ReplayFile file, double speed, ConsumerEventSender events,
                                        quorvel_common::ShutdownReceiver shutdown,
                                        std::shared_ptr<ReplayClock> clock);

}  // namespace kestrune_core::replay
