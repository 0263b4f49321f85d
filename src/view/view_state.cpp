/*
 * Turns key events into changes of the ViewState and works out which buffer rows that state shows.
 * apply_input sorts events by action and key_press passes them to the prompt, the detail page, the
 * help or the alert area; the ViewChange that comes back tells the caller whether to redraw, copy
 * or quit. Rows have two names: a buffer index, 0 for the newest, which shifts with every arrival,
 * and a number, which stays. The state keeps numbers and view_window returns indexes, so a paused
 * view holds still while alerts come in. Symbols in the watch and the filter are kept in upper
 * case.
 */
#include "view/view_state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "model/utf8.hpp"
#include "view/detail_page.hpp"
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
  // The lambda is needed because upper is overloaded, and an overloaded name cannot be passed as a
  // function object.
  std::ranges::transform(out, out.begin(), [](char c) { return upper(c); });
  return out;
}

bool same_symbol(std::string_view symbol, std::string_view wanted_upper) {
  // Folds symbol alone; wanted_upper has to be in upper case already, or no symbol with letters
  // can match it.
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
  // Shift is left out of the mask, because characters such as '?' or 'A' may be reported with it.
  return key.key == Key::Character && (key.modifiers & (kCtrl | kAlt | kSuper)) == 0;
}

// The character of a plain key, letters folded to lower case; 0 for any other key.
char32_t plain_lower(const KeyEvent& key) {
  // 0 matches no case in the switches on this value, so Ctrl, Alt and Super combinations fall
  // through to their defaults.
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

// The number of the row at buffer index `index`, and back.
std::uint64_t number_at(const AlertDisplay& display, std::size_t index) {
  // With 100 rows admitted, index 0 is number 99 and index 5 is number 94. After one more arrival,
  // number 94 sits at index 6. The index must be below admitted, as the subtraction is unsigned.
  return display.admitted() - 1 - index;
}

std::size_t index_of(const AlertDisplay& display, std::uint64_t number) {
  return static_cast<std::size_t>(display.admitted() - 1 - number);
}

ViewWindow window_of(const ViewState& view, const AlertDisplay& display) {
  // A window is a snapshot of the state at the time of the call; code that moves the anchor or the
  // selection has to ask for a new one.
  return view_window(view, display.rows(), display.admitted(),
                     fitting_slots(view, display.terminal_size()));
}

// The slot of the selected row in the window (0: the first); 0 when none is selected.
std::size_t selected_slot(const ViewWindow& window) {
  if (!window.selected) return 0;
  // The search succeeds, because view_window picks the selected index out of shown.
  return static_cast<std::size_t>(std::ranges::find(window.shown, *window.selected) -
                                  window.shown.begin());
}

// Pausing selects the newest row shown.
void pause(ViewState& view, std::uint64_t admitted) {
  // Returning early keeps the anchor and selection of a view that is already paused, so callers
  // may call this without checking.
  if (view.paused) return;
  view.paused = true;
  // Remembered for the "paused +N" count in view_parts; unlike the anchor, it does not move when
  // the view scrolls.
  view.paused_at = admitted;
  // The anchor is exclusive: the view shows rows with numbers below it, here every row admitted so
  // far.
  view.anchor = admitted;
  view.selected = admitted > 0 ? admitted - 1 : 0;
}

void resume(ViewState& view) {
  // anchor and paused_at keep their old values; they are read only while paused, and the next
  // pause sets both again.
  view.paused = false;
  view.selected.reset();
}

// Moves a paused view so that matching row `first` (0: the newest) is the first one shown.
void stand_on(ViewState& view, const AlertDisplay& display, std::size_t first) {
  const auto number = display.rows().matches(view.tier, view.symbol).nth_newest(first);
  // One above the row's number, because the anchor itself is not shown. When no matching row has
  // this rank, the view stays where it is.
  if (number) view.anchor = *number + 1;
}

// The selection moved one alert newer (`step` -1) or older (+1), past the gaps in the feed; the
// view follows only when the selection would leave it.
ViewChange move_selection(ViewState& view, const AlertDisplay& display, int step) {
  const std::uint64_t slots = fitting_slots(view, display.terminal_size());
  const ViewWindow window = window_of(view, display);
  if (!window.selected) return ViewChange::None;
  const RowMatches matches = display.rows().matches(view.tier, view.symbol);
  // The window shows matching rows in a run that starts at rank window.first, so the slot adds
  // directly to it.
  std::size_t rank = window.first + selected_slot(window);  // 0: the newest matching row
  std::optional<std::uint64_t> target;
  while (!target) {
    // The newest or oldest matching row ends the search. If only gaps lay on the way, nothing has
    // been changed yet and the selection stays.
    if (step < 0 ? rank == 0 : rank + 1 >= window.matching) return ViewChange::None;
    rank = step < 0 ? rank - 1 : rank + 1;
    const auto number = matches.nth_newest(rank);
    if (!number) return ViewChange::None;
    if (display.rows().gap(index_of(display, *number)) == nullptr) target = number;
  }
  view.selected = target;
  const auto page = static_cast<std::size_t>(std::max<std::uint64_t>(slots, 1));
  if (rank < window.first) stand_on(view, display, rank);
  // Scrolls just far enough to put the row in the last slot: with 5 slots and first 0, a step to
  // rank 5 makes rank 1 the first one shown.
  if (rank >= window.first + page) stand_on(view, display, rank + 1 - page);
  return ViewChange::Redraw;
}

// The selection keeps its slot when a key moves the view; on a gap, the alert nearest to it.
void keep_slot(ViewState& view, const AlertDisplay& display, std::size_t slot) {
  const ViewWindow window = window_of(view, display);
  if (window.shown.empty()) return;
  // A window with fewer rows than before has no such slot, so its last row is taken.
  view.selected = number_at(display, window.shown[std::min(slot, window.shown.size() - 1)]);
  // The row just selected may be a gap. Asking for the window again lets view_window find the
  // nearest alert, and its number is stored instead.
  if (const auto nearest = window_of(view, display).selected) {
    view.selected = number_at(display, *nearest);
  }
}

ViewChange scroll(ViewState& view, Key key, const AlertDisplay& display) {
  if (key == Key::End) {
    if (!view.paused) return ViewChange::None;
    resume(view);
    return ViewChange::Redraw;
  }
  if (!view.paused && (key == Key::Up || key == Key::Down)) {
    // From the live view the arrows pause, with the newest row selected.
    pause(view, display.admitted());
    return ViewChange::Redraw;
  }
  // Does nothing when already paused. From the live view, the page keys and Home pause first and
  // then move, unlike the arrows above.
  pause(view, display.admitted());
  if (key == Key::Up) return move_selection(view, display, -1);
  if (key == Key::Down) return move_selection(view, display, 1);
  const std::uint64_t slots = fitting_slots(view, display.terminal_size());
  const ViewWindow window = window_of(view, display);
  // At least one row, so a page key still moves the view when no slot fits.
  const std::size_t page = std::max<std::size_t>(static_cast<std::size_t>(slots), 1);
  // Older rows come into view until the oldest one is in the last slot; a view that already
  // stands lower stays where it is.
  const std::size_t last_page =
      std::max(window.first, window.matching > page ? window.matching - page : 0);
  std::size_t first = window.first;
  switch (key) {
    case Key::PageUp:
      first = first > page ? first - page : 0;
      break;
    case Key::PageDown:
      // With 23 matching rows and a page of 10, last_page is 13: from first 8 the view goes to 13,
      // not 18, and the last page stays full.
      first = std::min(first + page, last_page);
      break;
    default:  // Home: the oldest rows
      first = window.matching > page ? window.matching - page : 0;
      break;
  }
  // Taken from the window before the move, so that the selection ends up on the same screen line
  // after it.
  const std::size_t slot = selected_slot(window);
  stand_on(view, display, first);
  keep_slot(view, display, slot);
  return ViewChange::Redraw;
}

// The buffer index of the row the one-row keys act on: the selected row, or while live the
// newest alert shown. Nothing when no alert is shown.
std::optional<std::size_t> row_in_focus(const ViewState& view, const AlertDisplay& display) {
  if (view.paused) return window_of(view, display).selected;
  // Works on a copy: pausing it makes view_window choose a selection by the same rules as in a
  // paused view, while the real view stays live.
  ViewState paused = view;
  pause(paused, display.admitted());
  return window_of(paused, display).selected;
}

// The symbol of the page's row, or of the row in focus.
std::optional<std::string> symbol_in_focus(const ViewState& view, const AlertDisplay& display) {
  // The page has its own copy of the row, so its symbol is at hand even when the buffer has
  // dropped the row.
  if (view.detail) return view.detail->row->row.symbol;
  const auto index = row_in_focus(view, display);
  if (!index) return std::nullopt;
  return display.rows()[*index].symbol;
}

ViewChange open_detail(ViewState& view, const AlertDisplay& display) {
  const auto index = row_in_focus(view, display);
  if (!index) return ViewChange::None;
  // Copied, because the page stays open while new alerts push old rows out of the buffer.
  auto copy = std::make_shared<DetailRow>();
  copy->row = display.rows()[*index];
  const ShownNews news = display.rows().news(*index);
  // The news is read separately from the row and replaces the row's own news fields, so the page
  // shows what the buffer has for it at this moment.
  copy->row.has_breaking_news = news.has_breaking_news;
  copy->row.news_headline = news.headline;
  copy->row.latest_news_ts = news.latest_news_ts;
  copy->row.breaking_news_keywords = news.keywords;
  copy->row.news_sentiment = news.sentiment;
  copy->arrived = display.rows().arrived(*index);
  // Read before pause changes it. Closing the page uses it to go back to the live view.
  const bool from_live = !view.paused;
  pause(view, display.admitted());
  // Comes after pause, which selects the newest number whatever it is; the row in focus may be an
  // older one when the newest is a gap or filtered out.
  view.selected = number_at(display, *index);
  view.detail = DetailView{std::move(copy), 0, from_live};
  return ViewChange::RedrawAfresh;
}

ViewChange detail_key(ViewState& view, const KeyEvent& key, const AlertDisplay& display) {
  DetailView& page = *view.detail;
  // Laid out again on each key, because the number of lines depends on the terminal's width, and
  // that can change while the page is open.
  const auto lines = detail_lines(page.row->row, page.row->arrived,
                                  detail_columns(display.terminal_size()), false);
  const std::size_t last_top = detail_max_top(lines.size(), display.terminal_size());
  const auto& terminal = display.terminal_size();
  // A page step is one row less than the terminal's height, or the whole text when the size is
  // unknown.
  const std::size_t height = terminal && terminal->rows > 1 ? terminal->rows - 1 : lines.size();
  // The stored top may lie beyond the end after a resize, so movement starts from the clamped
  // value.
  std::size_t top = std::min(page.top, last_top);
  switch (key.key) {
    case Key::Enter:
    case Key::Escape:
      if (key.action != KeyAction::Press) return ViewChange::None;
      // page refers into view.detail, so from_live must be read before the reset destroys it.
      if (page.from_live) resume(view);
      view.detail.reset();
      return ViewChange::RedrawAfresh;
    case Key::Up:
      top = top > 0 ? top - 1 : 0;
      break;
    case Key::Down:
      top = std::min(top + 1, last_top);
      break;
    case Key::PageUp:
      top = top > height ? top - height : 0;
      break;
    case Key::PageDown:
      top = std::min(top + height, last_top);
      break;
    case Key::Home:
      top = 0;
      break;
    case Key::End:
      top = last_top;
      break;
    default:
      return ViewChange::None;
  }
  // Compared with the stored top, not the clamped one: a key that does no more than bring an
  // outdated top back into range still redraws.
  if (top == page.top) return ViewChange::None;
  page.top = top;
  return ViewChange::Redraw;
}

ViewChange copy_symbol(ViewState& view, const AlertDisplay& display) {
  auto symbol = symbol_in_focus(view, display);
  if (!symbol) return ViewChange::None;
  // Nothing is written to the clipboard here; the symbol is left in the state, and Copy tells the
  // caller to send it.
  view.copied = std::move(*symbol);
  return ViewChange::Copy;
}

ViewChange toggle_watch(ViewState& view, const AlertDisplay& display) {
  const auto symbol = symbol_in_focus(view, display);
  if (!symbol) return ViewChange::None;
  const std::string wanted = upper(*symbol);
  // Plain equality is enough, since initial_view and this function both store symbols in upper
  // case.
  if (const auto it = std::ranges::find(view.watch, wanted); it != view.watch.end()) {
    view.watch.erase(it);
  } else {
    view.watch.push_back(wanted);
  }
  // Set on removal too, and not taken back when a second press restores the list.
  view.watch_changed = true;
  return ViewChange::Redraw;
}

// The keys that act alike on the detail page and on the area: one row's symbol, and the bell.
std::optional<ViewChange> row_key(ViewState& view, const KeyEvent& key,
                                  const AlertDisplay& display) {
  switch (plain_lower(key)) {
    case U'y':
      return copy_symbol(view, display);
    case U'w':
      return toggle_watch(view, display);
    case U's':
      view.muted = !view.muted;
      return ViewChange::Redraw;
    default:
      // Nothing means the key is not one of these and the caller should try its own; None would
      // mean it was handled without effect.
      return std::nullopt;
  }
}

ViewChange prompt_key(ViewState& view, const KeyEvent& key) {
  std::string& typed = *view.prompt;
  switch (key.key) {
    case Key::Escape:
      view.prompt.reset();
      return ViewChange::Redraw;
    case Key::Enter:
      // An empty text clears the filter. typed refers into view.prompt, so it is read before the
      // reset.
      view.symbol = upper(typed);
      view.prompt.reset();
      return ViewChange::Redraw;
    case Key::Backspace:
      // Also keeps the count below from wrapping around at 0 - 1.
      if (typed.empty()) return ViewChange::None;
      typed = std::string(first_scalars(typed, scalar_count(typed) - 1));
      return ViewChange::Redraw;
    case Key::Character:
      // Tested before plain_character, which would reject it for its Ctrl. It is the one key that
      // quits from the prompt: "q" is text and Escape closes.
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
  // Steps start from what is drawn, not from the stored number. With view.lines at 20 and room for
  // 12, "-" gives 11 at once, where counting down from 20 would change nothing visible for several
  // presses.
  const std::uint64_t now = std::min(view.lines, most);
  std::uint64_t lines = now;
  if (step > 0 && now < most) lines = now + 1;
  if (step < 0 && now > 1) lines = now - 1;
  // Leaves view.lines alone, so a number larger than the terminal holds is kept for when the
  // terminal grows.
  if (lines == now) return ViewChange::None;  // what is drawn stays as it is
  view.lines = lines;
  return ViewChange::RedrawAfresh;
}

ViewChange key_press(ViewState& view, const KeyEvent& key, const AlertDisplay& display) {
  // The order of these tests decides who gets a key. The prompt comes first, so that letters such
  // as "q" and "w" are typed instead of acting.
  if (view.prompt) return prompt_key(view, key);
  if (view.detail) {
    // Escape closes the page; the other quit keys quit.
    if (key.key != Key::Escape && is_quit_key(key)) return ViewChange::Quit;
    if (auto change = row_key(view, key, display)) return *change;
    return detail_key(view, key, display);
  }
  // Comes before the help test, so the quit keys quit with the help open as well.
  if (is_quit_key(key)) return ViewChange::Quit;
  if (view.help) {
    // The key that closes the help does nothing else.
    view.help = false;
    return ViewChange::Redraw;
  }
  if (is_scroll_key(key.key)) return scroll(view, key.key, display);
  if (key.key == Key::Enter) return open_detail(view, display);
  if (auto change = row_key(view, key, display)) return *change;
  switch (plain_lower(key)) {
    case U' ':
      if (view.paused) {
        resume(view);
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
      // No redraw when the tier is already the one shown. A new tier leaves anchor and selection
      // alone, and view_window then finds the nearest alert that still matches.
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
      // An engaged but empty string: the prompt counts as open as soon as the optional holds a
      // value.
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
  for (const std::string& symbol : settings.watch) {
    // Repeats in the settings are dropped whatever their case, so "tsla" and "TSLA" give one
    // entry. Upper case is what is_watched and toggle_watch rely on.
    if (!is_watched(view.watch, symbol)) view.watch.push_back(upper(symbol));
  }
  return view;
}

ViewChange apply_input(ViewState& view, const InputEvent& input, const AlertDisplay& display) {
  const auto* key = std::get_if<KeyEvent>(&input);
  if (key == nullptr || key->action == KeyAction::Release) return ViewChange::None;
  if (key->action == KeyAction::Repeat) {
    // Held keys repeat for scrolling alone; a held space or "w" would otherwise switch back and
    // forth. key_press is bypassed, so the prompt and the help are ruled out here.
    if (view.prompt || view.help || !is_scroll_key(key->key)) return ViewChange::None;
    return view.detail ? detail_key(view, *key, display) : scroll(view, key->key, display);
  }
  return key_press(view, *key, display);
}

bool is_watched(const std::vector<std::string>& watch, std::string_view symbol) {
  return std::ranges::any_of(
      watch, [symbol](const std::string& watched) { return same_symbol(symbol, watched); });
}

bool view_shows(const ViewState& view, const AlertRow& row) {
  // Tiers are ordered from A to C, and a view shows its own tier and those before it: B shows A
  // and B, C shows all.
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
  // A live view with a filter takes the same path as a paused one; its anchor above the newest row
  // leaves no match out.
  const std::uint64_t anchor = view.paused ? view.anchor : admitted;
  const std::size_t below = matches.count_below(anchor);
  window.matching = matches.size();
  // The matches at or above the anchor are the newer ones scrolled past, and their count is the
  // rank of the first row shown: 40 matching with 30 below the anchor give 10.
  window.first = window.matching - below;
  const auto limit = static_cast<std::size_t>(std::min<std::uint64_t>(slots, window.matching));
  for (const std::uint64_t n : matches.newest_below(anchor, limit)) {
    window.shown.push_back(static_cast<std::size_t>(admitted - 1 - n));
  }
  // The anchor row has been dropped from the buffer: the oldest rows instead.
  const std::uint64_t dropped = admitted - rows.size();
  // With 1000 admitted and 400 in the buffer, numbers below 600 are gone, and a view anchored at
  // 500 has nothing below it. The test dropped > 0 leaves out a view paused before the first
  // alert, with anchor 0, which stays empty as rows arrive.
  if (below == 0 && window.matching > 0 && dropped > 0 && anchor <= dropped) {
    window.first = window.matching > slots ? window.matching - static_cast<std::size_t>(slots) : 0;
    for (const std::uint64_t n : matches.oldest(window.matching - window.first)) {
      window.shown.push_back(static_cast<std::size_t>(admitted - 1 - n));
    }
  }
  if (view.paused && view.selected) {
    // The selected row, or the alert shown nearest to it.
    std::uint64_t best_distance = 0;
    for (const std::size_t index : window.shown) {
      // Gaps are shown but cannot be selected. If nothing else is shown, the window has no
      // selection.
      if (rows.gap(index) != nullptr) continue;
      const std::uint64_t n = admitted - 1 - index;
      // Numbers are unsigned, so the smaller is taken from the larger.
      const std::uint64_t distance = n > *view.selected ? n - *view.selected : *view.selected - n;
      // The first alert is taken whatever its distance, and later ones have to be strictly nearer.
      // With number 50 selected but not shown, 52 and 49 in the window lead to 49.
      if (!window.selected || distance < best_distance) {
        window.selected = index;
        best_distance = distance;
      }
    }
  }
  return window;
}

std::vector<std::string> view_parts(const ViewState& view, const ViewWindow& window,
                                    std::uint64_t admitted, QualityTier admission) {
  std::vector<std::string> parts;
  if (view.replay) parts.emplace_back("replay");
  if (view.paused) {
    // Counts the rows admitted since the pause: paused at 120 and now at 135 gives "paused +15".
    parts.push_back(fmt::format("paused +{}", admitted - view.paused_at));
    if (!window.shown.empty()) {
      // Ranks start at 0 and the text at 1: first 10 with 5 rows shown out of 40 reads "11-15 of
      // 40".
      parts.push_back(fmt::format("{}-{} of {}", window.first + 1,
                                  window.first + window.shown.size(), window.matching));
    }
  }
  // Told only when the view is narrower than what is admitted at all; with admission at tier B, a
  // view of A-B hides nothing and is not mentioned.
  if (kestrune_core::enum_index(view.tier) < kestrune_core::enum_index(admission)) {
    parts.emplace_back(view.tier == QualityTier::A ? "tier A" : "tier A-B");
  }
  if (!view.symbol.empty()) parts.push_back("symbol " + view.symbol);
  // The watch is told outside the live unfiltered view, which stays as it always is.
  if (!view.watch.empty() && (!parts.empty() || view.watch_changed || view.muted ||
                              !view.copied.empty() || view.feed_line)) {
    parts.push_back(fmt::format("watch {}", view.watch.size()));
  }
  if (view.muted) parts.emplace_back("muted");
  if (!view.copied.empty()) {
    // The raw symbol is made drawable before it is cut to 16 cells. first_cells returns a view
    // into the temporary from feed_text, so the copy into a string has to happen within this
    // statement.
    parts.push_back("copied " + std::string(first_cells(feed_text(view.copied), 16)));
  }
  return parts;
}

const std::vector<std::string_view>& help_lines() {
  // Built on the first call and kept, so the returned reference stays valid. The arrows take
  // several bytes each, so a line's width has to be measured in cells, not by its size.
  static const std::vector<std::string_view> lines = {
      " space pause/resume   ↑ ↓ select   PgUp PgDn scroll   Home oldest   End newest   ? help",
      " Enter details of the selected alert (Enter, Esc: back)   y copy symbol   w watch symbol",
      " a b c  tier A / A-B / all   m compact/standard   + - one alert more/less   s mute",
      " / symbol filter (Enter: filter, empty Enter: all, Esc: close)   q Esc Ctrl+C quit",
      " i feed line: source, state, alerts per minute, lag, counts   Ctrl+Z suspend",
  };
  return lines;
}

}  // namespace kestrune
