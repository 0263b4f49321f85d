#include "terminal/key_decoder.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <optional>

#include "model/utf8.hpp"

namespace kestrune {
namespace {

constexpr char ESC = '\x1b';
constexpr std::string_view PASTE_START = "\x1b[200~";
constexpr std::string_view PASTE_END = "\x1b[201~";
// A CSI sequence longer than this without its final byte is garbage, not a key.
constexpr std::size_t MAX_SEQUENCE = 64;

// The outcome of decoding the bytes at the front of the pending input.
struct Step {
  enum class Kind { Event, PasteStart, Incomplete } kind = Kind::Incomplete;
  std::size_t consumed = 0;
  InputEvent event{};
};

Step incomplete() {
  return {};
}
Step event(std::size_t consumed, InputEvent e) {
  return {Step::Kind::Event, consumed, std::move(e)};
}
Step key(std::size_t consumed, Key k, std::uint8_t modifiers = kNoModifier,
         KeyAction action = KeyAction::Press) {
  return event(consumed, KeyEvent{k, 0, 0, modifiers, action});
}
Step character(std::size_t consumed, char32_t c, std::uint8_t modifiers = kNoModifier,
               KeyAction action = KeyAction::Press) {
  return event(consumed, KeyEvent{Key::Character, c, 0, modifiers, action});
}
Step function_key(std::size_t consumed, int number, std::uint8_t modifiers, KeyAction action) {
  return event(consumed,
               KeyEvent{Key::Function, 0, static_cast<std::uint8_t>(number), modifiers, action});
}
Step other(std::size_t consumed, OtherInput::Kind kind, std::string_view bytes) {
  return event(consumed, OtherInput{kind, std::string(bytes.substr(0, consumed))});
}

// One parameter of a CSI sequence: "a:b:c" as numbers, a missing or unreadable one as 0.
struct Param {
  int value[3] = {0, 0, 0};
};

std::vector<Param> parse_params(std::string_view text) {
  std::vector<Param> params;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    Param param;
    std::string_view field = text.substr(start, end - start);
    for (int i = 0; i < 3 && !field.empty(); ++i) {
      const std::size_t colon = field.find(':');
      std::string_view number = field.substr(0, colon);
      std::from_chars(number.data(), number.data() + number.size(), param.value[i]);
      field = colon == std::string_view::npos ? std::string_view() : field.substr(colon + 1);
    }
    params.push_back(param);
    start = end + 1;
  }
  return params;
}

// xterm and CSI-u modifiers: the parameter is 1 + a bit set (shift 1, alt 2, ctrl 4, super 8).
std::uint8_t modifiers_of(const std::vector<Param>& params) {
  if (params.size() < 2 || params[1].value[0] < 2) return kNoModifier;
  return static_cast<std::uint8_t>((params[1].value[0] - 1) & (kShift | kAlt | kCtrl | kSuper));
}

KeyAction action_of(const std::vector<Param>& params) {
  if (params.size() < 2) return KeyAction::Press;
  switch (params[1].value[1]) {
    case 2:
      return KeyAction::Repeat;
    case 3:
      return KeyAction::Release;
    default:
      return KeyAction::Press;
  }
}

std::optional<Key> tilde_key(int code) {
  switch (code) {
    case 1:
    case 7:
      return Key::Home;
    case 2:
      return Key::Insert;
    case 3:
      return Key::Delete;
    case 4:
    case 8:
      return Key::End;
    case 5:
      return Key::PageUp;
    case 6:
      return Key::PageDown;
    default:
      return std::nullopt;
  }
}

// F1..F20 in the "CSI n ~" numbering (with its gaps).
int tilde_function(int code) {
  if (code >= 11 && code <= 15) return code - 10;
  if (code >= 17 && code <= 21) return code - 11;
  if (code >= 23 && code <= 26) return code - 12;
  if (code >= 28 && code <= 29) return code - 13;
  if (code >= 31 && code <= 34) return code - 14;
  return 0;
}

std::optional<Key> letter_key(char final) {
  switch (final) {
    case 'A':
      return Key::Up;
    case 'B':
      return Key::Down;
    case 'C':
      return Key::Right;
    case 'D':
      return Key::Left;
    case 'H':
      return Key::Home;
    case 'F':
      return Key::End;
    case 'Z':
      return Key::BackTab;
    default:
      return std::nullopt;
  }
}

// The key of a CSI-u sequence: a Unicode code point, or a functional key.
Step csi_u(std::size_t consumed, std::string_view bytes, const std::vector<Param>& params) {
  const int code = params[0].value[0];
  const auto mods = modifiers_of(params);
  const auto action = action_of(params);
  switch (code) {
    case 27:
      return key(consumed, Key::Escape, mods, action);
    case 13:
      return key(consumed, Key::Enter, mods, action);
    case 9:
      return key(consumed, Key::Tab, mods, action);
    case 127:
    case 8:
      return key(consumed, Key::Backspace, mods, action);
    default:
      break;
  }
  const bool scalar = code >= 0x20 && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF) &&
                      !(code >= 0xE000 && code <= 0xF8FF);  // private use: keypad, media keys
  if (!scalar) return other(consumed, OtherInput::Kind::Unknown, bytes);
  return character(consumed, static_cast<char32_t>(code), mods, action);
}

