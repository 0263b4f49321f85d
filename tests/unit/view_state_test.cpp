#include "view/view_state.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame_lines.hpp"
#include "view/display.hpp"
#include "view/text_cells.hpp"

namespace kestrune {
namespace {

using kestrune_core::AlertRow;
using kestrune_core::LocalDateTime;
using kestrune_core::QualityTier;
using kestrune_core::UtcDateTime;
using kestrune_test::lines_of;

LocalDateTime at(std::uint32_t h, std::uint32_t m, std::uint32_t s) {
  return {UtcDateTime::from_civil({2024, 3, 5, h, m, s, 0}), 0};
}

AlertRow row(std::string symbol, QualityTier tier = QualityTier::A) {
  AlertRow r;
  r.timestamp = at(14, 30, 5);
  r.symbol = std::move(symbol);
  r.tier = tier;
  r.tier_display = std::string(kestrune_core::wire_string(tier));
  r.alert_type_code = U'H';
  return r;
}

KeyEvent press(char32_t c, std::uint8_t modifiers = kNoModifier) {
  return {Key::Character, c, 0, modifiers, KeyAction::Press};
}

KeyEvent press(Key key, KeyAction action = KeyAction::Press) {
  return {key, 0, 0, kNoModifier, action};
}

// A display holding `symbols` (the first admitted first, so the last one
// is the newest), with `lines` slots in compact mode and no colour, so frames read plainly.
struct Screen {
  explicit Screen(std::vector<std::string> symbols = {}, std::uint64_t lines = 3,
                  std::uint64_t max_alerts = 1000)
      : display(settings(lines, max_alerts)) {
    for (auto& symbol : symbols) add(std::move(symbol));
    view = display.view();
  }
  static DisplaySettings settings(std::uint64_t lines, std::uint64_t max_alerts) {
    DisplaySettings s;
    s.display_mode = DisplayMode::Compact;
    s.display_lines = lines;
    s.max_alerts = max_alerts;
    s.colour = false;
    return s;
  }
  void add(std::string symbol, QualityTier tier = QualityTier::A) {
    display.add_alert(row(std::move(symbol), tier));
  }
  ViewChange key(const KeyEvent& event) { return apply_input(view, event, display); }
  ViewChange keys(std::u32string_view typed) {
    ViewChange last = ViewChange::None;
    for (char32_t c : typed) last = key(press(c));
    return last;
  }
  // The symbol of the selected row as drawn; empty when none is.
  std::string selected() const {
    const ViewWindow window =
        view_window(view, display.rows(), display.admitted(), fitting_slots(view, {}));
    return window.selected ? display.rows()[*window.selected].symbol : std::string();
  }
  // The symbols of the rows the view shows, newest first.
  std::vector<std::string> shown() const {
    const ViewWindow window =
        view_window(view, display.rows(), display.admitted(), fitting_slots(view, {}));
    std::vector<std::string> out;
    for (std::size_t index : window.shown) out.push_back(display.rows()[index].symbol);
    return out;
  }
  std::vector<std::string> frame() const {
    return lines_of(build_frame(display, view, at(9, 5, 3)));
  }
  std::string footer() const { return frame().back(); }

