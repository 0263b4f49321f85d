/*
 * Builds the escape sequences and short texts that go to the terminal beside the drawn frames, and
 * decides when a notification may go out. Alert rows enter a NotificationPacer, which turns them
 * into body texts; the caller hands such a text to notification_sequence together with the style
 * that notify_style picked. Titles and bodies are stripped of control characters before they are
 * placed in a sequence, while clipboard text is base64 encoded instead. Wrapping for tmux comes
 * last, on the finished sequence. The pacer is the one part with state: what it holds and when it
 * last sent.
 */
#include "view/terminal_signals.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "model/alert_conversion.hpp"
#include "model/utf8.hpp"
#include "view/feed_status.hpp"
#include "view/text_cells.hpp"

namespace kestrune {
namespace {

using kestrune_core::AlertRow;

constexpr std::string_view ESC = "\x1b";
constexpr std::string_view BEL = "\x07";
constexpr std::string_view ST = "\x1b\\";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Takes a decoded scalar, not a byte: 0x80 to 0x9F are C1 controls as scalars, but the same values
// occur as continuation bytes inside ordinary UTF-8 characters.
bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

std::string ascii_lower(std::string_view text) {
  std::string out{text};
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The symbol as notifications and the title show it.
std::string shown_symbol(std::string_view symbol) {
  // Cleans before cutting, so removed control characters use up none of the 16 scalar values. The
  // cut is a view into the temporary from without_controls, which lives until this statement ends,
  // after the string has been copied.
  return std::string{first_scalars(without_controls(symbol), kShownSymbolLength)};
}

std::string passed_through(std::string sequence, bool tmux) {
  // The sequence must be complete before it is wrapped, because the ESC of a closing ST has to be
  // doubled as well.
  return tmux ? tmux_passthrough(sequence) : sequence;
}

}  // namespace

std::string without_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto first = static_cast<unsigned char>(text.front());
    if (first < 0x80) {
      if (!is_control(first)) out.push_back(text.front());
      text.remove_prefix(1);
      continue;
    }
    const kestrune_core::Utf8Step step = kestrune_core::decode_utf8(text);
    if (step.status != kestrune_core::Utf8Status::Ok) {
      // One byte is replaced and skipped at a time, so a valid character right after a stray byte
      // is still found: 0xFF followed by "a" becomes U+FFFD and "a".
      out.append(kReplacement);
      text.remove_prefix(1);
      continue;
    }
    // A C1 control arrives here as two bytes: 0xC2 0x9B decodes to U+009B, and both bytes are
    // dropped.
    if (!is_control(step.scalar)) out.append(text.substr(0, step.length));
    text.remove_prefix(step.length);
  }
  return out;
}

std::string tmux_passthrough(std::string_view sequence) {
  std::string out = "\x1bPtmux;";
  for (char c : sequence) {
    // An ESC is pushed here and once more below, every other byte once. The ST after the loop
    // stays single, because it ends the wrapper itself.
    if (c == '\x1b') out.push_back(c);
    out.push_back(c);
  }
  out.append(ST);
  return out;
}

std::string base64(std::string_view bytes) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of three bytes, four characters each: 4 bytes give (4 + 2) / 3 * 4 =
  // 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Each byte goes through unsigned char first; a negative char widened directly would set the
    // high bits and spoil the other two bytes of the group.
    const auto n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                   static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                   static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 2]));
    out.push_back(kAlphabet[n >> 18 & 0x3F]);
    out.push_back(kAlphabet[n >> 12 & 0x3F]);
    out.push_back(kAlphabet[n >> 6 & 0x3F]);
    out.push_back(kAlphabet[n & 0x3F]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One or two bytes are left. For the "b" (0x62) that ends "foob", n is 0x620000: the top six
    // bits give 24, "Y", the next six give 32, "g", and two '=' fill the group.
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out.push_back(kAlphabet[n >> 18 & 0x3F]);
    out.push_back(kAlphabet[n >> 12 & 0x3F]);
    out.push_back(rest == 2 ? kAlphabet[n >> 6 & 0x3F] : '=');
    out.push_back('=');
  }
  return out;
}

std::string clipboard_sequence(std::string_view text, bool tmux) {
  return passed_through(fmt::format("{}]52;c;{}{}", ESC, base64(text), BEL), tmux);
}

std::optional<NotifySetting> parse_notify_setting(std::string_view text) {
  if (text == "off") return NotifySetting::Off;
  if (text == "on") return NotifySetting::On;
  if (text == "osc9") return NotifySetting::Osc9;
  if (text == "osc777") return NotifySetting::Osc777;
  if (text == "osc99") return NotifySetting::Osc99;
  return std::nullopt;
}

