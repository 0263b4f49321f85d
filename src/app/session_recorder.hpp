// SessionRecorder: writes every document an alert source receives to a recorded session file.
//
// The file is opened as the log is (appending, mode 0600 when created, no symbolic link, a
// regular file of the user running the program only); each document becomes one line
// (model/session_record.hpp) written with a single write, so every line reaches the file as it
// comes. The first write that fails is logged (ERROR) and ends the recording; the program goes on
// without it. Thread-safe: the source's task calls the tap, and nothing else touches the recorder.
//
//     auto recorder = SessionRecorder::open(path);          // a start-up error when it fails
//     run_websocket_consumer(url, events, shutdown, (*recorder)->tap(RecordSource::WebSocket));
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/app_error.hpp"
#include "model/date_time.hpp"
#include "model/session_record.hpp"
#include "sources/consumer_event.hpp"

namespace kestrune {

/// Sees each change of the source's connection, with the instant it counts from.
using ChangeTap =
    std::function<void(kestrune_core::ConnectionChange, const kestrune_core::UtcDateTime&)>;

class SessionRecorder : public std::enable_shared_from_this<SessionRecorder> {
 public:
  /// Opens `path`. Fails with "Failed to open record file: {path}" wrapping the reason.
  static AppResult<std::shared_ptr<SessionRecorder>> open(const std::string& path);

  ~SessionRecorder();
  SessionRecorder(const SessionRecorder&) = delete;
  SessionRecorder& operator=(const SessionRecorder&) = delete;

  /// Appends one record; after a failed write, does nothing.
  void record(const kestrune_core::SessionRecord& record);

  /// A tap recording each document it sees as received now from `source`. The tap shares the
  /// recorder.
  kestrune_core::DocumentTap tap(kestrune_core::RecordSource source);
  /// A tap recording each change of the connection of `source` as it is seen now.
  ChangeTap change_tap(kestrune_core::RecordSource source);

 private:
  explicit SessionRecorder(int fd) : fd_(fd) {}

  std::mutex mutex_;
  int fd_;
  bool stopped_ = false;
};

}  // namespace kestrune
