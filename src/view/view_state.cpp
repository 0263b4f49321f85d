#include "view/view_state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "model/utf8.hpp"
#include "view/display.hpp"
#include "view/text_cells.hpp"

namespace kestrune {
namespace {

using kestrune_core::AlertRow;
using kestrune_core::QualityTier;

// Symbols are ASCII; case is folded in ASCII only.
char upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string upper(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](char c) { return upper(c); });
  return out;
}

bool same_symbol(std::string_view symbol, std::string_view wanted_upper) {
  return symbol.size() == wanted_upper.size() &&
         std::ranges::equal(symbol, wanted_upper, {}, [](char c) { return upper(c); });
}

// A character the prompt takes: printable, not a control character.
bool typeable(char32_t c) {
  return c >= 0x20 && c != 0x7f && !(c >= 0x80 && c < 0xa0);
}

// The longest symbol the prompt takes.
constexpr std::size_t kMaxPromptScalars = 16;

bool plain_character(const KeyEvent& key) {
  return key.key == Key::Character && (key.modifiers & (kCtrl | kAlt | kSuper)) == 0;
}

// The character of a plain key, letters folded to lower case; 0 for any other key.
char32_t plain_lower(const KeyEvent& key) {
  if (!plain_character(key)) return 0;
  const char32_t c = key.character;
  return c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c;
}

bool is_scroll_key(Key key) {
  switch (key) {
    case Key::Up:
    case Key::Down:
    case Key::PageUp:
    case Key::PageDown:
    case Key::Home:
    case Key::End:
      return true;
    default:
      return false;
  }
}

void pause(ViewState& view, std::uint64_t admitted) {
  if (view.paused) return;
  view.paused = true;
  view.paused_at = admitted;
  view.anchor = admitted;
}

// Moves a paused view so that matching row `first` (0: the newest) is the first one shown.
void stand_on(ViewState& view, const AlertDisplay& display, std::size_t first) {
  const auto number = display.rows().matches(view.tier, view.symbol).nth_newest(first);
  if (number) view.anchor = *number + 1;
}

ViewChange scroll(ViewState& view, Key key, const AlertDisplay& display) {
  if (key == Key::End) {
    if (!view.paused) return ViewChange::None;
    view.paused = false;
    return ViewChange::Redraw;
  }
  pause(view, display.admitted());
  const std::uint64_t slots = fitting_slots(view, display.terminal_size());
  const ViewWindow window = view_window(view, display.rows(), display.admitted(), slots);
  const std::size_t page = std::max<std::size_t>(static_cast<std::size_t>(slots), 1);
  // Older rows come into view until the oldest one is in the last slot; a view that already
  // stands lower stays where it is.
  const std::size_t last_page =
      std::max(window.first, window.matching > page ? window.matching - page : 0);
  std::size_t first = window.first;
  switch (key) {
    case Key::Up:
      first = first > 0 ? first - 1 : 0;
      break;
    case Key::PageUp:
      first = first > page ? first - page : 0;
      break;
    case Key::Down:
      first = std::min(first + 1, last_page);
      break;
    case Key::PageDown:
      first = std::min(first + page, last_page);
      break;
    default:  // Home: the oldest rows
      first = window.matching > page ? window.matching - page : 0;
      break;
  }
  stand_on(view, display, first);
  return ViewChange::Redraw;
}

ViewChange prompt_key(ViewState& view, const KeyEvent& key) {
  std::string& typed = *view.prompt;
  switch (key.key) {
    case Key::Escape:
      view.prompt.reset();
      return ViewChange::Redraw;
    case Key::Enter:
      view.symbol = upper(typed);
      view.prompt.reset();
      return ViewChange::Redraw;
    case Key::Backspace:
      if (typed.empty()) return ViewChange::None;
      typed = std::string(first_scalars(typed, scalar_count(typed) - 1));
      return ViewChange::Redraw;
    case Key::Character:
      if ((key.modifiers & kCtrl) != 0 && key.character == U'c') return ViewChange::Quit;
      if (!plain_character(key) || !typeable(key.character)) return ViewChange::None;
      if (scalar_count(typed) >= kMaxPromptScalars) return ViewChange::None;
      typed += kestrune_core::encode_utf8(key.character);
      return ViewChange::Redraw;
    default:
      return ViewChange::None;
  }
}

ViewChange resize_area(ViewState& view, int step, const AlertDisplay& display) {
  // What the terminal holds at most, and what is drawn now.
  ViewState widest = view;
  widest.lines = kMaxDisplayLines;
  const std::uint64_t most =
      std::max<std::uint64_t>(fitting_slots(widest, display.terminal_size()), 1);
  const std::uint64_t now = std::min(view.lines, most);
  std::uint64_t lines = now;
  if (step > 0 && now < most) lines = now + 1;
  if (step < 0 && now > 1) lines = now - 1;
  if (lines == now) return ViewChange::None;  // what is drawn stays as it is
  view.lines = lines;
  return ViewChange::RedrawAfresh;
}

