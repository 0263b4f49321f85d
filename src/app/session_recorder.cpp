/*
 * Appends session records to a file, one at a time under a lock, and hands out callbacks that feed
 * it. Opening yields a shared recorder that owns the descriptor; each callback holds a share too,
 * so the file stays open until the last callback and the last other owner are gone.
 */
#include "app/session_recorder.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "app/log.hpp"

namespace kestrune {

AppResult<std::shared_ptr<SessionRecorder>> SessionRecorder::open(const std::string& path) {
  auto fd = open_append_only(path);
  if (!fd) {
    return Err{AppError{fd.error()}.context(fmt::format("Failed to open record file: {}", path))};
  }
  return std::shared_ptr<SessionRecorder>(new SessionRecorder(*fd));
}

SessionRecorder::~SessionRecorder() {
  ::close(fd_);
}

void SessionRecorder::record(const kestrune_core::SessionRecord& record) {
  const std::string line = kestrune_core::format_session_record(record);
  const std::lock_guard lock(mutex_);
  if (stopped_) return;
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A failure can leave half a line in the file. The flag keeps later records from being
      // appended to it; their calls return without writing.
      stopped_ = true;
      spdlog::error("Failed to write the record file, recording stopped: {}",
                    n < 0 ? std::strerror(errno) : "nothing written");
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

kestrune_core::DocumentTap SessionRecorder::tap(kestrune_core::RecordSource source) {
  return [recorder = shared_from_this(), source](std::string_view text) {
    // A document is stamped on arrival, whereas a connection change brings its own time. The text
    // is copied into the record, which owns its string.
    const auto received =
        kestrune_core::UtcDateTime::from_sys_time(std::chrono::system_clock::now());
    recorder->record({received, source, std::string{text}});
  };
}

ChangeTap SessionRecorder::change_tap(kestrune_core::RecordSource source) {
  return [recorder = shared_from_this(), source](kestrune_core::ConnectionChange change,
                                                 const kestrune_core::UtcDateTime& at) {
    recorder->record({at, source, {}, change});
  };
}

}  // namespace kestrune
