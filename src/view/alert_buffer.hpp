// AlertBuffer: the display's rows, newest first, with what finds them without walking them.
//
// Every admitted row has a number (the first row admitted is 0); the buffer holds the newest
// `max_rows` of them in a deque, oldest first, so row `n` sits at `n - oldest()`. Next to it the
// buffer keeps the numbers of its rows in ascending order, per tier, once for all symbols and
// once per symbol (folded to ASCII upper case). Adding a row, dropping the oldest, finding the
// rows of a symbol and answering a view's filters (how many match, which are the newest below
// a number) cost O(1) or O(log n), however many rows are buffered.
//
// News for a symbol is one `RowNews` record shared by all the rows it marked: its texts are
// kept once, not once per row. A row that came with news of its own keeps its own texts until
// news marks it.
//
// A plain value, not thread-safe; pure.
//
//     AlertBuffer rows(1000);
//     rows.push(row);                                    // row 0
//     rows.mark_news("ACME", news, 0.8F);                // every ACME row shares `news`
//     rows[0].headline();                                // newest first
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "model/alert_row.hpp"
#include "model/alert_types.hpp"

namespace kestrune {

/// The news texts of a row: its own, or a symbol's latest news shared by its rows.
struct RowNews {
  std::optional<std::string> headline;
  std::optional<std::string> latest_news_ts;
  std::vector<std::string> keywords;

  friend bool operator==(const RowNews&, const RowNews&) = default;
};

/// A buffered alert row. Once news marked it, its news texts are the shared `news` and its own
/// news fields are emptied; read them through the accessors.
struct BufferedRow : kestrune_core::AlertRow {
  std::shared_ptr<const RowNews> news;

  const std::optional<std::string>& headline() const;
  const std::optional<std::string>& news_ts() const;
  const std::vector<std::string>& keywords() const;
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
  std::array<const RowNumbers*, 3> lists{};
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

  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  /// Row `i` counted from the newest (0).
  const BufferedRow& operator[](std::size_t i) const { return rows_[rows_.size() - 1 - i]; }
  /// Newest first.
  auto begin() const { return rows_.rbegin(); }
  auto end() const { return rows_.rend(); }
  /// Rows admitted so far, dropped ones included: the number of the next row.
  std::uint64_t admitted() const { return admitted_; }
  /// The number of the oldest buffered row (`admitted()` when empty).
  std::uint64_t oldest() const { return admitted_ - rows_.size(); }

  /// Buffers `row` as the newest and drops the oldest beyond `max_rows`.
  void push(kestrune_core::AlertRow row);

  /// Marks every buffered row of `symbol` (byte-for-byte equal) with `news`; the score is
  /// replaced only when given. True when a row matched. Touches only the rows of the symbol.
  bool mark_news(std::string_view symbol, const std::shared_ptr<const RowNews>& news,
                 std::optional<float> sentiment);

  /// The rows of tier `worst` or better, of `symbol` when it is not empty (`symbol` in upper
  /// case; rows match it in ASCII upper case).
  RowMatches matches(kestrune_core::QualityTier worst, std::string_view symbol) const;

 private:
  using TierNumbers = std::array<RowNumbers, 3>;

  BufferedRow& at_number(std::uint64_t n) { return rows_[n - oldest()]; }
  void drop_oldest();

  std::uint64_t max_rows_;
  std::uint64_t admitted_ = 0;
  std::deque<BufferedRow> rows_;  // oldest first
  TierNumbers by_tier_;
  std::unordered_map<std::string, TierNumbers> by_symbol_;  // key: symbol in upper case
};

}  // namespace kestrune
