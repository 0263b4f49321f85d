// EvaluatedAlert: the alert message the broker delivers, read only.
//
// Three parts nest one inside the other, mirroring the stages of the upstream pipeline:
// `EvaluatedAlert` (the verdict) holds `EnrichedAlert` (company, market and news data), which
// holds `BaseAlert` (the detected alert with the `AlertDetails` of its kind). On the wire all
// their members stand side by side in one flat JSON object. Records own their texts and lists.
// The reader is pure; it borrows a parser from its caller (one per consumer, never one per
// message), and a parser must not be used by two threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model/alert_types.hpp"
#include "model/date_time.hpp"
#include "result.hpp"

namespace simdjson::dom {
class object;
class parser;
}  // namespace simdjson::dom

namespace kestrune_core {

struct HodBreak {
  double previous_hod = 0;
  double percent_above_hod = 0;
  std::uint32_t break_count = 0;
  std::optional<UtcDateTime> bar_timestamp;
  std::optional<UtcDateTime> first_break_ts;
  std::optional<double> acceleration_ratio;
  friend bool operator==(const HodBreak&, const HodBreak&) = default;
};

struct LodBreak {
  double previous_lod = 0;
  double percent_below_lod = 0;
  std::uint32_t break_count = 0;
  std::optional<UtcDateTime> bar_timestamp;
  std::optional<UtcDateTime> first_break_ts;
  friend bool operator==(const LodBreak&, const LodBreak&) = default;
};

struct VolumeAcceleration {
  double acceleration_ratio = 0;
  std::int64_t early_volume_avg = 0;
  std::int64_t recent_volume_avg = 0;
  std::int64_t recent_volume_total = 0;
  std::uint32_t window_seconds = 0;
  std::optional<double> price_change_pct;
  std::optional<UtcDateTime> bar_timestamp;
  friend bool operator==(const VolumeAcceleration&, const VolumeAcceleration&) = default;
};

struct TopReversal {
  std::string tier;
  double gain_from_recent_low_pct = 0;
  double hod = 0;
  std::uint64_t hod_breaks = 0;
  std::vector<std::string> signals;
  std::optional<double> rsi;
  std::string message;
  friend bool operator==(const TopReversal&, const TopReversal&) = default;
};

struct BottomReversal {
  std::string tier;
  double decline_from_recent_high_pct = 0;
  double lod = 0;
  std::uint64_t lod_breaks = 0;
  std::vector<std::string> signals;
  std::optional<double> rsi;
  std::string message;
  friend bool operator==(const BottomReversal&, const BottomReversal&) = default;
};

/// The fields shared by `Squeeze` and `MicroSqueeze`.
struct SqueezeFields {
  std::uint32_t apex_bars = 0;
  double apex_price = 0;
  double high_slope = 0;
  double low_slope = 0;
  double spread_pct = 0;
  double vwap = 0;
  double apex_vs_vwap_pct = 0;
  std::uint64_t candles_analyzed = 0;
  std::string shape;
  std::string message;
  friend bool operator==(const SqueezeFields&, const SqueezeFields&) = default;
};
struct Squeeze : SqueezeFields {};
struct MicroSqueeze : SqueezeFields {};

/// The measurements of each alert kind. The alternatives are in `AlertType` index order, so
/// `details_kind` is the tag the variant was read from.
using AlertDetails = std::variant<HodBreak, LodBreak, VolumeAcceleration, TopReversal,
                                  BottomReversal, Squeeze, MicroSqueeze>;

inline AlertType details_kind(const AlertDetails& details) {
  return static_cast<AlertType>(details.index());
}

struct BaseAlert {
  std::string symbol;
  UtcDateTime timestamp;
  AlertType alert_type = AlertType::HodBreak;
  double price = 0;
  std::int64_t volume = 0;
  double volume_ratio = 0;
  TradingSession session = TradingSession::Unknown;
  AlertDetails details;
  std::optional<std::string> data_source;
  friend bool operator==(const BaseAlert&, const BaseAlert&) = default;
};

struct EnrichedAlert {
  QualityTier quality_tier = QualityTier::C;
  std::optional<std::string> company_name;
  std::optional<std::string> industry;
  std::optional<std::string> sector;
  std::optional<std::int64_t> avg_volume;
  std::optional<double> gap_percent;
  std::optional<double> previous_close;
  std::optional<double> session_open;
  std::optional<double> short_percent;
  std::optional<double> market_cap;
  std::optional<std::string> country;
  std::optional<std::int64_t> float_shares;
  std::optional<double> true_hod;
  std::optional<std::string> watchlist_source;
  std::optional<UtcDateTime> reverse_split_date;
  std::optional<bool> is_etf;
  std::optional<double> shortable_indicator;
  std::optional<std::int64_t> shortable_shares;
  std::optional<double> dollar_volume;
  std::optional<bool> has_breaking_news;
  std::optional<std::vector<std::string>> breaking_news_keywords;
  std::optional<float> news_sentiment;
  std::optional<UtcDateTime> latest_news_ts;
  std::optional<std::string> news_headline;
  std::optional<bool> is_contract_news;
  std::optional<std::string> subscription_type;
  BaseAlert base;  // flattened on the wire
  friend bool operator==(const EnrichedAlert&, const EnrichedAlert&) = default;
};

struct EvaluatedAlert {
  TradeRecommendation recommendation = TradeRecommendation::Pass;
  double confidence_score = 0;
  std::int32_t total_points = 0;
  std::optional<double> historical_win_rate;
  std::optional<std::int32_t> sample_size;
  std::vector<std::string> reasoning;
  std::uint64_t evaluation_latency_us = 0;
  EnrichedAlert enriched;  // flattened on the wire
  friend bool operator==(const EvaluatedAlert&, const EvaluatedAlert&) = default;
};

/// Reads one broker message body (UTF-8 JSON holding one object), reusing `parser`.
/// Yields the record or a one-line reason, e.g. "missing field `quality_tier` at line 1 column 80".
quorvel_common::Result<EvaluatedAlert, std::string> read_evaluated_alert(
    std::string_view json, simdjson::dom::parser& parser);

}  // namespace kestrune_core
