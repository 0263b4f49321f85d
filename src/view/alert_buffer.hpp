// AlertBuffer: the display's rows, newest first, with what finds them without walking them.
//
// Every admitted row has a number (the first row admitted is 0); the buffer holds the newest
// `max_rows` of them in a deque, oldest first, so row `n` sits at `n - oldest()`. Next to it the
// buffer keeps the numbers of its rows in ascending order, per tier, once for all symbols and
// once per symbol (folded to ASCII upper case). Adding a row, dropping the oldest, finding the
// rows of a symbol and answering a view's filters (how many match, which are the newest below
// a number) cost O(1) or O(log n), however many rows are buffered.
//
// News is kept per symbol, not per row: the symbol's latest news (one `RowNews`, its texts
// kept once) with the number of the first row it did not mark, and its latest score likewise.
// A row shows the news that came after it (`news(i)`), or else its own news fields, which
// marking leaves as they are. So marking news costs the same however many rows the symbol has.
// Beside each row the buffer keeps the time it arrived, when the caller gave one. Feed texts
// are kept cut to `kMaxKeptCharacters` characters and lists of them to `kMaxKeptTexts` texts.
//
// A hole in the feed (`push_gap`) takes a number and a slot as a row does and is trimmed with
// the rows; it is no alert (`alert_count`), belongs to no tier or symbol, and only the
// unfiltered view shows it.
//
// A plain value, not thread-safe; pure.
//
//     AlertBuffer rows(1000);
//     rows.push(row, local_now());                       // row 0, arrived now
//     rows.mark_news("ACME", news, 0.8F);                // every ACME row buffered now
//     rows.news(0).headline;                             // newest first
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "model/alert_row.hpp"
#include "model/alert_types.hpp"
#include "model/date_time.hpp"

namespace kestrune {

/// Feed texts are kept up to this many characters, and lists of them up to this many texts:
/// more than a screen or the detail page shows, and a feed cannot make a buffered row or news
/// item large.
inline constexpr std::size_t kMaxKeptCharacters = 1024;
inline constexpr std::size_t kMaxKeptTexts = 64;

/// Cuts every feed text of `row` to `kMaxKeptCharacters` and each of its lists (keywords,
/// reasoning, reversal signals) to `kMaxKeptTexts` texts, as `AlertBuffer::push` does.
void keep_shown_texts(kestrune_core::AlertRow& row);

/// The news texts of a symbol's latest news.
struct RowNews {
  std::optional<std::string> headline;
  std::optional<std::string> latest_news_ts;
  std::vector<std::string> keywords;

  friend bool operator==(const RowNews&, const RowNews&) = default;
};

/// The news a buffered row shows: its own fields, or those of the latest news that marked it.
/// Borrows from the buffer until its next change.
struct ShownNews {
  bool has_breaking_news = false;
  const std::optional<std::string>& headline;
  const std::optional<std::string>& latest_news_ts;
  const std::vector<std::string>& keywords;
  std::optional<float> sentiment;
};

/// A time the source delivered nothing, from when it went to when it came back.
struct FeedGap {
  kestrune_core::LocalDateTime from;
  kestrune_core::LocalDateTime to;

  friend bool operator==(const FeedGap&, const FeedGap&) = default;
};

/// Ascending row numbers, taken from the front and added at the back, in amortised O(1).
class RowNumbers {
 public:
  void push_back(std::uint64_t n) { numbers_.push_back(n); }
  void pop_front();
  std::size_t size() const { return numbers_.size() - head_; }
  bool empty() const { return size() == 0; }
  std::uint64_t operator[](std::size_t i) const { return numbers_[head_ + i]; }
  std::uint64_t front() const { return numbers_[head_]; }
  std::uint64_t back() const { return numbers_.back(); }
  /// How many numbers are below `n`.
  std::size_t count_below(std::uint64_t n) const;

 private:
  std::vector<std::uint64_t> numbers_;
  std::size_t head_ = 0;  // numbers before it are gone
};

/// The rows a filter matches: the number lists of its tiers (empty lists left out).
struct RowMatches {
  std::array<const RowNumbers*, 4> lists{};
  std::size_t count = 0;  // lists used

