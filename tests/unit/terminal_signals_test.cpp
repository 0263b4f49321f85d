#include "view/terminal_signals.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "display_fixtures.hpp"

namespace kestrune {
namespace {

using kestrune_core::AlertRow;
using kestrune_core::AlertType;
using kestrune_core::QualityTier;
using kestrune_test::sample_row;

TEST(WithoutControls, RemovesC0DelAndC1AndReplacesMalformedBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"TSLA $412.30", "TSLA $412.30"},
      {"é€😀", "é€😀"},
      {"a\x1b]0;x\x07z", "a]0;xz"},          // ESC, BEL
      {std::string("n\0u\tl\n", 6), "nul"},  // NUL, TAB, LF
      {"del\x7f", "del"},                    // DEL
      {"st\xc2\x9c"
       "end",
       "stend"},                           // C1 ST as UTF-8
      {"csi\xc2\x9b", "csi"},              // C1 CSI
      {"nbsp\xc2\xa0", "nbsp\xc2\xa0"},    // just past C1: kept
      {"raw\x9c", "raw\uFFFD"},            // a lone C1 byte is malformed
      {"cut\xe2\x82", "cut\uFFFD\uFFFD"},  // truncated sequence
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(without_controls(in), out) << in;
}

TEST(TmuxPassthrough, DoublesEveryEscapeAndEndsWithStringTerminator) {
  EXPECT_EQ(tmux_passthrough("\x1b]2;t\x07"), "\x1bPtmux;\x1b\x1b]2;t\x07\x1b\\");
  EXPECT_EQ(tmux_passthrough("\x1b]99;;a\x1b\\"), "\x1bPtmux;\x1b\x1b]99;;a\x1b\x1b\\\x1b\\");
  EXPECT_EQ(tmux_passthrough(""), "\x1bPtmux;\x1b\\");
}

TEST(Base64, EncodesTheRfcVectorsAndHighBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0", 1), "AA=="},
      {"\xff\xfe\xfd", "//79"},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base64(in), out) << in;
}

TEST(ClipboardSequence, CarriesTheTextInBase64AndPassesThroughTmux) {
  EXPECT_EQ(clipboard_sequence("TSLA", false), "\x1b]52;c;VFNMQQ==\x07");
  EXPECT_EQ(clipboard_sequence("a\x1b\x07", false), "\x1b]52;c;YRsH\x07");
  EXPECT_EQ(clipboard_sequence("TSLA", true), "\x1bPtmux;\x1b\x1b]52;c;VFNMQQ==\x07\x1b\\");
}

TEST(NotifySetting, OnlyTheFiveExactNamesAreRead) {
  const std::pair<std::string_view, std::optional<NotifySetting>> cases[] = {
      {"off", NotifySetting::Off},
      {"on", NotifySetting::On},
      {"osc9", NotifySetting::Osc9},
      {"osc777", NotifySetting::Osc777},
      {"osc99", NotifySetting::Osc99},
      {"On", std::nullopt},
      {"OSC9", std::nullopt},
      {" on", std::nullopt},
      {"osc 9", std::nullopt},
      {"true", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, setting] : cases) EXPECT_EQ(parse_notify_setting(text), setting) << text;
}

TEST(NotifyStyle, OnIsChosenFromTheTerminalAndForcedValuesWin) {
  struct Case {
    const char* name;
    TerminalIdentity terminal;
    NotifyStyle style;
  };
  const Case cases[] = {
      {"kitty by TERM", {.term = "xterm-kitty"}, NotifyStyle::Osc99},
      {"kitty by window id", {.term = "xterm-256color", .kitty = true}, NotifyStyle::Osc99},
      {"foot", {.term = "foot"}, NotifyStyle::Osc777},
      {"foot-extra", {.term = "foot-extra"}, NotifyStyle::Osc777},
      {"foot-direct", {.term = "foot-direct"}, NotifyStyle::Osc777},
      {"WezTerm by program",
       {.term = "xterm-256color", .term_program = "WezTerm"},
       NotifyStyle::Osc777},
      {"WezTerm by TERM", {.term = "wezterm"}, NotifyStyle::Osc777},
      {"urxvt", {.term = "rxvt-unicode-256color"}, NotifyStyle::Osc777},
      {"plain rxvt", {.term = "rxvt"}, NotifyStyle::Osc9},
      {"VTE", {.term = "xterm-256color", .vte = true}, NotifyStyle::Osc777},
      {"iTerm2", {.term = "xterm-256color", .term_program = "iTerm.app"}, NotifyStyle::Osc9},
      {"Ghostty by TERM", {.term = "xterm-ghostty"}, NotifyStyle::Osc9},
      {"Ghostty by program", {.term_program = "ghostty"}, NotifyStyle::Osc9},
      {"other", {.term = "xterm-256color"}, NotifyStyle::Osc9},
      {"nothing known", {}, NotifyStyle::Osc9},
      {"tmux in kitty", {.term = "tmux-256color", .kitty = true, .tmux = true}, NotifyStyle::Osc99},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(notify_style(NotifySetting::On, c.terminal), c.style) << c.name;
    EXPECT_EQ(notify_style(NotifySetting::Off, c.terminal), NotifyStyle::None) << c.name;
    EXPECT_EQ(notify_style(NotifySetting::Osc9, c.terminal), NotifyStyle::Osc9) << c.name;
    EXPECT_EQ(notify_style(NotifySetting::Osc777, c.terminal), NotifyStyle::Osc777) << c.name;
    EXPECT_EQ(notify_style(NotifySetting::Osc99, c.terminal), NotifyStyle::Osc99) << c.name;
  }
}

