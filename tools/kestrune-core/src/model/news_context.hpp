// News context for one symbol, as the WebSocket alert server sends it.
//
// Plain records that own their texts and lists; the WebSocket message reader fills them and the
// main loop applies them to the buffered rows of the symbol.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/date_time.hpp"

namespace kestrune_core {

struct NewsContextArticle {
  std::string provider;
  std::string article_id;
  std::string headline;
  UtcDateTime article_time;
  std::vector<std::string> matched_keywords;

  friend bool operator==(const NewsContextArticle&, const NewsContextArticle&) = default;
};

struct NewsContext {
  std::string symbol;
  UtcDateTime timestamp;
  bool has_breaking_news = false;
  std::vector<NewsContextArticle> articles;
  std::uint32_t lookback_minutes = 0;
  std::vector<std::string> keywords;
  std::optional<float> news_sentiment;

  friend bool operator==(const NewsContext&, const NewsContext&) = default;
};

}  // namespace kestrune_core