Step parse_csi(std::string_view bytes) {
  // bytes starts with ESC '['.
  if (bytes.substr(0, PASTE_START.size()) == PASTE_START) {
    return {Step::Kind::PasteStart, PASTE_START.size(), {}};
  }
  if (bytes.size() >= 3 && bytes[2] == 'M') {  // X10 mouse report: three raw bytes follow
    if (bytes.size() < 6) return incomplete();
    return other(6, OtherInput::Kind::Mouse, bytes);
  }
  std::size_t i = 2;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b >= 0x40 && b <= 0x7E) break;  // final byte
    if (b < 0x20 || b > 0x3F) {         // not a parameter or intermediate byte
      return other(i, OtherInput::Kind::Unknown, bytes);
    }
    if (i >= MAX_SEQUENCE) return other(i, OtherInput::Kind::Unknown, bytes);
    ++i;
  }
  if (i == bytes.size()) return incomplete();

  const std::size_t consumed = i + 1;
  const char final = bytes[i];
  const std::string_view body = bytes.substr(2, i - 2);
  if (!body.empty() && (body[0] == '<') && (final == 'M' || final == 'm')) {
    return other(consumed, OtherInput::Kind::Mouse, bytes);
  }
  if (!body.empty() && (body[0] < '0' || body[0] > ';')) {  // private markers: replies, not keys
    return other(consumed, OtherInput::Kind::Unknown, bytes);
  }
  if (body.empty() && (final == 'I' || final == 'O')) {
    return other(consumed, OtherInput::Kind::Focus, bytes);
  }
  const auto params = parse_params(body);
  const auto mods = modifiers_of(params);
  const auto action = action_of(params);
  if (auto k = letter_key(final)) return key(consumed, *k, mods, action);
  if (final >= 'P' && final <= 'S') return function_key(consumed, final - 'P' + 1, mods, action);
  if (final == 'u') return csi_u(consumed, bytes, params);
  if (final == '~') {
    const int code = params[0].value[0];
    if (auto k = tilde_key(code)) return key(consumed, *k, mods, action);
    if (int f = tilde_function(code)) return function_key(consumed, f, mods, action);
  }
  return other(consumed, OtherInput::Kind::Unknown, bytes);
}