NotifyStyle notify_style(NotifySetting setting, const TerminalIdentity& terminal) {
  switch (setting) {
    case NotifySetting::Off:
      return NotifyStyle::None;
    case NotifySetting::Osc9:
      return NotifyStyle::Osc9;
    case NotifySetting::Osc777:
      return NotifyStyle::Osc777;
    case NotifySetting::Osc99:
      return NotifyStyle::Osc99;
    // The other settings have returned by now without a look at the terminal; On goes on to the
    // detection below.
    case NotifySetting::On:
      break;
  }
  const std::string_view term = terminal.term;
  // Tested before the other terminals, so a set KITTY_WINDOW_ID wins over whatever TERM_PROGRAM or
  // VTE say.
  if (terminal.kitty || term == "xterm-kitty") return NotifyStyle::Osc99;
  const bool foot = term.starts_with("foot");
  const bool wezterm = terminal.term_program == "WezTerm" || term == "wezterm";
  const bool urxvt = term.starts_with("rxvt-unicode");
  if (foot || wezterm || urxvt || terminal.vte) return NotifyStyle::Osc777;
  return NotifyStyle::Osc9;
}

std::string notification_sequence(NotifyStyle style, std::string_view title, std::string_view body,
                                  bool tmux) {
  const std::string clean_title = without_controls(title);
  const std::string clean_body = without_controls(body);
  switch (style) {
    case NotifyStyle::None:
      return {};
    case NotifyStyle::Osc9:
      return passed_through(fmt::format("{}]9;{}: {}{}", ESC, clean_title, clean_body, BEL), tmux);
    case NotifyStyle::Osc777: {
      // The title is a field of its own: a ';' in it would start the next one.
      std::string field = clean_title;
      std::erase(field, ';');
      // The body is the last field, so its semicolons are left in.
      return passed_through(fmt::format("{}]777;notify;{};{}{}", ESC, field, clean_body, BEL),
                            tmux);
    }
    case NotifyStyle::Osc99:
      return passed_through(fmt::format("{}]99;;{}: {}{}", ESC, clean_title, clean_body, ST), tmux);
  }
  return {};
}

std::string notification_body(const AlertRow& row) {
  return fmt::format("{} {} ${:.2f} {}", shown_symbol(row.symbol),
                     ascii_lower(kestrune_core::alert_type_display(row.alert_type)), row.price,
                     kestrune_core::wire_string(row.tier));
}

std::optional<std::string> NotificationPacer::offer(const AlertRow& row, time_point now) {
  // The row is held before the time check, so a summary sent now includes it and a row that comes
  // too soon is kept for due.
  hold(row);
  if (!may_send(now)) return std::nullopt;
  return take_summary(now);
}

std::optional<std::string> NotificationPacer::due(time_point now) {
  if (held_ == 0 || !may_send(now)) return std::nullopt;
  return take_summary(now);
}

std::optional<NotificationPacer::time_point> NotificationPacer::due_at() const {
  // Held alerts imply an earlier send, since offer sends the first alert at once. After a send at
  // 0 s, alerts held at 2 s and 3 s are due at 5 s.
  if (held_ == 0 || !last_sent_) return std::nullopt;
  return *last_sent_ + kNotifyEvery;
}

bool NotificationPacer::may_send(time_point now) const {
  return !last_sent_ || now - *last_sent_ >= kNotifyEvery;
}

void NotificationPacer::hold(const AlertRow& row) {
  // Formatted for the first held alert alone, because take_summary uses a body only when exactly
  // one alert is held.
  if (held_ == 0) first_body_ = notification_body(row);
  ++held_;
  std::string symbol = shown_symbol(row.symbol);
  // A repeated symbol still counts in held_, but is named once: two TSLA alerts give "2 alerts:
  // TSLA".
  if (std::find(symbols_.begin(), symbols_.end(), symbol) != symbols_.end()) return;
  if (symbols_.size() < kSummarySymbols) {
    symbols_.push_back(std::move(symbol));
  } else {
    more_symbols_ = true;
  }
}

std::string NotificationPacer::take_summary(time_point now) {
  std::string summary;
  if (held_ == 1) {
    summary = std::move(first_body_);
  } else {
    summary = fmt::format("{} alerts:", held_);
    for (std::size_t i = 0; i < symbols_.size(); ++i) {
      summary += i == 0 ? " " : ", ";
      summary += symbols_[i];
    }
    if (more_symbols_) summary += ", ...";
  }
  // Everything held is cleared and the interval restarts from this send, so no alert is reported
  // twice.
  held_ = 0;
  first_body_.clear();
  symbols_.clear();
  more_symbols_ = false;
  last_sent_ = now;
  return summary;
}

std::string title_sequence(std::string_view title) {
  return fmt::format("{}]2;{}{}", ESC, without_controls(title), BEL);
}

std::string window_title(std::uint64_t alerts, const AlertRow* newest_tier_a) {
  std::string title = fmt::format("Kestrune - {} alerts", alerts);
  // A null pointer means there is no tier A alert yet, and the title ends after the count.
  if (newest_tier_a) {
    title += fmt::format(" - {} {}", shown_symbol(newest_tier_a->symbol),
                         format_time_of_day(newest_tier_a->timestamp.civil()));
  }
  return title;
}

}  // namespace kestrune
