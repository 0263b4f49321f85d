/*
 * Switches a terminal to raw mode and back, reads its size and writes output through to the last
 * byte. A RawMode object holds a descriptor with the settings found on it: `suspend` and `resume`
 * move the terminal between those settings and raw mode, while `disable` and the destructor give
 * them back. A descriptor of -1 means nothing is left to restore.
 */
#include "terminal/terminal.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "process_exit.hpp"

namespace kestrune {

namespace {

// Saves the settings of the terminal on `fd` into `saved`, then switches it to raw mode.
bool switch_to_raw(int fd, termios& saved) {
  if (::tcgetattr(fd, &saved) != 0) return false;
  termios raw = saved;
  ::cfmakeraw(&raw);
  return ::tcsetattr(fd, TCSANOW, &raw) == 0;
}

}  // namespace

quorvel_common::Result<RawMode, std::string> RawMode::enable(int fd) {
  termios saved{};
  if (!switch_to_raw(fd, saved)) return quorvel_common::Err{std::string(std::strerror(errno))};
  return RawMode(fd, saved);
}

// The moved-from object gets -1, so its destructor leaves the terminal alone.
RawMode::RawMode(RawMode&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), saved_(other.saved_) {}

RawMode& RawMode::operator=(RawMode&& other) noexcept {
  if (this != &other) {
    // The terminal held so far is restored first, before its saved settings are overwritten.
    disable();
    fd_ = std::exchange(other.fd_, -1);
    saved_ = other.saved_;
  }
  return *this;
}

RawMode::~RawMode() {
  disable();
}

void RawMode::disable() noexcept {
  if (fd_ < 0) return;
  (void)::tcsetattr(fd_, TCSANOW, &saved_);
  fd_ = -1;
}

void RawMode::suspend() noexcept {
  if (fd_ >= 0) (void)::tcsetattr(fd_, TCSANOW, &saved_);
}

void RawMode::resume() noexcept {
  if (fd_ < 0) return;
  termios now{};
  // `saved_` changes only when the whole switch succeeded; otherwise `disable` still has the
  // earlier settings to restore.
  if (switch_to_raw(fd_, now)) saved_ = now;
}

std::optional<unsigned char> RawMode::suspend_character() const {
  const cc_t c = saved_.c_cc[VSUSP];
  if (c == _POSIX_VDISABLE) return std::nullopt;
  return static_cast<unsigned char>(c);
}

std::optional<TerminalSize> read_terminal_size(int fd) noexcept {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) {
    return std::nullopt;
  }
  return TerminalSize{size.ws_col, size.ws_row};
}

bool write_all(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // The terminal shares its open file with standard input, which the keyboard watch may
      // have made non-blocking: wait until it takes more.
      pollfd p{fd, POLLOUT, 0};
      int wait_ms = -1;
      if (quorvel_common::exit_begun()) {
        // Computed anew on each pass, so interrupted or repeated waits cannot add up beyond the
        // deadline.
        const auto left = quorvel_common::exit_deadline() - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return false;
        // Rounded up: 0.4 ms left waits 1 ms, where 0 would make poll return at once and the loop
        // spin.
        wait_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
      }
      if (::poll(&p, 1, wait_ms) < 0 && errno != EINTR) return false;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace kestrune
