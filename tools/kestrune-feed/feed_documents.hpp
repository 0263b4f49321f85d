// The documents kestrune-feed sends: alert rows, evaluated alerts, news context, status, ping.
//
// Everything here is a pure function of (seed, index, time): no I/O, no hidden state, so the
// same seed gives the same sequence of alerts (apart from the times they carry) on every run
// and every connection. One `Scenario` describes one alert; `alert_row` and `evaluated_alert`
// write it in the two wire forms the program reads (a ready-made display row for WebSocket
// clients, an evaluated alert for the broker), and the two agree: the row is the program's own
// conversion of the evaluated alert.
//
//     auto s = kestrune_feed::make_scenario(seed, i, kestrune_feed::Instant{now});
//     std::string frame = kestrune_feed::alert_message(s);
//
// All JSON is built with Boost.JSON. Safe to call from any thread. The builders live in
// scenarios.cpp, alert_documents.cpp and news_documents.cpp (sharing document_parts.hpp); the
// WebSocket message texts in feed_documents.cpp.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/alert_types.hpp"

namespace kestrune_feed {

/// Instants written into documents, with millisecond precision.
using Instant = std::chrono::sys_time<std::chrono::milliseconds>;

using kestrune_core::AlertType;
using kestrune_core::QualityTier;
using kestrune_core::TradeRecommendation;
using kestrune_core::TradingSession;

/// Static data of one listed company the feed makes alerts for.
struct Company {
  std::string_view symbol;
  std::string_view name;
  std::string_view sector;    // empty: unknown
  std::string_view industry;  // empty: unknown
  std::string_view country;   // empty: unknown
  std::int64_t float_shares;  // 0: unknown
  double short_percent;       // negative: unknown
  double market_cap;          // 0: unknown
  double base_price;
  std::int64_t avg_volume;
  int reverse_split_days_ago;  // 0: no reverse split on record
};

/// News attached to an alert (the enrichment's news fields).
struct AlertNews {
  bool has_breaking_news = false;
  std::vector<std::string> keywords;
  std::optional<std::string> headline;
  std::optional<float> sentiment;
  std::optional<Instant> latest_ts;
};

/// Everything one alert says, from which both wire forms are written.
struct Scenario {
  std::uint64_t seed = 0;
  std::uint64_t index = 0;
  const Company* company = nullptr;
  AlertType kind = AlertType::HodBreak;
  QualityTier tier = QualityTier::C;
  TradeRecommendation recommendation = TradeRecommendation::Pass;
  Instant at{};
  double price = 0;
  std::int64_t volume = 0;
  double volume_ratio = 0;
  double confidence_score = 0;
  std::int32_t total_points = 0;
  std::optional<double> historical_win_rate;
  std::optional<std::int32_t> sample_size;
  std::vector<std::string> reasoning;
  std::uint64_t evaluation_latency_us = 0;
  std::optional<double> previous_close;
  std::optional<std::string_view> data_source;
  std::optional<std::string_view> subscription_type;
  std::optional<AlertNews> news;  // absent: the alert carries no news members at all
  TradingSession session = TradingSession::Unknown;
  bool null_optionals = false;  // write absent optional members as null instead of leaving them out

  // Measurements of the kind (only those of `kind` are meaningful).
  double level = 0;          // broken high/low of the day, reversal high/low, squeeze apex price
  double level_percent = 0;  // percent above/below the level, gain/decline, apex vs VWAP
  std::uint32_t break_count = 0;
  std::optional<Instant> bar_ts;
  std::optional<Instant> first_break_ts;
  std::optional<double> acceleration_ratio;  // hod_break (optional), volume_acceleration (required)
  std::int64_t early_volume_avg = 0, recent_volume_avg = 0, recent_volume_total = 0;
  std::uint32_t window_seconds = 0;
  std::optional<double> price_change_pct;
  std::string_view reversal_tier;
  std::vector<std::string> signals;
  std::optional<double> rsi;
  std::uint32_t apex_bars = 0;
  double high_slope = 0, low_slope = 0, spread_pct = 0, vwap = 0;
  std::uint64_t candles_analyzed = 0;
  std::string_view shape;
  std::string message;
};

/// The companies the feed draws from.
const std::vector<Company>& companies();

/// The alert number `index` of the sequence given by `seed`, raised at `at`.
Scenario make_scenario(std::uint64_t seed, std::uint64_t index, Instant at);

/// The display row of an alert: the members of one alert row, as a WebSocket Alert carries them.
/// Built by reading `evaluated_alert(s)` and converting it as the program does.
boost::json::object alert_row(const Scenario& s);

/// The evaluated alert of the broker: evaluation, enrichment and base members side by side in
/// one object, with the kind's measurements in the tagged "details" object.
boost::json::object evaluated_alert(const Scenario& s);

/// News context for `symbol` at `at`; with `breaking` it carries matching articles.
boost::json::object news_context(std::uint64_t seed, std::uint64_t index, std::string_view symbol,
                                 bool breaking, Instant at);

/// When a NewsContext follows an alert: about one in `every` alerts (never when `every` is 0),
/// about a symbol of one of the last few alerts, half the time with breaking news.
struct NewsPlan {
  std::uint64_t about_index;  // the alert whose symbol the news is about (<= the alert index)
  bool breaking;
};
std::optional<NewsPlan> news_after(std::uint64_t seed, std::uint64_t index, std::uint64_t every);

/// Alert `s` with its index written into a drawn cell, for readers of the screen that match
/// frames to alerts (latency benchmarks): the price, in cents, is the index plus one ($0.01 for
/// alert 0, $123.45 for alert 12344). Indexes up to 999,998 fit the eight-column price cell.
/// The alert carries no news, whose headlines may quote prices.
Scenario stamped(Scenario s);

/// The alert index that `stamped` wrote as a price of `cents` cents (nothing for 0 cents).
std::optional<std::uint64_t> stamp_index(std::uint64_t cents);

/// The symbol of alert `index` (the same as make_scenario's, without building the alert).
std::string_view symbol_of(std::uint64_t seed, std::uint64_t index);

// WebSocket server messages: {"type": ..., "data": ...} texts.
std::string alert_message(const Scenario& s);
std::string news_message(const boost::json::object& news);
std::string status_message(bool connected);
std::string ping_message();

/// Whether a client's text is the pong document (any JSON spelling of {"type":"Pong"}).
bool is_pong(std::string_view text);

/// A broker message body, made from the alert `s`, that a reader of evaluated alerts must
/// reject: one of several faults (cut short, missing member, wrong type, unknown variant,
/// trailing characters, not an object), chosen by `fault` modulo their number.
std::string malformed_body(const Scenario& s, int fault);
inline constexpr int malformed_kind_count = 6;

/// RFC 3339 text of `t` in UTC, as the documents carry it: "2024-03-05T12:30:00.250+00:00".
std::string time_text(Instant t);

}  // namespace kestrune_feed
