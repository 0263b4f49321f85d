// The process-wide log: one spdlog logger writing plain lines to a file.
//
// Lines look like `2026-12-15T03:22:58.123456Z  INFO message`: the UTC time with microseconds,
// the level right-aligned in five columns, the message. Colours (dim time, green INFO, yellow
// WARN, red ERROR) unless NO_COLOR is set to a non-empty value. The level is fixed at INFO.
// The file is opened for appending with O_NOFOLLOW and mode 0600, so a symbolic link planted
// at the path is refused rather than followed, and so is a file owned by another user; when it
// cannot be opened, logging is off.
//
// Repeated WARN and ERROR lines of one kind are limited (`LogRateLimit`): a burst of 100, then
// at most 10 a second. A line's kind is its level and the text before its first colon (a
// message's fixed part: "Failed to parse WebSocket message: …" is one kind whatever follows).
// The count of lines left out is written, in a line of its own that repeats none of their text,
// in front of the next line of that kind written, and when the log is closed.
#pragma once

#include <spdlog/details/log_msg.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace spdlog {
class logger;
namespace sinks {
class sink;
}
}  // namespace spdlog

namespace kestrune {

inline constexpr const char* kLogPath = "/tmp/kestrune.log";

/// Which repeated lines are written: a token bucket per kind of line. Pure: the time is passed
/// in. Not thread-safe (the sink that holds it serialises its writes).
class LogRateLimit {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::uint64_t kBurst = 100;      // lines of one kind written at once
  static constexpr std::uint64_t kPerSecond = 10;   // and then, at most, each second
  static constexpr std::size_t kMaxKinds = 64;      // kinds beyond share one bucket
  static constexpr std::size_t kMaxKindBytes = 48;  // of the text before the first colon

  struct Verdict {
    bool write = true;
    std::uint64_t left_out = 0;  // lines of the kind left out before this one, not yet reported
  };

  /// The kind of a line: its level and the start of its text up to its first colon.
  static std::uint64_t kind_of(spdlog::level::level_enum level, std::string_view text);

  /// Whether a line of `kind` seen at `now` is written. When it is, `left_out` counts the lines
  /// of the kind left out since the last written, which the caller reports first.
  Verdict admit(std::uint64_t kind, Clock::time_point now);

  /// The lines left out and not yet reported, of all kinds; they count as reported.
  std::uint64_t take_left_out();

 private:
  struct Bucket {
    std::uint64_t kind = 0;
    Clock::duration credit{};  // each line written takes a tenth of a second of it
    Clock::time_point filled{};
    std::uint64_t left_out = 0;
  };
  std::vector<Bucket> buckets_;
};

/// The line standing for `left_out` lines left out, in front of the next line of their kind
/// (`before_next`) or at the close of the log.
std::string format_left_out(std::uint64_t left_out, bool before_next);

/// Formats one log line, ending in a line feed.
std::string format_log_line(const spdlog::details::log_msg& msg, bool colour);

/// A sink writing formatted lines to a file descriptor it owns; writes are serialised.
std::shared_ptr<spdlog::sinks::sink> make_fd_sink(int fd, bool colour);

/// Opens the log at `path` and installs it as spdlog's default logger at level INFO.
/// Returns false (and installs a logger that writes nothing) when the file cannot be opened.
bool init_logging(const std::string& path = kLogPath);

/// Opens `path` for appending as the log is opened: created with mode 0600 if missing, a
/// symbolic link refused (O_NOFOLLOW), only a regular file owned by the effective user accepted
/// (checked on the opened descriptor). The descriptor, or the
/// reason it could not be opened.
quorvel_common::Result<int, std::string> open_append_only(const std::string& path);

/// Whether colours are wanted: NO_COLOR unset or empty.
bool log_colours_wanted();

}  // namespace kestrune
