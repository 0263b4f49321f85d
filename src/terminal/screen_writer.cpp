#include "terminal/screen_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "terminal/terminal.hpp"

namespace kestrune {

void print_header(AlertDisplay& display, int fd) {
  std::fflush(stdout);
  display.set_terminal_size(read_terminal_size(fd));
  write_all(fd, build_header(display));
}

void write_owed(AlertDisplay& display, int fd) {
  std::fflush(stdout);
  for (auto out = display.next_output(); !out.empty(); out = display.next_output()) {
    write_all(fd, out);
    display.mark_written(out.size());
  }
}

void clear_area(AlertDisplay& display, int fd) {
  // What is owed first: the area on screen is then the one the display measures, and no bell
  // is lost.
  write_owed(display, fd);
  // The detail page covers the whole terminal.
  write_all(fd, display.view().detail ? std::string("\x1b[H\x1b[2J")
                                      : build_clear_area(display.area_height()));
}

void leave_area(AlertDisplay& display, int fd) {
  if (const auto begun = display.unwritten(); !begun.empty()) {
    write_all(fd, begun);
    display.mark_written(begun.size());
  }
  // Every frame leaves the cursor on the line below the area.
  write_all(fd, "\r");
}

ScreenWriter::ScreenWriter(boost::asio::any_io_executor executor, int fd, Clock::duration interval,
                           std::function<Clock::time_point()> clock)
    : fd_(fd),
      descriptor_(executor),
      pacer_(interval),
      clock_(std::move(clock)),
      pace_(std::move(executor)) {
  boost::system::error_code ec;
  descriptor_.assign(fd, ec);
  if (ec) return;  // e.g. a regular file: written to with waiting writes
  SavedFileFlags saved(fd);
  if (saved.active() && ::fcntl(fd, F_SETFL, saved.flags() | O_NONBLOCK) == 0) {
    saved_flags_ = std::move(saved);
  }
}

ScreenWriter::~ScreenWriter() {
  if (descriptor_.is_open()) (void)descriptor_.release();
}

void ScreenWriter::write(AlertDisplay& display) {
  full_ = false;
  for (;;) {
    holding_ = false;
    std::string_view out = display.unwritten();
    if (out.empty()) {
      if (!display.has_output()) return;
      const auto now = clock_();
      if (display.frame_owed() && !pacer_.due(now)) {
        // The frame waits for its time; the bells and other signals that came with it do not.
        out = display.next_signals();
        if (out.empty()) {
          holding_ = true;
          return;
        }
      } else {
        if (display.frame_owed()) pacer_.built(now);
        out = display.next_output();
        if (out.empty()) return;
      }
    }
    if (!saved_flags_.active()) {
      write_all(fd_, out);
      display.mark_written(out.size());
      continue;
    }
    const ssize_t n = ::write(fd_, out.data(), out.size());
    if (n > 0) {
      display.mark_written(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {  // full for now
      full_ = true;
      return;
    }
    display.mark_written(out.size());
    return;
  }
}

bool ScreenWriter::ready() const {
  return !full_ && !held_back();
}

}  // namespace kestrune
