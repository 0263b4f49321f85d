// The process-wide log: one spdlog logger writing plain lines to a file.
//
// Lines look like `2026-12-15T03:22:58.123456Z  INFO message`: the UTC time with microseconds,
// the level right-aligned in five columns, the message. Colours (dim time, green INFO, yellow
// WARN, red ERROR) unless NO_COLOR is set to a non-empty value. The level is fixed at INFO.
// The file is opened for appending with O_NOFOLLOW and mode 0600, so a symbolic link planted
// at the path is refused rather than followed; when it cannot be opened, logging is off.
#pragma once

#include <spdlog/details/log_msg.h>

#include <memory>
#include <string>

#include "result.hpp"

namespace spdlog {
class logger;
namespace sinks {
class sink;
}
}  // namespace spdlog

namespace kestrune {

inline constexpr const char* kLogPath = "/tmp/kestrune.log";

/// Formats one log line, ending in a line feed.
std::string format_log_line(const spdlog::details::log_msg& msg, bool colour);

/// A sink writing formatted lines to a file descriptor it owns; writes are serialised.
std::shared_ptr<spdlog::sinks::sink> make_fd_sink(int fd, bool colour);

/// Opens the log at `path` and installs it as spdlog's default logger at level INFO.
/// Returns false (and installs a logger that writes nothing) when the file cannot be opened.
bool init_logging(const std::string& path = kLogPath);

/// Opens `path` for appending as the log is opened: created with mode 0600 if missing, a
/// symbolic link refused (O_NOFOLLOW), only a regular file accepted. The descriptor, or the
/// reason it could not be opened.
quorvel_common::Result<int, std::string> open_append_only(const std::string& path);

/// Whether colours are wanted: NO_COLOR unset or empty.
bool log_colours_wanted();

}  // namespace kestrune
