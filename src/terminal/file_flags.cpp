/*
 * Reads and writes a descriptor's status flags with `fcntl`. An `fd_` of -1, left by a failed
 * read, a move or a restore, turns later writes off.
 */
#include "terminal/file_flags.hpp"

#include <fcntl.h>

#include <utility>

namespace kestrune {

SavedFileFlags::SavedFileFlags(int fd) noexcept : flags_(::fcntl(fd, F_GETFL)) {
  if (flags_ >= 0) fd_ = fd;
}

SavedFileFlags::SavedFileFlags(SavedFileFlags&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), flags_(other.flags_), aside_(other.aside_) {}

SavedFileFlags& SavedFileFlags::operator=(SavedFileFlags&& other) noexcept {
  if (this != &other) {
    // Gives the old descriptor its flags back before their record is overwritten.
    restore();
    fd_ = std::exchange(other.fd_, -1);
    flags_ = other.flags_;
    aside_ = other.aside_;
  }
  return *this;
}

void SavedFileFlags::set_aside() noexcept {
  if (fd_ < 0) return;
  aside_ = ::fcntl(fd_, F_GETFL);
  if (aside_ >= 0) (void)::fcntl(fd_, F_SETFL, flags_);
}

void SavedFileFlags::reapply() noexcept {
  if (fd_ >= 0 && aside_ >= 0) (void)::fcntl(fd_, F_SETFL, aside_);
  // Forgotten after one use, so a second call changes nothing.
  aside_ = -1;
}

void SavedFileFlags::restore() noexcept {
  if (fd_ < 0) return;
  (void)::fcntl(fd_, F_SETFL, flags_);
  fd_ = -1;
}

}  // namespace kestrune
