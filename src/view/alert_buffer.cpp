/*
 * Stores alerts and feed gaps under rising numbers and keeps number lists by tier and by symbol
 * that point back into the row deque. Adding a slot enters its number in the lists and then trims
 * from the old end, where the number leaving is at the front of each list that holds it. A filter
 * query gathers pointers to the lists it needs, and the match methods merge or binary-search those
 * lists without reading rows. News is joined to a row at reading time, by comparing the row's
 * number with the bound stored when its symbol was marked.
 */
#include "view/alert_buffer.hpp"

#include <algorithm>
#include <utility>

namespace kestrune {
namespace {

// Symbols are ASCII; case is folded in ASCII only.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The slot indexes the per-tier arrays, and `matches` takes slots 0 up to the worst tier's, so the
// enum's order decides which tiers a filter lets in.
std::size_t tier_slot(kestrune_core::QualityTier tier) {
  return static_cast<std::size_t>(kestrune_core::enum_index(tier));
}

// Of a feed text, the part kept: its first `kMaxKeptCharacters` characters (UTF-8 code points;
// a broken sequence counts byte by byte).
std::string_view kept_part(std::string_view text) {
  // A text of at most 1024 bytes cannot hold more than 1024 characters, so it needs no scan.
  if (text.size() <= kMaxKeptCharacters) return text;
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool continuation = (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
    // The cut falls just before the lead byte of the first character too many, so a well-formed
    // character is never split.
    if (!continuation && ++characters > kMaxKeptCharacters) return text.substr(0, i);
  }
  return text;
}

void keep_part(std::string& text) {
  text.resize(kept_part(text).size());
}

void keep_part(std::optional<std::string>& text) {
  if (text) keep_part(*text);
}

void keep_part(std::vector<std::string>& texts) {
  if (texts.size() > kMaxKeptTexts) texts.resize(kMaxKeptTexts);
  for (auto& text : texts) keep_part(text);
}

}  // namespace

// The list must not be empty: `head_` moves without a check.
void RowNumbers::pop_front() {
  ++head_;
  // The numbers taken are let go once they are half of the list: O(1) per number on average.
  if (head_ == numbers_.size()) {
    numbers_.clear();
    head_ = 0;
  } else if (head_ >= 64 && head_ * 2 >= numbers_.size()) {
    // At least half of the entries are gone here, so the erase moves no more numbers than were
    // popped since the last one. With 128 numbers, the 64th pop moves the other 64. Below 64
    // popped numbers the list waits, unless it runs empty.
    numbers_.erase(numbers_.begin(), numbers_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

// Searches from `head_` on, since popped numbers may still lie before it. For 3, 7, 9 the count
// below 9 is 2 and below 10 is 3.
std::size_t RowNumbers::count_below(std::uint64_t n) const {
  const auto first = numbers_.begin() + static_cast<std::ptrdiff_t>(head_);
  return static_cast<std::size_t>(std::lower_bound(first, numbers_.end(), n) - first);
}

std::size_t RowMatches::size() const {
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i) total += lists[i]->size();
  return total;
}

// The sum counts no row twice, because a row's number is in one tier's list and a gap's in none of
// them.
std::size_t RowMatches::count_below(std::uint64_t n) const {
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i) total += lists[i]->count_below(n);
  return total;
}

// With lists 2, 5 and 3, 9, `n` = 9 and `k` = 3, the cursors start at 2 and 1 and the result is 5,
// 3, 2.
std::vector<std::uint64_t> RowMatches::newest_below(std::uint64_t n, std::size_t k) const {
  // A merge of the lists from their ends down: each step takes the highest number left.
  std::array<std::size_t, 4> next{};  // per list: the numbers not yet taken below it
  for (std::size_t i = 0; i < count; ++i) next[i] = lists[i]->count_below(n);
  std::vector<std::uint64_t> out;
  while (out.size() < k) {
    std::size_t best = count;
    for (std::size_t i = 0; i < count; ++i) {
      if (next[i] == 0) continue;
      if (best == count || (*lists[i])[next[i] - 1] > (*lists[best])[next[best] - 1]) best = i;
    }
    // No list had a number left, so fewer than `k` are returned.
    if (best == count) break;
    out.push_back((*lists[best])[--next[best]]);
  }
  return out;
}

std::vector<std::uint64_t> RowMatches::oldest(std::size_t k) const {
  std::array<std::size_t, 4> next{};  // per list: the numbers taken from its front
  std::vector<std::uint64_t> out;
  while (out.size() < k) {
    std::size_t best = count;
    for (std::size_t i = 0; i < count; ++i) {
      if (next[i] == lists[i]->size()) continue;
      if (best == count || (*lists[i])[next[i]] < (*lists[best])[next[best]]) best = i;
    }
    if (best == count) break;
    out.push_back((*lists[best])[next[best]++]);
  }
  // The merge ran upwards from the fronts; callers get newest first.
  std::reverse(out.begin(), out.end());
  return out;
}

// Binary search over row numbers rather than list positions, as the lists interleave. With lists
// 2, 5 and 3, 9 and `r` = 1, `want` is 3 and the range 2 to 9 narrows to 5, the lowest number with
// three matches at or below it.
std::optional<std::uint64_t> RowMatches::nth_newest(std::size_t r) const {
  const std::size_t total = size();
  // Also returns when there are no lists, before `lists[0]` is read. The `front` and `back` calls
  // below rely on `matches` leaving out empty lists.
  if (r >= total) return std::nullopt;
  const std::size_t want = total - r;  // matching rows numbered up to the one sought
  std::uint64_t low = lists[0]->front();
  std::uint64_t high = lists[0]->back();
  for (std::size_t i = 1; i < count; ++i) {
    low = std::min(low, lists[i]->front());
    high = std::max(high, lists[i]->back());
  }
  // The lowest number with `want` matching rows at or below it.
  while (low < high) {
    const std::uint64_t mid = low + (high - low) / 2;
    if (count_below(mid + 1) >= want) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  return low;
}

// The pointer leads into a vector that `push` and `drop_oldest` may change, so it must not be kept
// across them.
AlertBuffer::SymbolNews* AlertBuffer::spelling(std::string_view symbol) {
  const auto it = by_symbol_.find(upper(symbol));
  if (it == by_symbol_.end()) return nullptr;
  for (SymbolNews& news : it->second.spellings) {
    if (news.symbol == symbol) return &news;
  }
  return nullptr;
}

const AlertBuffer::SymbolNews* AlertBuffer::spelling(std::string_view symbol) const {
  // The other overload only looks up, so casting const away leads to no write.
  return const_cast<AlertBuffer*>(this)->spelling(symbol);
}

void keep_shown_texts(kestrune_core::AlertRow& row) {
  keep_part(row.symbol);
  keep_part(row.alert_type_display);
  keep_part(row.volume_display);
  keep_part(row.tier_display);
  keep_part(row.details);
  keep_part(row.country);
  keep_part(row.float_display);
  keep_part(row.market_cap_display);
  keep_part(row.company_name);
  keep_part(row.sector);
  keep_part(row.industry);
  keep_part(row.data_source);
  keep_part(row.reasoning);
  keep_part(row.reversal_signals);
  keep_part(row.breaking_news_keywords);
  keep_part(row.latest_news_ts);
  keep_part(row.news_headline);
  keep_part(row.subscription_type);
}

void AlertBuffer::push(kestrune_core::AlertRow row,
                       std::optional<kestrune_core::LocalDateTime> arrived) {
  // Cutting comes first, so that the map key and the spelling are built from the same symbol text
  // the row keeps; `drop_oldest` finds them again through that row.
  keep_shown_texts(row);
  const std::uint64_t number = admitted_++;
  const std::size_t tier = tier_slot(row.tier);
  by_tier_[tier].push_back(number);
  SymbolRows& rows = by_symbol_[upper(row.symbol)];
  rows.numbers[tier].push_back(number);
  const auto it = std::ranges::find(rows.spellings, row.symbol, &SymbolNews::symbol);
  if (it == rows.spellings.end()) {
    // A new spelling starts without news, even if another spelling under the same key has been
    // marked.
    SymbolNews spelling;
    spelling.symbol = row.symbol;
    spelling.rows = 1;
    rows.spellings.push_back(std::move(spelling));
  } else {
    ++it->rows;
  }
  // The row is moved from here, so its tier and symbol must be read before.
  rows_.push_back(std::move(row));
  arrived_.push_back(arrived);
  while (rows_.size() > max_rows_) drop_oldest();
}

void AlertBuffer::push_gap(FeedGap gap) {
  gap_numbers_.push_back(admitted_++);
  ++gaps_admitted_;
  gaps_.push_back(gap);
  // The empty row and arrival time keep both deques in step with the numbering, so that `number -
  // oldest()` still finds a row after a gap.
  rows_.emplace_back();
  arrived_.emplace_back();
  while (rows_.size() > max_rows_) drop_oldest();
}

bool AlertBuffer::holds_alert_like(const kestrune_core::AlertRow& row) const {
  const std::string_view symbol = kept_part(row.symbol);  // as the buffer keeps it
  const auto it = by_symbol_.find(upper(symbol));
  if (it == by_symbol_.end()) return false;
  // Goes through all tiers, so a repeat graded differently is still found. The cost grows with the
  // symbol's buffered rows.
  for (const RowNumbers& numbers : it->second.numbers) {
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      // The lists hold numbers of buffered rows only, so the difference is a valid index.
      const kestrune_core::AlertRow& held = rows_[static_cast<std::size_t>(numbers[i] - oldest())];
      if (held.symbol == symbol && held.alert_type == row.alert_type &&
          held.timestamp == row.timestamp && held.price == row.price) {
        return true;
      }
    }
  }
  return false;
}

// `i` must be below `size()`. With 10 admitted and `i` = 2 the number is 7; if the gaps are 4 and
// 7, one lies below it and `gaps_[1]` is returned.
const FeedGap* AlertBuffer::gap(std::size_t i) const {
  const std::uint64_t number = admitted_ - 1 - i;
  const std::size_t below = gap_numbers_.count_below(number);
  if (below == gap_numbers_.size() || gap_numbers_[below] != number) return nullptr;
  return &gaps_[below];
}

// Needs a buffered slot. The gap test comes before any pop from `rows_`, as `oldest()` is worked
// out from its size.
void AlertBuffer::drop_oldest() {
  if (!gap_numbers_.empty() && gap_numbers_.front() == oldest()) {
    gap_numbers_.pop_front();
    gaps_.pop_front();
    rows_.pop_front();
    arrived_.pop_front();
    return;
  }
  const kestrune_core::AlertRow& row = rows_.front();
  const std::size_t tier = tier_slot(row.tier);
  by_tier_[tier].pop_front();
  const auto it = by_symbol_.find(upper(row.symbol));
  if (it != by_symbol_.end()) {
    SymbolRows& rows = it->second;
    rows.numbers[tier].pop_front();
    const auto spelling = std::ranges::find(rows.spellings, row.symbol, &SymbolNews::symbol);
    // The last row of a spelling takes its news along: rows that come later were not marked.
    if (spelling != rows.spellings.end() && --spelling->rows == 0) rows.spellings.erase(spelling);
    // Without this the map would keep an entry for every symbol ever seen.
    if (rows.spellings.empty()) by_symbol_.erase(it);
  }
  // Popped last, because `row` refers to this element and its symbol is used above.
  rows_.pop_front();
  arrived_.pop_front();
}

bool AlertBuffer::mark_news(std::string_view symbol, RowNews news, std::optional<float> sentiment) {
  SymbolNews* entry = spelling(kept_part(symbol));
  if (entry == nullptr) return false;
  keep_part(news.headline);
  keep_part(news.latest_news_ts);
  keep_part(news.keywords);
  entry->news = std::move(news);
  // Rows buffered now are numbered below this bound, and the next one admitted gets exactly this
  // number, so it stays unmarked.
  entry->before = admitted_;
  // Without a score the old one keeps its old bound. If a score came at 5 admitted and news alone
  // at 8, row 6 shows that news but its own sentiment.
  if (sentiment) {
    entry->sentiment = sentiment;
    entry->scored_before = admitted_;
  }
  return true;
}

// News and score are chosen separately, each by its own bound, so a row may show its own texts
// beside a marked score or the reverse.
ShownNews AlertBuffer::news(std::size_t i) const {
  const kestrune_core::AlertRow& row = (*this)[i];
  const std::uint64_t number = admitted_ - 1 - i;
  const SymbolNews* entry = spelling(row.symbol);
  const std::optional<float> sentiment =
      entry != nullptr && entry->sentiment && number < entry->scored_before ? entry->sentiment
                                                                            : row.news_sentiment;
  if (entry != nullptr && entry->news && number < entry->before) {
    return {true, entry->news->headline, entry->news->latest_news_ts, entry->news->keywords,
            sentiment};
  }
  return {row.has_breaking_news, row.news_headline, row.latest_news_ts, row.breaking_news_keywords,
          sentiment};
}

RowMatches AlertBuffer::matches(kestrune_core::QualityTier worst, std::string_view symbol) const {
  RowMatches out;
  const TierNumbers* tiers = &by_tier_;
  if (!symbol.empty()) {
    const auto it = by_symbol_.find(std::string(symbol));
    // An unknown symbol gives a match with no lists, which counts as zero rows.
    if (it == by_symbol_.end()) return out;
    tiers = &it->second.numbers;
  }
  for (std::size_t tier = 0; tier <= tier_slot(worst); ++tier) {
    if (!(*tiers)[tier].empty()) out.lists[out.count++] = &(*tiers)[tier];
  }
  if (symbol.empty() && worst == kestrune_core::QualityTier::C && !gap_numbers_.empty()) {
    // Three tier lists at most are in place by now, so the gaps fit in the fourth slot.
    out.lists[out.count++] = &gap_numbers_;
  }
  return out;
}

}  // namespace kestrune