Step parse_ss3(std::string_view bytes) {
  // bytes starts with ESC 'O'.
  if (bytes.size() < 3) return incomplete();
  const char final = bytes[2];
  if (final < 0x40 || final > 0x7E) return character(2, U'O', kAlt);
  if (auto k = letter_key(final)) return key(3, *k);
  if (final >= 'P' && final <= 'S') return function_key(3, final - 'P' + 1, kNoModifier, {});
  if (final == 'M') return key(3, Key::Enter);
  return other(3, OtherInput::Kind::Unknown, bytes);
}

Step parse_plain(std::string_view bytes) {
  const auto b = static_cast<unsigned char>(bytes[0]);
  switch (b) {
    case '\r':
    case '\n':
      return key(1, Key::Enter);
    case '\t':
      return key(1, Key::Tab);
    case 0x7F:
    case 0x08:
      return key(1, Key::Backspace);
    case 0x00:
      return character(1, U' ', kCtrl);
    default:
      break;
  }
  if (b >= 0x01 && b <= 0x1A) return character(1, U'a' + (b - 1), kCtrl);
  if (b >= 0x1C && b <= 0x1F) return character(1, U"\\]^_"[b - 0x1C], kCtrl);
  const kestrune_core::Utf8Step step = kestrune_core::decode_utf8(bytes);
  if (step.status == kestrune_core::Utf8Status::Incomplete) return incomplete();
  return character(step.length, step.scalar);
}

// `inner`, the event after `alts` ESC bytes at the front of `bytes`, with Alt: a key gets the
// modifier, any other input becomes unknown input of all the bytes.
Step with_alt(Step inner, std::size_t alts, std::string_view bytes) {
  if (inner.kind != Step::Kind::Event) return incomplete();
  inner.consumed += alts;
  if (auto* k = std::get_if<KeyEvent>(&inner.event)) {
    k->modifiers |= kAlt;
  } else {
    inner.event =
        OtherInput{OtherInput::Kind::Unknown, std::string(bytes.substr(0, inner.consumed))};
  }
  return inner;
}

// Decodes the event at the front of `bytes`. `read_ended`: no more bytes follow for now, so a
// lone ESC is the Escape key.
Step parse_one(std::string_view bytes, bool read_ended) {
  if (bytes[0] != ESC) return parse_plain(bytes);
  // A run of ESC bytes: the last may begin a sequence, each one before it is an Alt. A run
  // longer than any sequence is not a key: its first MAX_SEQUENCE bytes are unknown input.
  std::size_t run = 1;
  while (run < bytes.size() && bytes[run] == ESC && run <= MAX_SEQUENCE) ++run;
  if (run > MAX_SEQUENCE) return other(MAX_SEQUENCE, OtherInput::Kind::Unknown, bytes);
  const std::size_t alts = run - 1;
  const std::string_view last = bytes.substr(alts);
  if (last.size() == 1) {
    if (!read_ended) return incomplete();
    return alts == 0 ? key(1, Key::Escape) : key(run, Key::Escape, kAlt);
  }
  if (last[1] == '[' || last[1] == 'O') {
    Step inner = last[1] == '[' ? parse_csi(last) : parse_ss3(last);
    if (alts == 0) return inner;
    // Alt is no part of a paste: the ESC bytes before its start are unknown input.
    if (inner.kind == Step::Kind::PasteStart) {
      return other(alts, OtherInput::Kind::Unknown, bytes);
    }
    return with_alt(std::move(inner), alts, bytes);
  }
  // ESC before another key: that key with Alt.
  return with_alt(parse_plain(last.substr(1)), run, bytes);
}

// The event at the front of `bytes` once nothing more will complete it.
Step parse_final(std::string_view bytes) {
  Step step = parse_one(bytes, true);
  if (step.kind != Step::Kind::Incomplete) return step;
  if (bytes.size() == 2 && bytes[0] == ESC && (bytes[1] == '[' || bytes[1] == 'O'))
    return character(2, static_cast<char32_t>(bytes[1]), kAlt);
  if (bytes[0] != ESC) return character(bytes.size(), U'\uFFFD');  // a cut UTF-8 character
  return other(bytes.size(), OtherInput::Kind::Unknown, bytes);
}