  AlertDisplay display;
  ViewState view;
};

constexpr std::string_view kReverseVideo = "\x1b[7m";

std::string rules(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "─";
  return out;
}

// The footer line of a 102-column box without colour: the text centred in rules.
std::string footer_line(const std::string& text) {
  const std::size_t fill = 100 - text.size();
  return "\r\x1b[K└" + rules(fill / 2) + "\x1b[2m" + text + rules(fill - fill / 2) + "┘\x1b[0m";
}

TEST(ViewKeys, EachKeyChangesItsPartOfTheView) {
  struct Case {
    const char* name;
    std::vector<KeyEvent> keys;
    ViewChange change;  // of the last key
    ViewState (*expected)(ViewState);
  };
  const std::vector<Case> cases = {
      {"space pauses on the newest row, selected",
       {press(U' ')},
       ViewChange::Redraw,
       [](ViewState v) {
         v.paused = true;
         v.paused_at = v.anchor = 4;
         v.selected = 3;
         return v;
       }},
      {"space again resumes",
       {press(U' '), press(U' ')},
       ViewChange::Redraw,
       [](ViewState v) {
         v.paused_at = v.anchor = 4;
         return v;
       }},
      {"a: tier A only",
       {press(U'a')},
       ViewChange::Redraw,
       [](ViewState v) {
         v.tier = QualityTier::A;
         return v;
       }},
      {"B: tiers A and B",
       {press(U'B')},
       ViewChange::Redraw,
       [](ViewState v) {
         v.tier = QualityTier::B;
         return v;
       }},
      {"c when all are shown changes nothing",
       {press(U'c')},
       ViewChange::None,
       [](ViewState v) { return v; }},
      {"Ctrl+A is not a", {press(U'a', kCtrl)}, ViewChange::None, [](ViewState v) { return v; }},
      {"i shows the feed line, the area drawn afresh",
       {press(U'i')},
       ViewChange::RedrawAfresh,
       [](ViewState v) {
         v.feed_line = true;
         return v;
       }},
      {"I again hides it",
       {press(U'i'), press(U'I')},
       ViewChange::RedrawAfresh,
       [](ViewState v) { return v; }},
      {"M switches to standard",
       {press(U'M')},
       ViewChange::RedrawAfresh,
       [](ViewState v) {
         v.mode = DisplayMode::Standard;
         return v;
       }},
      {"+ adds a slot",
       {press(U'+')},
       ViewChange::RedrawAfresh,
       [](ViewState v) {
         v.lines = 4;
         return v;
       }},
      {"- takes one away",
       {press(U'-')},
       ViewChange::RedrawAfresh,
       [](ViewState v) {
         v.lines = 2;
         return v;
       }},
      {"- stops at one slot",
       {press(U'-'), press(U'-'), press(U'-')},
       ViewChange::None,
       [](ViewState v) {
         v.lines = 1;
         return v;
       }},
      {"/ opens an empty prompt",
       {press(U'/')},
       ViewChange::Redraw,
       [](ViewState v) {
         v.prompt = "";
         return v;
       }},
      {"q and Q are typed into the prompt, Alt+x is not",
       {press(U'/'), press(U'q'), press(U'Q'), press(U'x', kAlt)},
       ViewChange::None,
       [](ViewState v) {
         v.prompt = "qQ";
         return v;
       }},
      {"Backspace takes back a whole character",
       {press(U'/'), press(U'a'), press(U'é'), press(Key::Backspace)},
       ViewChange::Redraw,
       [](ViewState v) {
         v.prompt = "a";
         return v;
       }},
      {"Enter filters by the typed symbol in upper case",
       {press(U'/'), press(U'a'), press(U'b'), press(Key::Enter)},
       ViewChange::Redraw,
       [](ViewState v) {
         v.symbol = "AB";
         return v;
       }},
      {"an empty Enter clears the filter",
       {press(U'/'), press(U'x'), press(Key::Enter), press(U'/'), press(Key::Enter)},
       ViewChange::Redraw,
       [](ViewState v) { return v; }},
      {"Escape closes the prompt and keeps the filter",
       {press(U'/'), press(U'x'), press(Key::Enter), press(U'/'), press(U'y'), press(Key::Escape)},
       ViewChange::Redraw,
       [](ViewState v) {
         v.symbol = "X";
         return v;
       }},
      {"? shows the help",
       {press(U'?')},
       ViewChange::Redraw,
       [](ViewState v) {
         v.help = true;
         return v;
       }},
      {"the next key only closes the help",
       {press(U'?'), press(U'm')},
       ViewChange::Redraw,
       [](ViewState v) { return v; }},
      {"a released or repeated letter does nothing",
       {{Key::Character, U'a', 0, kNoModifier, KeyAction::Release},
        {Key::Character, U'a', 0, kNoModifier, KeyAction::Repeat}},
       ViewChange::None,
       [](ViewState v) { return v; }},
      {"End when live does nothing",
       {press(Key::End)},
       ViewChange::None,
       [](ViewState v) { return v; }},
  };
  for (const auto& c : cases) {
    Screen s({"R0", "R1", "R2", "R3"});
    ViewChange change = ViewChange::None;
    for (const auto& k : c.keys) change = s.key(k);
    EXPECT_EQ(change, c.change) << c.name;
    EXPECT_EQ(s.view, c.expected(initial_view(s.display.settings()))) << c.name;
  }
}

TEST(ViewKeys, QuitKeysQuitEverywhereButCtrlCAloneQuitsInThePrompt) {
  const std::vector<KeyEvent> quit_keys = {press(U'q'), press(U'Q'), press(Key::Escape),
                                           press(U'c', kCtrl)};
  for (const auto& k : quit_keys) {
    Screen live;
    EXPECT_EQ(live.key(k), ViewChange::Quit);
    Screen help;
    help.keys(U"?");
    EXPECT_EQ(help.key(k), ViewChange::Quit) << "over the help";
    Screen paused;
    paused.keys(U" ");
    EXPECT_EQ(paused.key(k), ViewChange::Quit) << "while paused";
  }
  Screen prompt;
  prompt.keys(U"/");
  EXPECT_EQ(prompt.key(press(U'c', kCtrl)), ViewChange::Quit);
  EXPECT_EQ(prompt.key(press(U'C', kCtrl)), ViewChange::None) << "only a lower-case c";
}

TEST(ViewKeys, PlusStopsAtTheTerminalHeight) {
  Screen s;
  // 12 rows: blank, top, column header and bottom, the cursor's line, and 7 compact slots.
  s.display.set_terminal_size(TerminalSize{102, 12});
  s.view.lines = 6;
  EXPECT_EQ(s.key(press(U'+')), ViewChange::RedrawAfresh);
  EXPECT_EQ(s.view.lines, 7u);
  EXPECT_EQ(s.key(press(U'+')), ViewChange::None);
  // More slots configured than fit: - takes one from what is drawn.
  s.view.lines = 50;
  s.key(press(U'-'));
  EXPECT_EQ(s.view.lines, 6u);

  // The feed line takes a line of the terminal: one compact slot fewer fits.
  s.view.lines = 7;
  s.key(press(U'i'));
  EXPECT_EQ(s.key(press(U'-')), ViewChange::RedrawAfresh);
  EXPECT_EQ(s.view.lines, 5u) << "6 slots fit with the feed line, and - takes one of them";

  Screen none({}, 0);
  EXPECT_EQ(none.key(press(U'-')), ViewChange::None) << "no slots configured: none to take";
  EXPECT_EQ(none.key(press(U'+')), ViewChange::RedrawAfresh);
  EXPECT_EQ(none.view.lines, 1u);
}

TEST(ViewScroll, ArrowsMoveTheSelectionPagesMoveTheViewAndArrivingRowsMoveNothing) {
  Screen s({"R0", "R1", "R2", "R3", "R4", "R5", "R6", "R7", "R8", "R9"});
  using V = std::vector<std::string>;
  EXPECT_EQ(s.selected(), "") << "nothing is selected while live";
  EXPECT_EQ(s.key(press(Key::Down)), ViewChange::Redraw);
  EXPECT_TRUE(s.view.paused) << "an arrow pauses";
  EXPECT_EQ(s.shown(), (V{"R9", "R8", "R7"}));
  EXPECT_EQ(s.selected(), "R9") << "with the newest row selected";
  s.key(press(Key::Down, KeyAction::Repeat));
  EXPECT_EQ(s.selected(), "R8") << "a repeat moves too";
  EXPECT_EQ(s.shown(), (V{"R9", "R8", "R7"})) << "the view moves only when it must";
  s.key(press(Key::Down));
  s.key(press(Key::Down));
  EXPECT_EQ(s.selected(), "R6");
  EXPECT_EQ(s.shown(), (V{"R8", "R7", "R6"})) << "one row on, to keep the selection in view";
  s.key(press(Key::PageDown));
  EXPECT_EQ(s.shown(), (V{"R5", "R4", "R3"}));
  EXPECT_EQ(s.selected(), "R3") << "the selection keeps its slot";
  s.key(press(Key::PageDown));
  EXPECT_EQ(s.shown(), (V{"R2", "R1", "R0"})) << "stops with the oldest in the last slot";
  EXPECT_EQ(s.key(press(Key::Down)), ViewChange::None) << "nothing older than R0";
  EXPECT_EQ(s.selected(), "R0");

  s.add("N0");
  s.add("N1");
  EXPECT_EQ(s.shown(), (V{"R2", "R1", "R0"})) << "the view stands on its row";
  EXPECT_EQ(s.selected(), "R0");
  EXPECT_EQ(s.footer(),
            footer_line(" 09:05:03 - 12 alerts (compact) - paused +2 - 10-12 of 12 - q "));

  s.key(press(Key::PageUp));
  EXPECT_EQ(s.shown(), (V{"R5", "R4", "R3"}));
  s.key(press(Key::Up));
  EXPECT_EQ(s.selected(), "R4");
  s.key(press(Key::Up));
  s.key(press(Key::Up));
  EXPECT_EQ(s.selected(), "R6");
  EXPECT_EQ(s.shown(), (V{"R6", "R5", "R4"}));
  s.key(press(Key::Home));
  EXPECT_EQ(s.shown(), (V{"R2", "R1", "R0"}));
  EXPECT_EQ(s.selected(), "R2");
  s.key(press(Key::End));
  EXPECT_FALSE(s.view.paused);
  EXPECT_EQ(s.selected(), "");
  s.add("N2");
  EXPECT_EQ(s.shown(), (V{"N2", "N1", "N0"}));
  EXPECT_EQ(s.footer(), footer_line(" 09:05:03 - 13 alerts (compact) - q "));
}

TEST(ViewScroll, TheSelectionSkipsGapsAndFallsBackToTheNearestRowLeft) {
  Screen s({"R0"}, 3, 5);
  s.display.set_source_state(SourceState::Live, at(9, 0, 0));
  s.display.set_source_state(SourceState::Disconnected, at(9, 0, 1));
  s.display.set_source_state(SourceState::Live, at(9, 0, 9));  // a gap after R0
  s.add("R1");
  s.add("R2");
  s.key(press(Key::Up));
  EXPECT_EQ(s.selected(), "R2");
  s.key(press(Key::Down));
  s.key(press(Key::Down));
  EXPECT_EQ(s.selected(), "R0") << "past the gap";
  EXPECT_EQ(s.key(press(Key::Down)), ViewChange::None);
  s.key(press(Key::Up));
  EXPECT_EQ(s.selected(), "R1") << "past the gap again";

  s.add("N0", QualityTier::B);
  for (const char* symbol : {"N1", "N2", "N3"}) s.add(symbol);
  // R0, the gap and R1 have left the five-slot buffer.
  EXPECT_EQ(s.shown(), (std::vector<std::string>{"R2"}));
  EXPECT_EQ(s.selected(), "R2") << "the nearest row left";
  s.key(press(Key::Up));
  EXPECT_EQ(s.selected(), "N0");
  EXPECT_EQ(s.shown(), (std::vector<std::string>{"N0", "R2"}));

  s.key(press(U'a'));
  EXPECT_EQ(s.selected(), "R2") << "the selected row is filtered out: the nearest one shown";
}

TEST(ViewScroll, PausedViewKeepsItsRowsAndFallsBackToTheOldestWhenTheyAreDropped) {
  using V = std::vector<std::string>;
  Screen s({"R0", "R1", "R2"}, 2, 4);
  s.keys(U" ");
  s.add("N0");
  EXPECT_EQ(s.shown(), (V{"R2", "R1"}));
  EXPECT_EQ(s.footer(), footer_line(" 09:05:03 - 4 alerts (compact) - paused +1 - 2-3 of 4 - q "));
  for (const char* symbol : {"N1", "N2", "N3"}) s.add(symbol);
  // R2 has left the four-row buffer.
  EXPECT_EQ(s.shown(), (V{"N1", "N0"}));

  Screen empty({}, 2);
  empty.keys(U" ");
  empty.add("N0");
  EXPECT_EQ(empty.shown(), V{}) << "paused on an empty area, it stays empty";
  EXPECT_EQ(empty.footer(), footer_line(" 09:05:03 - 1 alerts (compact) - paused +1 - q "));
}

TEST(ViewFilter, TierAndSymbolFiltersNarrowTheRowsAndSayHowInTheFooter) {
  Screen s;
  s.add("AAA", QualityTier::A);
  s.add("BBB", QualityTier::B);
  s.add("CCC", QualityTier::C);
  s.add("aaa", QualityTier::C);
  using V = std::vector<std::string>;
  struct Case {
    std::u32string keys;
    V shown;
    std::string footer;
  };
  const std::vector<Case> cases = {
      {U"", {"aaa", "CCC", "BBB"}, " 09:05:03 - 4 alerts (compact) - q "},
      {U"a", {"AAA"}, " 09:05:03 - 4 alerts (compact) - tier A - q "},
      {U"b", {"BBB", "AAA"}, " 09:05:03 - 4 alerts (compact) - tier A-B - q "},
      {U"/Aaa\r", {"aaa", "AAA"}, " 09:05:03 - 4 alerts (compact) - symbol AAA - q "},
      {U"/aaa\ra", {"AAA"}, " 09:05:03 - 4 alerts (compact) - tier A - symbol AAA - q "},
      {U"/AA\r", {}, " 09:05:03 - 4 alerts (compact) - symbol AA - q "},
  };
  for (const auto& c : cases) {
    Screen view_of = s;  // same rows, fresh view
    view_of.view = initial_view(s.display.settings());
    for (char32_t k : c.keys) view_of.key(k == U'\r' ? press(Key::Enter) : press(k));
    EXPECT_EQ(view_of.shown(), c.shown);
    EXPECT_EQ(view_of.footer(), footer_line(c.footer));
  }

  // Admitting only tiers A and B already: "b" narrows nothing.
  DisplaySettings b = Screen::settings(3, 1000);
  b.min_tier = QualityTier::B;
  AlertDisplay display(b);
  ViewState view = display.view();
  apply_input(view, press(U'b'), display);
  EXPECT_EQ(lines_of(build_frame(display, view, at(9, 5, 3))).back(),
            footer_line(" 09:05:03 - 0 alerts (compact) - q "));
}

TEST(ViewFocus, OneRowKeysActOnTheSelectedRowOrOnTheNewest) {
  Screen none;
  for (const KeyEvent& k : {press(Key::Enter), press(U'y'), press(U'w')}) {
    EXPECT_EQ(none.key(k), ViewChange::None) << "no row: nothing to act on";
  }
  EXPECT_FALSE(none.view.paused);

  Screen s({"R0", "R1", "R2"});
  EXPECT_EQ(s.key(press(U'y')), ViewChange::Copy);
  EXPECT_EQ(s.view.copied, "R2") << "live: the newest row";
  EXPECT_FALSE(s.view.paused);
  EXPECT_EQ(s.key(press(U'W')), ViewChange::Redraw);
  EXPECT_EQ(s.view.watch, (std::vector<std::string>{"R2"}));
  s.key(press(U'w'));
  EXPECT_TRUE(s.view.watch.empty()) << "w again stops watching";

  s.key(press(Key::Up));
  s.key(press(Key::Down));
  s.key(press(U'y'));
  s.key(press(U'w'));
  EXPECT_EQ(s.view.copied, "R1");
  EXPECT_EQ(s.view.watch, (std::vector<std::string>{"R1"}));
  EXPECT_EQ(s.key(press(U's')), ViewChange::Redraw);
  EXPECT_TRUE(s.view.muted);
  EXPECT_EQ(s.footer(),
            footer_line(" 09:05:03 - 3 alerts (compact) - paused +0 - 1-3 of 3 - watch 1 - muted - "
                        "copied R1 - q "));

  // The detail page of the selected row, and back to the same paused view.
  EXPECT_EQ(s.key(press(Key::Enter)), ViewChange::RedrawAfresh);
  ASSERT_TRUE(s.view.detail);
  EXPECT_EQ(s.view.detail->row->row.symbol, "R1");
  EXPECT_FALSE(s.view.detail->from_live);
  EXPECT_EQ(s.key(press(U'x')), ViewChange::None);
  EXPECT_EQ(s.key(press(U'q')), ViewChange::Quit) << "q quits on the page too";
  EXPECT_EQ(s.key(press(Key::Escape)), ViewChange::RedrawAfresh) << "Escape only closes it";
  EXPECT_FALSE(s.view.detail);
  EXPECT_TRUE(s.view.paused);
  EXPECT_EQ(s.selected(), "R1");

  // Opened from the live view, the page returns to it.
  s.key(press(Key::End));
  s.add("R3");
  s.key(press(Key::Enter));
  ASSERT_TRUE(s.view.detail);
  EXPECT_EQ(s.view.detail->row->row.symbol, "R3");
  EXPECT_TRUE(s.view.paused) << "the rows stand still under the page";
  s.add("R4");
  EXPECT_EQ(s.key(press(Key::Enter)), ViewChange::RedrawAfresh);
  EXPECT_FALSE(s.view.paused);
  EXPECT_EQ(s.shown(), (std::vector<std::string>{"R4", "R3", "R2"}));
}

TEST(ViewFocus, ALongDetailPageScrollsWithinItsLines) {
  Screen s;
  AlertRow long_row = row("LONG");
  for (int i = 0; i < 30; ++i) long_row.reasoning.push_back(fmt::format("reason {}", i));
  s.display.add_alert(long_row);
  s.display.set_terminal_size(TerminalSize{80, 12});
  s.key(press(Key::Enter));
  ASSERT_TRUE(s.view.detail);
  EXPECT_EQ(s.key(press(Key::Up)), ViewChange::None) << "at the top already";
  EXPECT_EQ(s.key(press(Key::Down)), ViewChange::Redraw);
  EXPECT_EQ(s.view.detail->top, 1u);
  s.key(press(Key::Down, KeyAction::Repeat));
  EXPECT_EQ(s.view.detail->top, 2u) << "a repeat scrolls too";
  s.key(press(Key::End));
  const std::size_t last = s.view.detail->top;
  EXPECT_GT(last, 2u);
  EXPECT_EQ(s.key(press(Key::Down)), ViewChange::None) << "not beyond the last line";
  s.key(press(Key::Home));
  EXPECT_EQ(s.view.detail->top, 0u);
  s.display.set_view(s.view);
  const std::string page = build_frame(s.display, at(9, 5, 3));
  EXPECT_NE(page.find("reason 0"), std::string::npos);
  EXPECT_EQ(page.find("reason 29"), std::string::npos) << "below the screen";
}

TEST(ViewFocus, TheWatchIsToldOutsideTheLiveUnfilteredViewOnly) {
  DisplaySettings watching = Screen::settings(3, 1000);
  watching.watch = {"r0", "R0", "nvda"};
  AlertDisplay display(watching);
  display.add_alert(row("R0"));
  ViewState view = display.view();
  EXPECT_EQ(view.watch, (std::vector<std::string>{"R0", "NVDA"})) << "upper case, once each";
  EXPECT_EQ(lines_of(build_frame(display, view, at(9, 5, 3))).back(),
            footer_line(" 09:05:03 - 1 alerts (compact) - q "));
  apply_input(view, press(U' '), display);
  EXPECT_EQ(lines_of(build_frame(display, view, at(9, 5, 3))).back(),
            footer_line(" 09:05:03 - 1 alerts (compact) - paused +0 - 1-1 of 1 - watch 2 - q "));
}

TEST(ViewFrame, TheSelectedRowIsReversedAndAWatchedSymbolUnderlined) {
  Screen s({"R0", "R1", "R2"});
  s.view.mode = DisplayMode::Standard;
  s.key(press(Key::Up));
  s.key(press(Key::Down));  // R1
  s.key(press(U'w'));
  const auto lines = s.frame();
  ASSERT_EQ(lines.size(), 10u);
  // Cursor, box top, column header, then two lines for each of R2, R1 and R0.
  for (const std::size_t i : {3, 4, 7, 8}) {
    EXPECT_EQ(lines[i].find(kReverseVideo), std::string::npos) << i << ": " << lines[i];
  }
  for (const std::size_t i : {5, 6}) {
    EXPECT_TRUE(lines[i].starts_with("\r\x1b[K│\x1b[0m\x1b[7m")) << lines[i];
    EXPECT_TRUE(lines[i].ends_with("\x1b[0m│\x1b[0m")) << lines[i];
    const std::string inner =
        lines[i].substr(0, lines[i].size() - std::string("\x1b[0m│\x1b[0m").size());
    // Each reset within the row sets reverse video again.
    std::size_t resets = 0;
    for (auto at = inner.find("\x1b[0m", 15); at != std::string::npos;
         at = inner.find("\x1b[0m", at + 1)) {
      EXPECT_EQ(inner.substr(at + 4, 4), kReverseVideo) << lines[i];
      ++resets;
    }
    EXPECT_GT(resets, 0u);
  }
  EXPECT_NE(lines[5].find("\x1b[4mR1\x1b[0m"), std::string::npos) << "watched: underlined";
  EXPECT_EQ(lines[3].find("\x1b[4m"), std::string::npos);
}

TEST(ViewFrame, PromptHelpReplayModeAndLinesAsFrames) {
  Screen s({"R0"});
  s.view.replay = true;
  EXPECT_EQ(s.footer(), footer_line(" 09:05:03 - 1 alerts (compact) - replay - q "));
  s.view.replay = false;

  s.keys(U"/ab");
  const auto prompt = s.frame();
  // 53 characters of text centred in 47 rules.
  EXPECT_EQ(prompt.back(), "\r\x1b[K└" + rules(23) +
                               "\x1b[0m symbol: ab_ - Enter: filter, empty: all, Esc: close " +
                               rules(24) + "┘\x1b[0m");
  EXPECT_EQ(prompt.size(), 7u) << "the prompt takes the footer's place, nothing more";
  s.key(press(Key::Escape));

  s.keys(U"?");
  const auto help = s.frame();
  ASSERT_EQ(help.size(), 7u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(help[3 + i], "\r\x1b[K│\x1b[0m" + std::string(help_lines()[i]) +
                               std::string(100 - visible_cells(help_lines()[i]), ' ') + "│\x1b[0m");
  }
  s.keys(U"?");

  // Standard mode with four slots: an area of 4 × 2 + 4 lines.
  s.keys(U"m+");
  const auto bigger = s.frame();
  EXPECT_EQ(bigger.front(), "\x1b[12A\r\x1b[K");
  EXPECT_EQ(bigger.size(), 12u);
  EXPECT_EQ(bigger.back(), footer_line(" 09:05:03 - 1 alerts (standard) - q "));
  s.display.set_view(s.view);
  EXPECT_EQ(s.display.area_height(), 12u) << "the display follows the view it was given";
  const std::string redraw = build_redraw(s.display, at(9, 5, 3));
  EXPECT_TRUE(redraw.starts_with("\x1b[H\x1b[2J\x1b[1mKestrune\x1b[0m\r\n"));
  std::string reserved;
  for (int i = 0; i < 12; ++i) reserved += "\r\n";
  EXPECT_TRUE(redraw.ends_with(reserved + build_frame(s.display, at(9, 5, 3))))
      << "the area of 12 lines reserved below the header";
}

}  // namespace
}  // namespace kestrune
