// AlertRow: the display-ready record of one alert.
//
// Every text the screen shows is already formatted in the row, and the raw numbers travel with
// it. Rows come ready-made from the WebSocket server (read with `read_alert_row`) or are built
// from an `EvaluatedAlert` by `to_alert_row`. A row is a plain value that owns all its texts and
// lists; the main loop stores rows and may later set their news fields, the display only reads
// them. The reader is pure and keeps no state beyond the parser its caller lends it; one
// parser must not be used by two threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/alert_types.hpp"
#include "model/date_time.hpp"
#include "result.hpp"

namespace simdjson::dom {
class parser;
}  // namespace simdjson::dom

namespace kestrune_core::json {
class Value;
}  // namespace kestrune_core::json

namespace kestrune_core {

struct AlertRow {
  LocalDateTime timestamp;
  std::optional<LocalDateTime> bar_timestamp;
  std::string symbol;
  AlertType alert_type = AlertType::HodBreak;
  char32_t alert_type_code = U'H';  // one Unicode scalar value
  std::string alert_type_display;
  double price = 0;
  double move_amount = 0;
  double move_percent = 0;
  std::int64_t volume = 0;
  std::string volume_display;
  double volume_ratio = 0;
  QualityTier tier = QualityTier::A;
  std::string tier_display;
  std::string details;
  std::optional<std::string> country;
  std::optional<std::string> float_display;
  std::optional<std::int64_t> float_shares;
  std::optional<double> short_percent;
  std::optional<UtcDateTime> reverse_split_date;
  std::optional<std::string> market_cap_display;
  std::optional<std::string> company_name;
  std::optional<std::string> sector;
  std::optional<std::string> industry;
  std::optional<std::string> data_source;
  TradeRecommendation recommendation = TradeRecommendation::Take;
  double confidence_score = 0;
  std::optional<double> historical_win_rate;
  std::optional<std::int32_t> sample_size;
  std::vector<std::string> reasoning;
  std::vector<std::string> reversal_signals;
  std::vector<std::string> breaking_news_keywords;
  bool has_breaking_news = false;
  std::optional<float> news_sentiment;
  std::optional<std::string> latest_news_ts;
  std::optional<std::string> news_headline;
  std::optional<std::string> subscription_type;
  std::optional<std::uint32_t> break_count;
  std::optional<double> acceleration_ratio;
  std::optional<double> break_velocity;
  std::optional<double> move_from_close;

  friend bool operator==(const AlertRow&, const AlertRow&) = default;
};

/// Reads a row from the JSON object `object` (the members of an AlertRowWrapper, within a
/// larger message). A value that is not an object is refused.
quorvel_common::Result<AlertRow, std::string> read_alert_row(const json::Value& object);

/// Reads a row from a whole JSON document holding one object, reusing `parser`.
quorvel_common::Result<AlertRow, std::string> read_alert_row(std::string_view json,
                                                             simdjson::dom::parser& parser);

}  // namespace kestrune_core
