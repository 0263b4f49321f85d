// KeyDecoder: terminal input bytes to key events.
//
// Pure and incremental: feed the bytes of each read, then call `read_ended` when the read did
// not fill its buffer. A sequence cut by the end of a read is kept for the next one, except
// that an ESC standing alone at the end of a read is the Escape key (terminals send escape
// sequences in one write, so a lone ESC is the key itself). ESC followed by "[" (CSI) or "O"
// (SS3) starts a sequence: arrow keys and every other sequence decode to non-character keys or
// to `OtherInput`, never to Escape. ESC followed by any other key is that key with Alt.
//
// The decoder reads no clock: the caller passes the time with each read. When no byte has come
// for a while (the caller's escape delay) while bytes are pending, or once an open paste's
// deadline has passed, the caller calls `flush_pending`: an `ESC [` or `ESC O` that nothing
// completed is then Alt+[ or Alt+O, so the next key is read on its own. What it may hold is
// bounded: a run of ESC bytes or a sequence longer than any key is unknown input, and a paste
// ends after `kPasteIdle` without a byte or at `kMaxPaste` bytes.
//
// Understood: UTF-8 characters, control bytes as Ctrl+letter (0x03 is "c" with Ctrl), Enter,
// Tab, Backspace, the CSI and SS3 cursor, editing and function keys with xterm modifiers, the
// CSI-u key form with its event type (press, repeat, release), SGR and X10 mouse reports,
// focus reports and bracketed paste. Malformed UTF-8 decodes to U+FFFD characters.
//
//     KeyDecoder decoder;
//     auto events = decoder.feed("\x1b[A", now);   // Up
//     auto more = decoder.read_ended();             // nothing pending
//     decoder.feed("\x1b[", now);                    // Alt+[ or the start of a sequence?
//     decoder.flush_pending(later);                  // no more came in time: Alt+[
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "view/input_event.hpp"

namespace kestrune {

/// An open bracketed paste that gets no byte for this long is ended.
inline constexpr std::chrono::seconds kPasteIdle{1};
/// A bracketed paste that passes this many bytes is ended there.
inline constexpr std::size_t kMaxPaste = std::size_t{1} << 20;

class KeyDecoder {
 public:
  using Clock = std::chrono::steady_clock;

  /// Decodes `bytes`, which came at `now`, following what earlier reads left pending.
  std::vector<InputEvent> feed(std::string_view bytes, Clock::time_point now);
  /// The current read has ended: a lone pending ESC becomes the Escape key.
  std::vector<InputEvent> read_ended();
  /// True when bytes wait for more to complete them (outside a bracketed paste, which waits for
  /// its end marker until `paste_deadline`): what `flush_pending` would decide.
  bool has_pending() const { return !in_paste_ && !pending_.empty(); }
  /// While a bracketed paste is open: when `flush_pending` ends it if no byte comes before.
  std::optional<Clock::time_point> paste_deadline() const;
  /// No more bytes came in time: decides everything pending. `ESC [` and `ESC O` are Alt+[ and
  /// Alt+O, any other unfinished sequence is `OtherInput::Kind::Unknown`, and an unfinished
  /// UTF-8 character is U+FFFD. An open paste whose deadline has passed at `now` ends with what
  /// it holds. Afterwards nothing is pending, unless a paste is still open.
  std::vector<InputEvent> flush_pending(Clock::time_point now);

 private:
  void end_paste(std::string_view text, std::vector<InputEvent>& events);

  std::string pending_;  // in a paste: the paste so far
  bool in_paste_ = false;
  std::size_t paste_searched_ = 0;  // bytes of the open paste searched for its end marker
  Clock::time_point last_input_{};
};

/// Whether `event` is the press of the key that the single byte `byte` stands for (0x1A:
/// Ctrl+Z), as a terminal reports it with that byte or with a longer sequence.
bool is_key_of_byte(const InputEvent& event, unsigned char byte);

}  // namespace kestrune
