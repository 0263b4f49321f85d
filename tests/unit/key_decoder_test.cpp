/*
 * Feeds terminal bytes to a decoder and compares the events that come out, then checks which
 * events quit and which match a given control byte. Bytes enter through feed() with a time, and
 * read_ended() settles what the end of a read can decide, such as a lone ESC. Other cut sequences
 * stay pending until more bytes complete them or flush_pending() decides them. A paste stays open
 * across reads until its end marker, its idle deadline or its size bound.
 */
#include "terminal/key_decoder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kestrune {
namespace {

// Every read of these tests comes at one time, before any paste's deadline.
const KeyDecoder::Clock::time_point t0{};

// The fields are key, character, function key number, modifiers and action, in that order. Unused
// ones stay 0, because the tests compare whole events and a stray value would make equal keys
// differ.
KeyEvent ch(char32_t c, std::uint8_t mods = kNoModifier, KeyAction action = KeyAction::Press) {
  return {Key::Character, c, 0, mods, action};
}
KeyEvent key(Key k, std::uint8_t mods = kNoModifier, KeyAction action = KeyAction::Press) {
  return {k, 0, 0, mods, action};
}
KeyEvent fn(std::uint8_t n, std::uint8_t mods = kNoModifier) {
  return {Key::Function, 0, n, mods, KeyAction::Press};
}
OtherInput other(OtherInput::Kind kind, std::string bytes) {
  return {kind, std::move(bytes)};
}

// Each case is one read: its bytes are fed, then the read ends.
std::vector<InputEvent> decode_read(KeyDecoder& decoder, std::string_view bytes) {
  auto events = decoder.feed(bytes, t0);
  // Events that the read's end decides come after those feed() returned, so the list keeps the
  // order of the input. Leaving out this call models a read that filled its buffer.
  for (auto& e : decoder.read_ended()) events.push_back(std::move(e));
  return events;
}

struct Case {
  const char* name;
  std::string bytes;
  std::vector<InputEvent> events;
};

TEST(KeyDecoder, DecodesOneReadIntoEvents) {
  using K = OtherInput::Kind;
  // In CSI sequences the modifier parameter is 1 plus the modifier bits: 2 is Shift, 3 is Alt and
  // 5 is Ctrl. A number after its colon is the action, 2 for repeat and 3 for release. An X10
  // mouse report takes three more bytes after its M, so the q behind them is a key. The malformed
  // byte is a literal of its own, since \xffa would be read as one hex escape.
  const Case cases[] = {
      {"plain characters", "qQ", {ch(U'q'), ch(U'Q')}},
      {"UTF-8 character", "é€😀", {ch(U'é'), ch(U'€'), ch(U'😀')}},
      {"malformed UTF-8",
       "\xff"
       "a",
       {ch(U'\uFFFD'), ch(U'a')}},
      {"Ctrl+C as a control byte", "\x03", {ch(U'c', kCtrl)}},
      {"Ctrl+A and Ctrl+Z", "\x01\x1a", {ch(U'a', kCtrl), ch(U'z', kCtrl)}},
      {"Enter, Tab, Backspace", "\r\t\x7f", {key(Key::Enter), key(Key::Tab), key(Key::Backspace)}},
      {"lone ESC at the end of a read", "\x1b", {key(Key::Escape)}},
      {"ESC then a key is Alt", "\x1bq", {ch(U'q', kAlt)}},
      {"ESC ESC is Alt+Escape", "\x1b\x1b", {key(Key::Escape, kAlt)}},
      {"CSI arrows",
       "\x1b[A\x1b[B\x1b[C\x1b[D",
       {key(Key::Up), key(Key::Down), key(Key::Right), key(Key::Left)}},
      {"SS3 arrows", "\x1bOA\x1bOD", {key(Key::Up), key(Key::Left)}},
      {"arrow with modifiers", "\x1b[1;5A", {key(Key::Up, kCtrl)}},
      {"Alt before an arrow", "\x1b\x1b[A", {key(Key::Up, kAlt)}},
      {"a run of ESC before an arrow is one Alt", "\x1b\x1b\x1b[A", {key(Key::Up, kAlt)}},
      {"a run of ESC ending a read", "\x1b\x1b\x1b", {key(Key::Escape, kAlt)}},
      {"Alt before a paste is no part of it",
       "\x1b\x1b[200~x\x1b[201~",
       {other(K::Unknown, "\x1b"), other(K::Paste, "x")}},
      {"editing keys",
       "\x1b[3~\x1b[5;2~\x1b[H\x1b[4~",
       {key(Key::Delete), key(Key::PageUp, kShift), key(Key::Home), key(Key::End)}},
      {"function keys", "\x1bOP\x1b[15~\x1b[24~\x1b[1;3Q", {fn(1), fn(5), fn(12), fn(2, kAlt)}},
      {"back tab", "\x1b[Z", {key(Key::BackTab)}},
      {"CSI-u escape with modifiers", "\x1b[27;5u", {key(Key::Escape, kCtrl)}},
      {"CSI-u Ctrl+c press", "\x1b[99;5u", {ch(U'c', kCtrl)}},
      {"CSI-u release and repeat",
       "\x1b[113;1:3u\x1b[113;1:2u",
       {ch(U'q', kNoModifier, KeyAction::Release), ch(U'q', kNoModifier, KeyAction::Repeat)}},
      {"arrow release", "\x1b[1;1:3A", {key(Key::Up, kNoModifier, KeyAction::Release)}},
      {"SGR mouse", "\x1b[<0;10;5M", {other(K::Mouse, "\x1b[<0;10;5M")}},
      {"X10 mouse", "\x1b[M !!q", {other(K::Mouse, "\x1b[M !!"), ch(U'q')}},
      {"focus", "\x1b[I\x1b[O", {other(K::Focus, "\x1b[I"), other(K::Focus, "\x1b[O")}},
      {"bracketed paste", "\x1b[200~q\x1b\x03\x1b[201~x", {other(K::Paste, "q\x1b\x03"), ch(U'x')}},
      {"unknown CSI", "\x1b[99X", {other(K::Unknown, "\x1b[99X")}},
      {"terminal reply", "\x1b[?1;2c", {other(K::Unknown, "\x1b[?1;2c")}},
      {"CSI broken by a control byte",
       "\x1b[1\x03",
       {other(K::Unknown, "\x1b[1"), ch(U'c', kCtrl)}},
  };
  for (const auto& c : cases) {
    KeyDecoder decoder;
    EXPECT_EQ(decode_read(decoder, c.bytes), c.events) << c.name;
  }
}

// The end of a read settles a lone ESC but not a sequence whose introducer has arrived: ESC [ with
// A in the next read is still the Up arrow.
TEST(KeyDecoder, SequencesCutByTheEndOfAReadContinueInTheNext) {
  const std::vector<std::vector<std::string>> reads = {
      {"\x1b[", "A"},     // CSI split after its introducer
      {"\x1bO", "A"},     // SS3 split
      {"\x1b[1;", "5A"},  // inside the parameters
  };
  for (std::size_t i = 0; i < reads.size(); ++i) {
    KeyDecoder decoder;
    EXPECT_TRUE(decode_read(decoder, reads[i][0]).empty()) << i;
    const auto events = decode_read(decoder, reads[i][1]);
    ASSERT_EQ(events.size(), 1u) << i;
    const auto& k = std::get<KeyEvent>(events[0]);
    // Only the key is compared, because the third pair forms ESC [ 1;5 A, which also carries Ctrl.
    EXPECT_EQ(k.key, Key::Up) << i;
  }
  // ESC fed without the read ending (the read filled its buffer) waits for what follows.
  KeyDecoder decoder;
  EXPECT_TRUE(decoder.feed("\x1b", t0).empty());
  EXPECT_EQ(decode_read(decoder, "[A"), (std::vector<InputEvent>{key(Key::Up)}));
}

TEST(KeyDecoder, PendingBytesAreDecidedWhenNothingMoreCameInTime) {
  using K = OtherInput::Kind;
  const Case cases[] = {
      {"CSI introducer is Alt+[", "\x1b[", {ch(U'[', kAlt)}},
      {"SS3 introducer is Alt+O", "\x1bO", {ch(U'O', kAlt)}},
      {"cut sequence is dropped as unknown", "\x1b[1;", {other(K::Unknown, "\x1b[1;")}},
      {"Alt before a cut sequence", "\x1b\x1b[", {other(K::Unknown, "\x1b\x1b[")}},
      {"cut UTF-8 character", "\xe2\x82", {ch(U'\uFFFD')}},
      {"nothing pending", "", {}},
      {"an open paste waits for its end", "\x1b[200~ab", {}},
  };
  for (const Case& c : cases) {
    KeyDecoder decoder;
    EXPECT_TRUE(decode_read(decoder, c.bytes).empty()) << c.name;
    // An open paste does not count as pending, although it holds bytes: it ends by its own
    // deadline.
    EXPECT_EQ(decoder.has_pending(), !c.events.empty()) << c.name;
    // The flush comes at the time of the feed, so the decoder does not check how long these bytes
    // have waited; that delay is up to the caller. The paste stays open because t0 is before its
    // deadline.
    EXPECT_EQ(decoder.flush_pending(t0), c.events) << c.name;
    EXPECT_FALSE(decoder.has_pending()) << c.name;
  }

  // Alt+[ then q: the q is read on its own and quits.
  KeyDecoder decoder;
  EXPECT_TRUE(decode_read(decoder, "\x1b[").empty());
  decoder.flush_pending(t0);
  const auto after = decode_read(decoder, "q");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_TRUE(is_quit_key(after[0]));

  // A lone ESC fed without the read ending is Escape when flushed, as at the end of a read.
  KeyDecoder full_read;
  EXPECT_TRUE(full_read.feed("\x1b", t0).empty());
  EXPECT_EQ(full_read.flush_pending(t0), (std::vector<InputEvent>{key(Key::Escape)}));
}

TEST(KeyDecoder, SplitUtf8AndPasteWaitForTheirEnd) {
  KeyDecoder decoder;
  EXPECT_TRUE(decode_read(decoder, "\xe2\x82").empty());
  EXPECT_EQ(decode_read(decoder, "\xac"), (std::vector<InputEvent>{ch(U'€')}));
  EXPECT_TRUE(decode_read(decoder, "\x1b[200~abc").empty());
  // One event carries the text of both reads. The q belongs to the paste and is not reported as a
  // key.
  EXPECT_EQ(decode_read(decoder, "q\x1b[201~"),
            (std::vector<InputEvent>{other(OtherInput::Kind::Paste, "abcq")}));
}

TEST(KeyDecoder, PasteEndMarkerCutBetweenReadsIsFound) {
  KeyDecoder decoder;
  EXPECT_TRUE(decode_read(decoder, "\x1b[200~ab").empty());
  // The read ends inside the end marker ESC [ 201~. Its first three bytes must be held back and
  // matched together with 01~ from the next read, or they would show up in the paste's text.
  EXPECT_TRUE(decode_read(decoder, "c\x1b[2").empty());
  EXPECT_EQ(decode_read(decoder, "01~q"),
            (std::vector<InputEvent>{other(OtherInput::Kind::Paste, "abc"), ch(U'q')}));
}

TEST(KeyDecoder, PasteWithoutBytesForItsIdleTimeEnds) {
  using namespace std::chrono_literals;
  KeyDecoder decoder;
  EXPECT_TRUE(decode_read(decoder, "\x1b[200~ab").empty());
  EXPECT_EQ(decoder.paste_deadline(), t0 + kPasteIdle);
  EXPECT_TRUE(decoder.flush_pending(t0 + kPasteIdle - 1ms).empty());
  // A byte moves the deadline.
  EXPECT_TRUE(decoder.feed("c", t0 + 500ms).empty());
  EXPECT_EQ(decoder.paste_deadline(), t0 + 500ms + kPasteIdle);
  // The first deadline has come, but the c fed at 500 ms replaced it, so the paste stays open.
  EXPECT_TRUE(decoder.flush_pending(t0 + kPasteIdle).empty());
  EXPECT_EQ(decoder.flush_pending(t0 + 500ms + kPasteIdle),
            (std::vector<InputEvent>{other(OtherInput::Kind::Paste, "abc")}));
  EXPECT_EQ(decoder.paste_deadline(), std::nullopt);
  EXPECT_FALSE(decoder.has_pending());
  EXPECT_EQ(decode_read(decoder, "q"), (std::vector<InputEvent>{ch(U'q')}));
}

TEST(KeyDecoder, PastePassingItsBoundEndsThereAndKeysFollow) {
  // An unending paste in full 4 KiB reads: once past the bound, the bytes are keys again.
  KeyDecoder decoder;
  // The six bytes of the start marker do not count towards the bound. The first kMaxPaste x are
  // the paste, the other ten and the q are keys: 1 + 10 + 1 = 12 events.
  const std::string input = "\x1b[200~" + std::string(kMaxPaste + 10, 'x') + "q";
  std::vector<InputEvent> events;
  for (std::size_t pos = 0; pos < input.size(); pos += 4096) {
    for (auto& e : decoder.feed(std::string_view(input).substr(pos, 4096), t0)) {
      events.push_back(std::move(e));
    }
  }
  for (auto& e : decoder.read_ended()) events.push_back(std::move(e));
  ASSERT_EQ(events.size(), 12u);
  const auto& paste = std::get<OtherInput>(events.front());
  EXPECT_EQ(paste.kind, OtherInput::Kind::Paste);
  EXPECT_EQ(paste.bytes, std::string(kMaxPaste, 'x'));
  EXPECT_EQ(events[1], InputEvent{ch(U'x')});
  EXPECT_EQ(events.back(), InputEvent{ch(U'q')});
  EXPECT_FALSE(decoder.has_pending());
  EXPECT_EQ(decoder.paste_deadline(), std::nullopt);
}

TEST(KeyDecoder, LongRunOfEscInFullReadsStaysBounded) {
  // A quarter of a MiB of ESC in full reads: decoded in bounded steps, none a key but the run's
  // end, and what follows is read on its own.
  KeyDecoder decoder;
  const std::string run(256 * 1024, '\x1b');
  std::vector<InputEvent> events;
  for (std::size_t pos = 0; pos < run.size(); pos += 4096) {
    for (auto& e : decoder.feed(std::string_view(run).substr(pos, 4096), t0)) {
      events.push_back(std::move(e));
    }
  }
  for (auto& e : decoder.read_ended()) events.push_back(std::move(e));
  EXPECT_FALSE(decoder.has_pending());
  std::size_t bytes = 0;
  // The last event is left out, as it is the key that ends the run. Writing i + 1 < size() keeps
  // an empty list from wrapping size() - 1 to a huge number.
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    const auto* unknown = std::get_if<OtherInput>(&events[i]);
    ASSERT_NE(unknown, nullptr) << i;
    EXPECT_EQ(unknown->kind, OtherInput::Kind::Unknown);
    EXPECT_LE(unknown->bytes.size(), 64u);
    EXPECT_EQ(unknown->bytes.find_first_not_of('\x1b'), std::string::npos);
    bytes += unknown->bytes.size();
  }
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), InputEvent{key(Key::Escape, kAlt)});
  // The closing Alt+Escape stands for ESC bytes of its own, which are in none of the unknown
  // events, so their sum falls short of the run.
  EXPECT_LT(bytes, run.size());
  EXPECT_EQ(decode_read(decoder, "q"), (std::vector<InputEvent>{ch(U'q')}));
}

