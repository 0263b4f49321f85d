// KeyDecoder: terminal input bytes to key events.
//
// Pure and incremental: feed the bytes of each read, then call `read_ended` when the read did
// not fill its buffer. A sequence cut by the end of a read is kept for the next one, except
// that an ESC standing alone at the end of a read is the Escape key (terminals send escape
// sequences in one write, so a lone ESC is the key itself). ESC followed by "[" (CSI) or "O"
// (SS3) starts a sequence: arrow keys and every other sequence decode to non-character keys or
// to `OtherInput`, never to Escape. ESC followed by any other key is that key with Alt.
//
// The decoder keeps no clock. When no byte has come for a while (the caller's escape delay)
// while bytes are pending, the caller calls `flush_pending`: an `ESC [` or `ESC O` that nothing
// completed is then Alt+[ or Alt+O, so the next key is read on its own.
//
// Understood: UTF-8 characters, control bytes as Ctrl+letter (0x03 is "c" with Ctrl), Enter,
// Tab, Backspace, the CSI and SS3 cursor, editing and function keys with xterm modifiers, the
// CSI-u key form with its event type (press, repeat, release), SGR and X10 mouse reports,
// focus reports and bracketed paste. Malformed UTF-8 decodes to U+FFFD characters.
//
//     KeyDecoder decoder;
//     auto events = decoder.feed("\x1b[A");   // Up
//     auto more = decoder.read_ended();        // nothing pending
//     decoder.feed("\x1b[");                    // Alt+[ or the start of a sequence?
//     decoder.flush_pending();                  // no more came in time: Alt+[
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "view/input_event.hpp"

namespace kestrune {

class KeyDecoder {
 public:
  /// Decodes `bytes` following what earlier reads left pending.
  std::vector<InputEvent> feed(std::string_view bytes);
  /// The current read has ended: a lone pending ESC becomes the Escape key.
  std::vector<InputEvent> read_ended();
  /// True when bytes wait for more to complete them (outside a bracketed paste, which waits for
  /// its end marker however long it takes): what `flush_pending` would decide.
  bool has_pending() const { return !in_paste_ && !pending_.empty(); }
  /// No more bytes came in time: decides everything pending. `ESC [` and `ESC O` are Alt+[ and
  /// Alt+O, any other unfinished sequence is `OtherInput::Kind::Unknown`, and an unfinished
  /// UTF-8 character is U+FFFD. Afterwards nothing is pending, unless a paste is open.
  std::vector<InputEvent> flush_pending();

 private:
  std::string pending_;
  bool in_paste_ = false;
};

}  // namespace kestrune