  /// Rows matching in all.
  std::size_t size() const;
  /// Matching rows numbered below `n`.
  std::size_t count_below(std::uint64_t n) const;
  /// The numbers of the newest `k` matching rows below `n`, newest first.
  std::vector<std::uint64_t> newest_below(std::uint64_t n, std::size_t k) const;
  /// The numbers of the oldest `k` matching rows, newest first.
  std::vector<std::uint64_t> oldest(std::size_t k) const;
  /// The number of matching row `r` counted from the newest (0); nothing when fewer match.
  std::optional<std::uint64_t> nth_newest(std::size_t r) const;
};

class AlertBuffer {
 public:
  /// An empty buffer that keeps at most `max_rows` rows. Nothing is set aside up front.
  explicit AlertBuffer(std::uint64_t max_rows) : max_rows_(max_rows) {}

  /// Slots buffered: alerts and gaps.
  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  /// Alerts buffered: the slots but the gaps.
  std::size_t alert_count() const { return rows_.size() - gap_numbers_.size(); }
  /// The gap in slot `i` counted from the newest (0); nothing when an alert is there.
  const FeedGap* gap(std::size_t i) const;
  /// Row `i` counted from the newest (0).
  const kestrune_core::AlertRow& operator[](std::size_t i) const {
    return rows_[rows_.size() - 1 - i];
  }
  /// When row `i` (counted from the newest) arrived; nothing for a gap or when not given.
  const std::optional<kestrune_core::LocalDateTime>& arrived(std::size_t i) const {
    return arrived_[arrived_.size() - 1 - i];
  }
  /// The news row `i` (counted from the newest) shows.
  ShownNews news(std::size_t i) const;
  /// Newest first.
  auto begin() const { return rows_.rbegin(); }
  auto end() const { return rows_.rend(); }
  /// Rows admitted so far, dropped ones included: the number of the next row.
  std::uint64_t admitted() const { return admitted_; }
  /// Alerts admitted so far, dropped ones included: `admitted()` but the gaps.
  std::uint64_t alerts_admitted() const { return admitted_ - gaps_admitted_; }
  /// The number of the oldest buffered row (`admitted()` when empty).
  std::uint64_t oldest() const { return admitted_ - rows_.size(); }

  /// Buffers `row` as the newest, with the time it `arrived`, and drops the oldest beyond
  /// `max_rows`.
  void push(kestrune_core::AlertRow row,
            std::optional<kestrune_core::LocalDateTime> arrived = std::nullopt);
  /// Buffers a gap in the feed as the newest slot, as `push` does a row.
  void push_gap(FeedGap gap);

  /// Whether an alert like `row` is buffered: the same symbol, kind, time and price.
  bool holds_alert_like(const kestrune_core::AlertRow& row) const;

  /// Marks every buffered row of `symbol` (byte-for-byte equal) with `news`; the score is
  /// replaced only when given. True when a row matched. O(1): touches no row.
  bool mark_news(std::string_view symbol, RowNews news, std::optional<float> sentiment);

  /// The rows of tier `worst` or better, of `symbol` when it is not empty (`symbol` in upper
  /// case; rows match it in ASCII upper case); with every tier and symbol, the gaps too.
  RowMatches matches(kestrune_core::QualityTier worst, std::string_view symbol) const;

 private:
  using TierNumbers = std::array<RowNumbers, 3>;

  // The rows of one symbol as sent (byte for byte) and its latest news.
  struct SymbolNews {
    std::string symbol;
    std::size_t rows = 0;         // buffered rows of the symbol
    std::optional<RowNews> news;  // the latest news, for the rows numbered below `before`
    std::uint64_t before = 0;
    std::optional<float> sentiment;  // the latest score given, for rows below `scored_before`
    std::uint64_t scored_before = 0;
  };
  // The rows of the symbols that read the same in upper case.
  struct SymbolRows {
    TierNumbers numbers;
    std::vector<SymbolNews> spellings;  // almost always one
  };

  SymbolNews* spelling(std::string_view symbol);
  const SymbolNews* spelling(std::string_view symbol) const;
  void drop_oldest();

  std::uint64_t max_rows_;
  std::uint64_t admitted_ = 0;
  std::deque<kestrune_core::AlertRow> rows_;  // oldest first; an empty row in a gap's slot
  std::deque<std::optional<kestrune_core::LocalDateTime>> arrived_;  // of `rows_`, in order
  RowNumbers gap_numbers_;
  std::uint64_t gaps_admitted_ = 0;
  std::deque<FeedGap> gaps_;  // of `gap_numbers_`, in the same order
  TierNumbers by_tier_;
  std::unordered_map<std::string, SymbolRows> by_symbol_;  // key: symbol in upper case
};

}  // namespace kestrune
