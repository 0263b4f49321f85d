// News contexts, and which alerts they follow.
#include <fmt/format.h>

#include <algorithm>
#include <span>

#include "document_parts.hpp"
#include "feed_documents.hpp"

namespace kestrune_feed {
namespace json = boost::json;
using namespace detail;

namespace {

constexpr std::array<std::string_view, 3> news_providers = {"Wirestream", "Tickerline", "Openwire"};

// Looks the symbol up in the company table and falls back to the symbol itself, so a headline has
// a name in either case. In the fallback the result views the caller's text and lives no longer
// than that.
std::string_view company_name_of(std::string_view symbol) {
  for (const auto& c : companies())
    if (c.symbol == symbol) return c.name;
  return symbol;
}

}  // namespace

json::object news_context(std::uint64_t seed, std::uint64_t index, std::string_view symbol,
                          bool breaking, Instant at) {
  // The random choices below share this one generator, so adding, removing or reordering a draw
  // changes the values drawn after it.
  Draw d(seed, index, Stream::news);
  const auto company = company_name_of(symbol);
  constexpr std::array<std::uint32_t, 4> lookbacks = {30, 60, 120, 240};
  const auto lookback = d.pick(std::span<const std::uint32_t>(lookbacks));

  json::array articles;
  // A breaking context has at least one article, while a quiet one may have an empty list.
  const auto count = breaking ? d.integer(1, 3) : d.integer(0, 2);
  for (std::int64_t i = 0; i < count; ++i) {
    const auto matched = breaking
                             ? some_of(news_keywords, static_cast<std::size_t>(d.integer(1, 2)), d)
                             : std::vector<std::string>{};
    // The headline is built on the first matched keyword, so text and matched_keywords agree.
    // Without a match a topic is still drawn, but the article lists no keyword.
    const auto topic = matched.empty()
                           ? std::string(d.pick(std::span<const std::string_view>(news_keywords)))
                           : matched.front();
    const auto provider = d.pick(std::span<const std::string_view>(news_providers));
    // Articles that matched no keyword may be older than the look-back window.
    const auto age = breaking ? std::chrono::minutes(d.integer(1, lookback))
                              : std::chrono::minutes(d.integer(lookback, 3 * 24 * 60));
    articles.emplace_back(json::object{
        {"provider", provider},
        {"article_id", fmt::format("{}-{:08x}", provider.substr(0, 3), d.next() & 0xffffffffU)},
        {"headline", headline_for(topic, company, d)},
        {"article_time", time_text(at - age)},
        {"matched_keywords", to_array(matched)},
    });
  }

  json::object o{
      {"symbol", symbol},
      {"timestamp", time_text(at)},
      {"has_breaking_news", breaking},
      {"articles", std::move(articles)},
      {"lookback_minutes", lookback},
      {"keywords", to_array(std::vector<std::string>(news_keywords.begin(), news_keywords.end()))},
  };
  // Outcome 1 matches neither branch below and so leaves the member out altogether, which a reader
  // must tell apart from null.
  const auto sentiment = d.weighted({70, 15, 15});  // a score, no member, or null
  if (sentiment == 0)
    o["news_sentiment"] = static_cast<float>(round_to(d.between(-0.95, 0.95), 2));
  else if (sentiment == 2)
    o["news_sentiment"] = nullptr;
  return o;
}

std::optional<NewsPlan> news_after(std::uint64_t seed, std::uint64_t index, std::uint64_t every) {
  // Zero turns news off, and must be caught before the remainder below divides by it.
  if (every == 0) return std::nullopt;
  Draw d(seed, index, Stream::news_plan);
  // Each alert is decided on its own with a chance of about 1 in every: 10 gives news after
  // roughly a tenth of the alerts at irregular distances, and 1 gives it after each.
  if (d.next() % every != 0) return std::nullopt;
  // The news may refer up to three alerts back. The limit keeps the subtraction from wrapping
  // below zero: at index 1 a draw of 3 is cut to 1, which gives alert 0.
  const auto back = std::min<std::uint64_t>(index, static_cast<std::uint64_t>(d.integer(0, 3)));
  return NewsPlan{index - back, d.chance(0.5)};
}

}  // namespace kestrune_feed
