// The parts that the feed's document builders share (alerts, news, scenarios): deterministic
// draws, the rounding the documents quote figures with, news keywords and headlines, and small
// JSON pieces. Internal to kestrune_feed_docs; the documents themselves are in
// feed_documents.hpp. Pure functions and values; safe to use from any thread.
#pragma once

#include <array>
#include <boost/json/array.hpp>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune_feed::detail {

inline constexpr std::uint64_t golden = 0x9e3779b97f4a7c15ULL;

// The splitmix64 finaliser: a good 64-bit hash of a 64-bit value.
constexpr std::uint64_t mix(std::uint64_t z) {
  z += golden;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Independent streams of draws, so that adding a choice to one document does not change the
// choices of another (the symbol of alert i stays the same whatever the alert draws).
enum class Stream : std::uint64_t { symbol = 1, alert, enrichment, news_plan, news };

// A small deterministic generator (splitmix64) with the handful of draws the documents need.
// Implemented here rather than with <random> distributions, whose results differ between
// standard libraries.
class Draw {
 public:
  Draw(std::uint64_t seed, std::uint64_t index, Stream stream)
      : state_(mix(mix(mix(seed) ^ index) ^ static_cast<std::uint64_t>(stream))) {}

  std::uint64_t next() {
    state_ += golden;
    return mix(state_ - golden);
  }
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  double between(double lo, double hi) { return lo + (hi - lo) * unit(); }
  std::int64_t integer(std::int64_t lo, std::int64_t hi) {  // both ends included
    return lo + static_cast<std::int64_t>(next() % static_cast<std::uint64_t>(hi - lo + 1));
  }
  bool chance(double p) { return unit() < p; }
  std::size_t weighted(std::initializer_list<int> weights) {
    int total = 0;
    for (int w : weights) total += w;
    auto roll = static_cast<int>(next() % static_cast<std::uint64_t>(total));
    std::size_t i = 0;
    for (int w : weights) {
      if (roll < w) return i;
      roll -= w;
      ++i;
    }
    return i - 1;
  }
  template <class T>
  const T& pick(std::span<const T> items) {
    return items[next() % items.size()];
  }

 private:
  std::uint64_t state_;
};

/// `x` rounded to `decimals` places.
double round_to(double x, int decimals);
/// A price as quoted: under a dollar to four decimals, others to cents.
double quote(double price);

inline constexpr std::array<std::string_view, 10> news_keywords = {
    "offering", "fda",   "merger",      "earnings", "contract",
    "partner",  "trial", "acquisition", "buyback",  "guidance"};

/// A headline about `company` on the topic `keyword` (one of news_keywords).
std::string headline_for(std::string_view keyword, std::string_view company, Draw& d);

/// Up to `n` distinct entries of `pool` (at most 64 entries), in the order drawn.
std::vector<std::string> some_of(std::span<const std::string_view> pool, std::size_t n, Draw& d);

/// The texts as a JSON array.
boost::json::array to_array(const std::vector<std::string>& texts);

}  // namespace kestrune_feed::detail
