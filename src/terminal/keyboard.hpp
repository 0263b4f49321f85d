// KeyboardSource: key events read from a terminal (or any readable descriptor).
//
// Watches a descriptor that it does not own (standard input in the program, a pipe in tests)
// through the Asio reactor, reads what is available when asked and decodes it with
// `KeyDecoder`. Waiting is for readiness only, so a wait can lose a race (`||`) without losing
// input. End of input or a read error finishes the source: it then never becomes ready again,
// so a closed or hung-up terminal cannot keep the main loop spinning. Used by one task; not
// thread-safe. The source makes the descriptor non-blocking; destroying it leaves the
// descriptor open with the file status flags it found (`SavedFileFlags`).
//
// Escape delay: when a read leaves bytes pending (an `ESC [` that may begin an arrow key) and
// no further byte comes within `kEscapeDelay`, the source becomes ready and `take` has the
// decoder decide them (`KeyDecoder::flush_pending`): Alt+[ followed by q is then a q. An open
// bracketed paste is ended the same way once its deadline (`KeyDecoder::paste_deadline`) passes.
//
//     KeyboardSource keyboard(executor, STDIN_FILENO);
//     co_await keyboard.wait_ready();
//     if (auto input = keyboard.take(); input && is_quit_key(*input)) quit();
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <deque>
#include <optional>

#include "terminal/file_flags.hpp"
#include "terminal/key_decoder.hpp"

namespace kestrune {

/// How long pending bytes wait for the rest of their sequence.
inline constexpr std::chrono::milliseconds kEscapeDelay{50};

class KeyboardSource {
 public:
  KeyboardSource(boost::asio::any_io_executor executor, int fd);
  KeyboardSource(const KeyboardSource&) = delete;
  KeyboardSource& operator=(const KeyboardSource&) = delete;
  ~KeyboardSource();

  /// True once input has ended or failed, or could not be watched: nothing more will come.
  bool finished() const { return finished_; }
  /// True once input that was watched has ended (end of file) or failed (a terminal hung up):
  /// the user has gone. Events decoded before may still wait.
  bool input_ended() const { return input_ended_; }
  /// True when an event is decoded and waiting, input can be read now, or pending bytes have
  /// waited out the escape delay. Never waits.
  bool ready();
  /// Completes once `ready()` (at once if it is already). Throws boost::system::system_error
  /// when cancelled. A finished source never becomes ready: do not wait on it.
  boost::asio::awaitable<void> wait_ready();
  /// One input event: one decoded earlier, or the first from one read of what is available,
  /// or, once the escape delay has passed with nothing read, the pending bytes decided.
  /// Nothing when the read yielded no complete event, failed, or found the end of input.
  std::optional<InputEvent> take();

  /// For a stop of the process: the descriptor's flags as the source found them, until
  /// `resume`.
  void suspend() noexcept { saved_flags_.set_aside(); }
  void resume() noexcept { saved_flags_.reapply(); }

 private:
  using Clock = std::chrono::steady_clock;

  void read_once();
  // The time at which what the decoder holds is to be decided, from the read at `now`.
  void set_deadline(Clock::time_point now);
  bool escape_delay_passed() const;

  int fd_;
  bool finished_ = false;
  bool input_ended_ = false;
  SavedFileFlags saved_flags_;  // destroyed after `descriptor_` is released
  boost::asio::posix::stream_descriptor descriptor_;
  boost::asio::steady_timer escape_timer_;
  // Set while the decoder has bytes pending or a paste open.
  std::optional<Clock::time_point> escape_deadline_;
  KeyDecoder decoder_;
  std::deque<InputEvent> decoded_;
};

}  // namespace kestrune
