// SavedFileFlags: a descriptor's file status flags (fcntl F_GETFL), put back when it is destroyed.
//
// Standard input and output usually share one open file, and so one set of file status flags:
// whatever makes one of them non-blocking makes both. Each user that changes the flags keeps a
// `SavedFileFlags` taken before its change; destroyed in the reverse order of their creation,
// they leave the flags as the first found them, on every way out. The descriptor is not owned.
// Move-only; restores at most once.
//
//     SavedFileFlags saved(fd);
//     if (saved.active()) descriptor.non_blocking(true, ec);
//     ...                                   // the destructor puts the flags back
#pragma once

namespace kestrune {

class SavedFileFlags {
 public:
  /// Saves nothing: restores nothing.
  SavedFileFlags() = default;
  /// Saves the flags of `fd`; not active when they cannot be read (a closed descriptor).
  explicit SavedFileFlags(int fd) noexcept;
  SavedFileFlags(SavedFileFlags&& other) noexcept;
  SavedFileFlags& operator=(SavedFileFlags&& other) noexcept;
  SavedFileFlags(const SavedFileFlags&) = delete;
  SavedFileFlags& operator=(const SavedFileFlags&) = delete;
  ~SavedFileFlags() { restore(); }

  /// True while saved flags wait to be put back.
  bool active() const { return fd_ >= 0; }
  /// The flags saved; meaningful while active.
  int flags() const { return flags_; }
  /// Puts the saved flags back (a failure is ignored). Later calls do nothing.
  void restore() noexcept;

  /// For a stop of the process: puts the saved flags back for now, keeping the flags found at
  /// this call for `reapply`. Does nothing when not active.
  void set_aside() noexcept;
  /// After a stop: sets the flags kept by `set_aside` again.
  void reapply() noexcept;

 private:
  int fd_ = -1;  // -1: nothing to restore
  int flags_ = 0;
  int aside_ = -1;  // the flags found by `set_aside`; -1: none
};

}  // namespace kestrune
