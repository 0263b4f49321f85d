// Input events: what a key press or other terminal input means, as the view reacts to it.
//
// Plain values. The key decoder (terminal/key_decoder.hpp) makes them from the terminal's
// bytes; the view state (view/view_state.hpp) takes them, so the view needs nothing of the
// terminal.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace kestrune {

enum class Key : std::uint8_t {
  Character,  // `KeyEvent::character` holds it
  Escape,
  Enter,
  Tab,
  Backspace,
  Up,
  Down,
  Left,
  Right,
  Home,
  End,
  Insert,
  Delete,
  PageUp,
  PageDown,
  BackTab,
  Function,  // `KeyEvent::function` holds the number, 1 to 20
};

/// Modifier bits of a key event.
enum Modifier : std::uint8_t {
  kNoModifier = 0,
  kShift = 1,
  kAlt = 2,
  kCtrl = 4,
  kSuper = 8,
};

enum class KeyAction : std::uint8_t { Press, Repeat, Release };

struct KeyEvent {
  Key key = Key::Character;
  char32_t character = 0;     // for Key::Character
  std::uint8_t function = 0;  // for Key::Function
  std::uint8_t modifiers = kNoModifier;
  KeyAction action = KeyAction::Press;

  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

/// Input that is not a key: mouse and focus reports, pasted text, unknown sequences.
struct OtherInput {
  enum class Kind : std::uint8_t { Mouse, Focus, Paste, Unknown } kind;
  std::string bytes;  // the sequence, or the pasted text

  friend bool operator==(const OtherInput&, const OtherInput&) = default;
};

using InputEvent = std::variant<KeyEvent, OtherInput>;

/// The keys that quit: "q" or "Q" (any modifiers), Escape (any modifiers) and "c" with Ctrl,
/// each only when pressed.
inline bool is_quit_key(const InputEvent& event) {
  const auto* key = std::get_if<KeyEvent>(&event);
  if (key == nullptr || key->action != KeyAction::Press) return false;
  if (key->key == Key::Escape) return true;
  if (key->key != Key::Character) return false;
  if (key->character == U'q' || key->character == U'Q') return true;
  return key->character == U'c' && (key->modifiers & kCtrl) != 0;
}

}  // namespace kestrune