TEST(NotificationSequence, EachStyleHasItsFormAndTmuxWrapsIt) {
  struct Case {
    NotifyStyle style;
    bool tmux;
    std::string sequence;
  };
  const Case cases[] = {
      {NotifyStyle::None, false, ""},
      {NotifyStyle::None, true, ""},
      {NotifyStyle::Osc9, false, "\x1b]9;Kestrune: TSLA; hod break\x07"},
      {NotifyStyle::Osc777, false, "\x1b]777;notify;Kestrune;TSLA; hod break\x07"},
      {NotifyStyle::Osc99, false, "\x1b]99;;Kestrune: TSLA; hod break\x1b\\"},
      {NotifyStyle::Osc9, true, "\x1bPtmux;\x1b\x1b]9;Kestrune: TSLA; hod break\x07\x1b\\"},
      {NotifyStyle::Osc99, true,
       "\x1bPtmux;\x1b\x1b]99;;Kestrune: TSLA; hod break\x1b\x1b\\\x1b\\"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(notification_sequence(c.style, "Kestrune", "TSLA; hod break", c.tmux), c.sequence)
        << static_cast<int>(c.style) << " tmux " << c.tmux;
  }
}

TEST(NotificationSequence, AHostileTextCannotEndTheSequenceEarly) {
  const std::string body = "X\x07\x1b\\\x1b]52;c;cm0gLXJm\x07\xc2\x9c\x7fY";
  EXPECT_EQ(notification_sequence(NotifyStyle::Osc9, "Kes\x1btrune", body, false),
            "\x1b]9;Kestrune: X\\]52;c;cm0gLXJmY\x07");
  EXPECT_EQ(notification_sequence(NotifyStyle::Osc99, "Kestrune", body, false),
            "\x1b]99;;Kestrune: X\\]52;c;cm0gLXJmY\x1b\\");
  // In OSC 777 the title is a field: its ';' would start the body early.
  EXPECT_EQ(notification_sequence(NotifyStyle::Osc777, "Kes;trune\x07", body, false),
            "\x1b]777;notify;Kestrune;X\\]52;c;cm0gLXJmY\x07");
}

AlertRow row_of(std::string symbol, AlertType type, double price, QualityTier tier) {
  AlertRow row = sample_row(std::move(symbol), tier);
  row.alert_type = type;
  row.price = price;
  return row;
}

TEST(NotificationBody, SymbolKindPriceAndTier) {
  struct Case {
    AlertRow row;
    std::string body;
  };
  const std::string longest(kShownSymbolLength, 'S');
  const Case cases[] = {
      {row_of("TSLA", AlertType::HodBreak, 412.3, QualityTier::A), "TSLA hod break $412.30 A"},
      {row_of("NVDA", AlertType::LodBreak, 0.125, QualityTier::B), "NVDA lod break $0.12 B"},
      {row_of("AMD", AlertType::VolumeAcceleration, 99.999, QualityTier::C),
       "AMD volume accel $100.00 C"},
      {row_of("GME", AlertType::TopReversal, 20, QualityTier::A), "GME top reversal $20.00 A"},
      {row_of("AMC", AlertType::BottomReversal, 3.5, QualityTier::A),
       "AMC bottom reversal $3.50 A"},
      {row_of("SPY", AlertType::Squeeze, 500, QualityTier::B), "SPY squeeze $500.00 B"},
      {row_of("QQQ", AlertType::MicroSqueeze, 1, QualityTier::C), "QQQ micro squeeze $1.00 C"},
      {row_of("TS\x1b[2JLA\xc2\x9b", AlertType::HodBreak, 1, QualityTier::A),
       "TS[2JLA hod break $1.00 A"},
      {row_of(longest, AlertType::HodBreak, 1, QualityTier::A), longest + " hod break $1.00 A"},
      {row_of(longest + "XYZ", AlertType::HodBreak, 1, QualityTier::A),
       longest + " hod break $1.00 A"},
      {row_of("株式会社", AlertType::Squeeze, 1, QualityTier::A), "株式会社 squeeze $1.00 A"},
  };
  for (const Case& c : cases) EXPECT_EQ(notification_body(c.row), c.body) << c.row.symbol;
}

TEST(NotificationPacer, OneEveryFiveSecondsAndTheHeldOnesSummedUp) {
  using std::chrono::milliseconds;
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  struct Step {
    int ms;
    std::optional<std::string> offered;  // a HOD break of this symbol, or nothing: due()
    std::optional<std::string> sent;
    std::optional<int> due_at_ms;
  };
  const Step steps[] = {
      {0, std::nullopt, std::nullopt, std::nullopt},  // nothing held, nothing sent
      {0, "TSLA", "TSLA hod break $5.00 A", std::nullopt},
      {1000, "NVDA", std::nullopt, 5000},
      {2000, std::nullopt, std::nullopt, 5000},
      {4999, "AMD", std::nullopt, 5000},
      {4999, std::nullopt, std::nullopt, 5000},
      {5000, std::nullopt, "2 alerts: NVDA, AMD", std::nullopt},
      {6000, "TSLA", std::nullopt, 10000},
      {12000, std::nullopt, "TSLA hod break $5.00 A", std::nullopt},  // one held: its body
      {12000, std::nullopt, std::nullopt, std::nullopt},
      {17000, "NVDA", "NVDA hod break $5.00 A", std::nullopt},  // none held: sent at once
      {17001, "A", std::nullopt, 22000},
      {17002, "B", std::nullopt, 22000},
      {17003, "A", std::nullopt, 22000},
      {17004, "C", std::nullopt, 22000},
      {17005, "D", std::nullopt, 22000},
      {17006, "E", std::nullopt, 22000},
      {17007, "F", std::nullopt, 22000},
      // The new alert is summed up with the held ones, beyond the fifth symbol as "...".
      {22000, "G", "8 alerts: A, B, C, D, E, ...", std::nullopt},
      {23000, "H", std::nullopt, 27000},
      {24000, "H", std::nullopt, 27000},
      {27000, "I", "3 alerts: H, I", std::nullopt},
  };
  NotificationPacer pacer;
  for (const Step& s : steps) {
    const auto now = t0 + milliseconds(s.ms);
    const std::optional<std::string> sent =
        s.offered ? pacer.offer(sample_row(*s.offered), now) : pacer.due(now);
    EXPECT_EQ(sent, s.sent) << "at " << s.ms << " ms";
    const std::optional<std::chrono::steady_clock::time_point> due_at =
        s.due_at_ms ? std::optional{t0 + milliseconds(*s.due_at_ms)} : std::nullopt;
    EXPECT_EQ(pacer.due_at(), due_at) << "at " << s.ms << " ms";
  }
}

TEST(NotificationPacer, HeldSymbolsAreBoundedWhateverTheCount) {
  const auto t0 = std::chrono::steady_clock::time_point{};
  NotificationPacer pacer;
  ASSERT_TRUE(pacer.offer(sample_row("FIRST"), t0));
  for (int i = 0; i < 10'000; ++i) {
    EXPECT_FALSE(pacer.offer(sample_row("S" + std::to_string(i % 7)), t0 + kNotifyEvery / 2));
  }
  EXPECT_EQ(pacer.due(t0 + kNotifyEvery), "10000 alerts: S0, S1, S2, S3, S4, ...");
  // Exactly the bound: no "...".
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(pacer.offer(sample_row("S" + std::to_string(i)), t0 + kNotifyEvery));
  }
  EXPECT_EQ(pacer.due(t0 + 2 * kNotifyEvery), "5 alerts: S0, S1, S2, S3, S4");
}

TEST(WindowTitle, CountThenTheNewestTierASymbolAndLocalTime) {
  EXPECT_EQ(window_title(0, nullptr), "Kestrune - 0 alerts");
  EXPECT_EQ(window_title(12, nullptr), "Kestrune - 12 alerts");
  AlertRow row = sample_row("TS\x1bLA");
  row.timestamp = kestrune_test::at(13, 31, 2, 3600);  // 14:31:02 local
  EXPECT_EQ(window_title(12, &row), "Kestrune - 12 alerts - TSLA 14:31:02");
  row.timestamp = kestrune_test::at(23, 5, 9, -3600 * 5);
  EXPECT_EQ(window_title(1, &row), "Kestrune - 1 alerts - TSLA 18:05:09");
}

TEST(WindowTitle, SequenceCarriesTheTitleWithoutControlsAndKeepsItsOwn) {
  EXPECT_EQ(title_sequence("Kestrune - 3 alerts"), "\x1b]2;Kestrune - 3 alerts\x07");
  EXPECT_EQ(title_sequence("K\x07\x1b]0;x\xc2\x9c"), "\x1b]2;K]0;x\x07");
}

}  // namespace
}  // namespace kestrune
