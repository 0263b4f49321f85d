// Terminal control: raw mode, the terminal's size and unbuffered output.
//
// RawMode switches a terminal to raw mode (bytes delivered one by one, no echo, no signal keys,
// no output processing, so "\n" does not return the carriage) and restores the saved settings
// when switched off or destroyed; it is move-only and restores at most once. `write_all` is
// how output is written where waiting is fine (before and after the main loop): a write(2) loop
// that finishes the whole text even when the descriptor is non-blocking. Both are safe to use from
// the root task; RawMode is not meant to be shared between threads.
//
//     auto raw = RawMode::enable(STDIN_FILENO);
//     if (!raw) report("Failed to enable raw mode", raw.error());
//     ...
//     raw->disable();
#pragma once

#include <termios.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"
#include "view/terminal_size.hpp"

namespace kestrune {

class RawMode {
 public:
  /// Switches the terminal on `fd` to raw mode. The error is the system's text, e.g.
  /// "Inappropriate ioctl for device" when `fd` is not a terminal.
  static quorvel_common::Result<RawMode, std::string> enable(int fd);

  RawMode(RawMode&& other) noexcept;
  RawMode& operator=(RawMode&& other) noexcept;
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  ~RawMode();

  /// Restores the settings saved by `enable`; a failure is ignored. Later calls do nothing.
  void disable() noexcept;
  bool active() const { return fd_ >= 0; }

  /// For a stop of the process: puts the saved settings back for now (raw mode stays active).
  void suspend() noexcept;
  /// After a stop: takes the terminal's settings afresh (the shell may have changed them) and
  /// switches it to raw mode again; a failure is ignored.
  void resume() noexcept;
  /// The terminal's suspend character (VSUSP, normally Ctrl+Z) before raw mode; nothing when
  /// the terminal has it disabled.
  std::optional<unsigned char> suspend_character() const;

 private:
  RawMode(int fd, const termios& saved) : fd_(fd), saved_(saved) {}

  int fd_ = -1;  // -1 once restored
  termios saved_{};
};

/// The size of the terminal on `fd`; nothing when `fd` is not a terminal or the terminal does
/// not know its size (a width or height of 0).
std::optional<TerminalSize> read_terminal_size(int fd) noexcept;

/// Writes all of `bytes` to `fd`, retrying after interruptions, short writes and (waiting for
/// the descriptor to take more) a full non-blocking descriptor. Returns false if the write
/// failed otherwise, or, once the process has begun to end, did not finish by its exit
/// deadline (a terminal that is gone or takes nothing must not hold the exit); what was not
/// written is dropped.
bool write_all(int fd, std::string_view bytes) noexcept;

}  // namespace kestrune