ViewChange key_press(ViewState& view, const KeyEvent& key, const AlertDisplay& display) {
  if (view.prompt) return prompt_key(view, key);
  if (is_quit_key(key)) return ViewChange::Quit;
  if (view.help) {
    // The key that closes the help does nothing else.
    view.help = false;
    return ViewChange::Redraw;
  }
  if (is_scroll_key(key.key)) return scroll(view, key.key, display);
  switch (plain_lower(key)) {
    case U' ':
      if (view.paused) {
        view.paused = false;
      } else {
        pause(view, display.admitted());
      }
      return ViewChange::Redraw;
    case U'a':
    case U'b':
    case U'c': {
      const QualityTier tier = plain_lower(key) == U'a'   ? QualityTier::A
                               : plain_lower(key) == U'b' ? QualityTier::B
                                                          : QualityTier::C;
      if (view.tier == tier) return ViewChange::None;
      view.tier = tier;
      return ViewChange::Redraw;
    }
    case U'm':
      view.mode = view.mode == DisplayMode::Compact ? DisplayMode::Standard : DisplayMode::Compact;
      return ViewChange::RedrawAfresh;
    case U'+':
      return resize_area(view, 1, display);
    case U'-':
      return resize_area(view, -1, display);
    case U'/':
      view.prompt.emplace();
      return ViewChange::Redraw;
    case U'?':
      view.help = true;
      return ViewChange::Redraw;
    case U'i':
      view.feed_line = !view.feed_line;
      return ViewChange::RedrawAfresh;
    default:
      return ViewChange::None;
  }
}

}  // namespace

ViewState initial_view(const DisplaySettings& settings) {
  ViewState view;
  view.mode = settings.display_mode;
  view.lines = settings.display_lines;
  return view;
}

ViewChange apply_input(ViewState& view, const InputEvent& input, const AlertDisplay& display) {
  const auto* key = std::get_if<KeyEvent>(&input);
  if (key == nullptr || key->action == KeyAction::Release) return ViewChange::None;
  if (key->action == KeyAction::Repeat) {
    if (view.prompt || view.help || !is_scroll_key(key->key)) return ViewChange::None;
    return scroll(view, key->key, display);
  }
  return key_press(view, *key, display);
}

bool view_shows(const ViewState& view, const AlertRow& row) {
  if (kestrune_core::enum_index(row.tier) > kestrune_core::enum_index(view.tier)) return false;
  return view.symbol.empty() || same_symbol(row.symbol, view.symbol);
}

ViewWindow view_window(const ViewState& view, const AlertBuffer& rows, std::uint64_t admitted,
                       std::uint64_t slots) {
  ViewWindow window;
  const bool filtered = view.tier != QualityTier::C || !view.symbol.empty();
  if (!view.paused && !filtered) {
    // The live, unfiltered view reads only the rows it draws.
    window.matching = rows.size();
    for (std::size_t index = 0; index < rows.size() && window.shown.size() < slots; ++index) {
      window.shown.push_back(index);
    }
    return window;
  }
  // Row number n sits at index admitted - 1 - n; a live view stands above the newest row.
  const RowMatches matches = rows.matches(view.tier, view.symbol);
  const std::uint64_t anchor = view.paused ? view.anchor : admitted;
  const std::size_t below = matches.count_below(anchor);
  window.matching = matches.size();
  window.first = window.matching - below;
  const auto limit = static_cast<std::size_t>(std::min<std::uint64_t>(slots, window.matching));
  for (const std::uint64_t n : matches.newest_below(anchor, limit)) {
    window.shown.push_back(static_cast<std::size_t>(admitted - 1 - n));
  }
  // The anchor row has been dropped from the buffer: the oldest rows instead.
  const std::uint64_t dropped = admitted - rows.size();
  if (below == 0 && window.matching > 0 && dropped > 0 && anchor <= dropped) {
    window.first = window.matching > slots ? window.matching - static_cast<std::size_t>(slots) : 0;
    for (const std::uint64_t n : matches.oldest(window.matching - window.first)) {
      window.shown.push_back(static_cast<std::size_t>(admitted - 1 - n));
    }
  }
  return window;
}

std::vector<std::string> view_parts(const ViewState& view, const ViewWindow& window,
                                    std::uint64_t admitted, QualityTier admission) {
  std::vector<std::string> parts;
  if (view.replay) parts.emplace_back("replay");
  if (view.paused) {
    parts.push_back(fmt::format("paused +{}", admitted - view.paused_at));
    if (!window.shown.empty()) {
      parts.push_back(fmt::format("{}-{} of {}", window.first + 1,
                                  window.first + window.shown.size(), window.matching));
    }
  }
  if (kestrune_core::enum_index(view.tier) < kestrune_core::enum_index(admission)) {
    parts.emplace_back(view.tier == QualityTier::A ? "tier A" : "tier A-B");
  }
  if (!view.symbol.empty()) parts.push_back("symbol " + view.symbol);
  return parts;
}

const std::vector<std::string_view>& help_lines() {
  static const std::vector<std::string_view> lines = {
      " space pause/resume   ↑ ↓ PgUp PgDn scroll   Home oldest   End newest   ? this help",
      " a b c  tier A / A-B / all   m compact/standard   + - one alert more/less",
      " / symbol filter (Enter: filter, empty Enter: all, Esc: close)   q Esc Ctrl+C quit",
      " i feed line: source, state, alerts per minute, lag, counts   Ctrl+Z suspend",
  };
  return lines;
}

}  // namespace kestrune
