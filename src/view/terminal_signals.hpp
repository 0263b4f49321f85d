// Terminal signals: the escape sequences the display writes beside its frames to reach the
// terminal itself: a copy to the clipboard (OSC 52), a desktop notification (OSC 9, 777 or 99),
// the window title (OSC 2, saved and restored with XTWINOPS), and tmux's passthrough around any
// of them. Also the texts they carry, and the pacer that keeps notifications to one every
// `kNotifyEvery`.
//
// Everything here is pure and does no I/O: what the environment says (TERM, TERM_PROGRAM,
// whether VTE_VERSION, KITTY_WINDOW_ID or TMUX is set) and the time are passed in by the
// caller. Texts from the feed lose their control characters before they go into a sequence, so
// a feed cannot end one early and write its own. A `NotificationPacer` belongs to the one thread
// that offers it alerts.
//
//     const NotifyStyle style = notify_style(NotifySetting::On, identity);
//     if (auto body = pacer.offer(row, now))
//       out += notification_sequence(style, "Kestrune", *body, identity.tmux);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/alert_row.hpp"

namespace kestrune {

/// `text` with every control character (C0, DEL, C1) removed and each malformed UTF-8 byte
/// replaced by U+FFFD, so it can stand inside an escape sequence.
///
///     without_controls("a\x1b]b\x07") == "a]b"
std::string without_controls(std::string_view text);

/// `sequence` wrapped for tmux to hand to the terminal outside it: ESC P tmux; with every ESC
/// of `sequence` doubled, then ESC \. tmux passes it on only with `allow-passthrough` on.
std::string tmux_passthrough(std::string_view sequence);

/// The standard base64 (RFC 4648, section 4) of `bytes`, padded with '='.
///
///     base64("foob") == "Zm9vYg=="
std::string base64(std::string_view bytes);

/// Copies `text` to the clipboard: ESC ] 52 ; c ; {base64 of text} BEL, passed through tmux
/// when `tmux`.
std::string clipboard_sequence(std::string_view text, bool tmux);

/// `display.notify`: no notifications, the sequence chosen from the terminal, or one forced.
enum class NotifySetting { Off, On, Osc9, Osc777, Osc99 };

/// The setting named exactly "off", "on", "osc9", "osc777" or "osc99"; nothing for any other
/// text.
std::optional<NotifySetting> parse_notify_setting(std::string_view text);

/// The escape sequence a notification is written with, if any.
enum class NotifyStyle { None, Osc9, Osc777, Osc99 };

/// What the environment says about the terminal.
struct TerminalIdentity {
  std::string term{};          // TERM
  std::string term_program{};  // TERM_PROGRAM
  bool vte = false;            // VTE_VERSION set
  bool kitty = false;          // KITTY_WINDOW_ID set
  bool tmux = false;           // TMUX set
};

/// The style `setting` means on `terminal`: none for Off, the forced one for Osc9, Osc777 and
/// Osc99. For On: OSC 99 on kitty (TERM "xterm-kitty" or KITTY_WINDOW_ID); OSC 777 on foot
/// (TERM starting "foot"), WezTerm (TERM_PROGRAM "WezTerm" or TERM "wezterm"), urxvt (TERM
/// starting "rxvt-unicode") and VTE terminals; OSC 9 on every other (iTerm2, Ghostty, ...).
NotifyStyle notify_style(NotifySetting setting, const TerminalIdentity& terminal);

/// One desktop notification of `title` and `body`, both without their control characters:
///   OSC 9:   ESC ] 9 ; {title}: {body} BEL
///   OSC 777: ESC ] 777 ; notify ; {title} ; {body} BEL   (';' removed from the title)
///   OSC 99:  ESC ] 99 ; ; {title}: {body} ESC \ (ST)
/// passed through tmux when `tmux`; empty for None.
std::string notification_sequence(NotifyStyle style, std::string_view title, std::string_view body,
                                  bool tmux);

/// The longest symbol a notification or the window title shows, in scalar values; the feed's
/// symbol is cut there.
inline constexpr std::size_t kShownSymbolLength = 16;

/// The text of one alert's notification: symbol, kind, price and tier.
///
///     notification_body(row) == "TSLA hod break $412.30 A"
std::string notification_body(const kestrune_core::AlertRow& row);

/// At most one notification every this long.
inline constexpr std::chrono::seconds kNotifyEvery{5};

/// The distinct symbols a summary of held alerts names; more are shown as "...".
inline constexpr std::size_t kSummarySymbols = 5;

/// Paces notifications: at most one every `kNotifyEvery`. An alert that comes sooner is held,
/// and the next notification sums up every alert held (one held alert: its own body; more:
/// "3 alerts: TSLA, NVDA, AMD"). The caller sends what `offer` or `due` returns and calls
/// `due` again at `due_at()`. Holds a count and at most `kSummarySymbols` symbols, whatever
/// the number of alerts.
class NotificationPacer {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  /// The notification to send now for `row` (summing up the held alerts with it) when none
  /// was sent in the last `kNotifyEvery`; otherwise holds `row` and returns nothing.
  std::optional<std::string> offer(const kestrune_core::AlertRow& row, time_point now);

  /// The summary of the held alerts when some are held and `kNotifyEvery` has passed since the
  /// last notification; otherwise nothing.
  std::optional<std::string> due(time_point now);

  /// When the held alerts may be sent; nothing when none are held.
  std::optional<time_point> due_at() const;

 private:
  bool may_send(time_point now) const;
  void hold(const kestrune_core::AlertRow& row);
  std::string take_summary(time_point now);

  std::optional<time_point> last_sent_;
  std::uint64_t held_ = 0;
  std::string first_body_;            // the body of the first held alert
  std::vector<std::string> symbols_;  // distinct held symbols, first seen first
  bool more_symbols_ = false;         // a distinct symbol beyond `kSummarySymbols` was held
};

/// Saves and restores the window title (XTWINOPS 22 and 23, icon and window title both).
inline constexpr std::string_view kSaveTitle = "\x1b[22;0t";
inline constexpr std::string_view kRestoreTitle = "\x1b[23;0t";

/// Sets the window title: ESC ] 2 ; {title without control characters} BEL.
std::string title_sequence(std::string_view title);

/// The window title: "Kestrune - 12 alerts", and " - TSLA 14:31:02" (symbol and local time of
/// day) when there is a newest tier A alert.
std::string window_title(std::uint64_t alerts, const kestrune_core::AlertRow* newest_tier_a);

}  // namespace kestrune