// A decoded step: the start of a paste opens it, anything else is an event.
void take(Step step, bool& in_paste, std::vector<InputEvent>& events) {
  if (step.kind == Step::Kind::PasteStart) {
    in_paste = true;
  } else {
    events.push_back(std::move(step.event));
  }
}

}  // namespace

std::vector<InputEvent> KeyDecoder::feed(std::string_view bytes, Clock::time_point now) {
  if (!bytes.empty()) last_input_ = now;
  pending_.append(bytes);
  std::vector<InputEvent> events;
  std::size_t pos = 0;
  while (pos < pending_.size()) {
    const std::string_view rest = std::string_view(pending_).substr(pos);
    if (in_paste_) {
      // `rest` is the paste so far; what earlier reads brought was searched already, but for
      // an end marker cut between reads.
      const std::size_t from = paste_searched_ - std::min(paste_searched_, PASTE_END.size() - 1);
      const std::size_t end = rest.find(PASTE_END, from);
      if (end != std::string_view::npos && end <= kMaxPaste) {
        end_paste(rest.substr(0, end), events);
        pos += end + PASTE_END.size();
        continue;
      }
      if (rest.size() >= kMaxPaste + PASTE_END.size()) {
        // Longer than a paste may be, and no end marker could begin inside the bound: the paste
        // ends there, and what follows is keys again.
        end_paste(rest.substr(0, kMaxPaste), events);
        pos += kMaxPaste;
        continue;
      }
      paste_searched_ = rest.size();
      break;
    }
    Step step = parse_one(rest, false);
    if (step.kind == Step::Kind::Incomplete) break;
    pos += step.consumed;
    take(std::move(step), in_paste_, events);
  }
  pending_.erase(0, pos);
  return events;
}

void KeyDecoder::end_paste(std::string_view text, std::vector<InputEvent>& events) {
  events.emplace_back(OtherInput{OtherInput::Kind::Paste, std::string(text)});
  in_paste_ = false;
  paste_searched_ = 0;
}

std::vector<InputEvent> KeyDecoder::read_ended() {
  std::vector<InputEvent> events;
  if (in_paste_ || pending_.empty()) return events;
  Step step = parse_one(pending_, true);
  if (step.kind == Step::Kind::Event && step.consumed == pending_.size()) {
    events.push_back(std::move(step.event));
    pending_.clear();
  }
  return events;
}

std::optional<KeyDecoder::Clock::time_point> KeyDecoder::paste_deadline() const {
  if (!in_paste_) return std::nullopt;
  return last_input_ + kPasteIdle;
}

std::vector<InputEvent> KeyDecoder::flush_pending(Clock::time_point now) {
  std::vector<InputEvent> events;
  std::size_t pos = 0;
  while (pos < pending_.size() || in_paste_) {
    if (in_paste_) {
      // Everything after the start of a paste is the paste.
      if (now < *paste_deadline()) break;
      end_paste(std::string_view(pending_).substr(pos), events);
      pos = pending_.size();
      continue;
    }
    Step step = parse_final(std::string_view(pending_).substr(pos));
    pos += step.consumed;
    take(std::move(step), in_paste_, events);
  }
  pending_.erase(0, pos);
  return events;
}

bool is_key_of_byte(const InputEvent& event, unsigned char byte) {
  const auto* pressed = std::get_if<KeyEvent>(&event);
  if (pressed == nullptr || pressed->action != KeyAction::Press) return false;
  KeyDecoder decoder;
  const char text = static_cast<char>(byte);
  auto events = decoder.feed({&text, 1}, KeyDecoder::Clock::now());
  if (events.empty()) events = decoder.flush_pending(KeyDecoder::Clock::time_point::max());
  return events.size() == 1 && events.front() == event;
}

}  // namespace kestrune