TEST(KeyDecoder, OverlongSequenceIsDroppedNotKept) {
  KeyDecoder decoder;
  // A hundred digits make the sequence longer than the decoder keeps. How the bytes after the cut
  // are split into events is left open, but the first event is no key and the q still is one.
  const auto events = decode_read(decoder, "\x1b[" + std::string(100, '1') + "A" + "q");
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(std::holds_alternative<OtherInput>(events.front()));
  EXPECT_EQ(events.back(), InputEvent(ch(U'q')));
}

TEST(QuitKeys, OnlyPressedQuitKeysQuit) {
  struct Quit {
    const char* name;
    InputEvent event;
    bool quits;
  };
  // Alt on q and Ctrl+Shift on Escape do not stop them from quitting, whereas c needs Ctrl and the
  // lower-case letter. Releases and repeats do not quit, so a key held down counts once.
  const Quit cases[] = {
      {"q", ch(U'q'), true},
      {"Q", ch(U'Q'), true},
      {"Alt+q", ch(U'q', kAlt), true},
      {"Escape", key(Key::Escape), true},
      {"Ctrl+Shift+Escape", key(Key::Escape, kCtrl | kShift), true},
      {"Ctrl+c", ch(U'c', kCtrl), true},
      {"Ctrl+Alt+c", ch(U'c', kCtrl | kAlt), true},
      {"c", ch(U'c'), false},
      {"Ctrl+C upper case", ch(U'C', kCtrl), false},
      {"q released", ch(U'q', kNoModifier, KeyAction::Release), false},
      {"q repeated", ch(U'q', kNoModifier, KeyAction::Repeat), false},
      {"Escape released", key(Key::Escape, kNoModifier, KeyAction::Release), false},
      {"Up", key(Key::Up), false},
      {"x", ch(U'x'), false},
      {"mouse", other(OtherInput::Kind::Mouse, "\x1b[<0;1;1M"), false},
      {"paste of q", other(OtherInput::Kind::Paste, "q"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_quit_key(c.event), c.quits) << c.name;
}

TEST(KeyOfByte, TheSuspendCharacterHoweverTheTerminalReportsIt) {
  struct Case {
    const char* name;
    std::string_view typed;
    unsigned char byte;
    bool matches;
  };
  // Byte 0x1A and the report 122;5 both decode to z with Ctrl (0x1A + 0x60 = 0x7A, which is 122),
  // so either form matches. Matching needs the same modifiers and a press: Alt added or a release
  // makes it fail.
  const Case cases[] = {
      {"Ctrl+Z as its byte", "\x1a", 0x1A, true},
      {"Ctrl+Z as a key report", "\x1b[122;5u", 0x1A, true},
      {"z", "z", 0x1A, false},
      {"Ctrl+Y for Ctrl+Z", "\x19", 0x1A, false},
      {"Ctrl+Z released", "\x1b[122;5:3u", 0x1A, false},
      {"Alt+Ctrl+Z", "\x1b\x1a", 0x1A, false},
      {"Ctrl+\\ set as the character", "\x1c", 0x1C, true},
      {"Escape set as the character", "\x1b", 0x1B, true},
  };
  for (const auto& c : cases) {
    KeyDecoder decoder;
    const auto events = decode_read(decoder, c.typed);
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(is_key_of_byte(events.front(), c.byte), c.matches) << c.name;
  }
}

// Each of these reads begins with ESC, which alone is the quit key Escape. A decoder that gave out
// that ESC before reading the rest would quit on an arrow key or a mouse click.
TEST(QuitKeys, NoArrowOrSequenceEverDecodesToAQuitKey) {
  const std::string reads[] = {"\x1b[A",  "\x1b[B",       "\x1bOC", "\x1b[1;5D",
                               "\x1b[3~", "\x1b[<0;1;1M", "\x1b[I", "\x1b[15~"};
  for (const auto& bytes : reads) {
    KeyDecoder decoder;
    for (const auto& e : decode_read(decoder, bytes)) EXPECT_FALSE(is_quit_key(e)) << bytes;
  }
}

}  // namespace
}  // namespace kestrune
