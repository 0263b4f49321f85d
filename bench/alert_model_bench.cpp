// What reading and converting one alert costs, against two yardsticks: simdjson's raw DOM
// parse of the same bytes (the floor: typed reading adds the walk, the checks and the copies)
// and nlohmann::json's parse (what many C++ programs would use to read it).
//
//     build/<dir>/bench/alert_model_bench --benchmark_min_time=2
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <nlohmann/json.hpp>
#include <string>

#include "model/alert_conversion.hpp"
#include "model/alert_row.hpp"
#include "model/evaluated_alert.hpp"

namespace {

// A realistic broker message: every part present, hod_break details, about 1 KB.
const std::string EVALUATED_ALERT_BODY =
    R"json({"recommendation":"TAKE","confidence_score":0.82,"total_points":7,
"historical_win_rate":0.61,"sample_size":143,"reasoning":["Volume 3.4x the 20-day average",
"Clean break of the high of day"],"evaluation_latency_us":412,"quality_tier":"A",
"company_name":"Acme Robotics Inc.","industry":"Machinery","sector":"Industrials",
"avg_volume":1250000,"gap_percent":4.2,"previous_close":10.0,"session_open":10.4,
"short_percent":15.4,"market_cap":45600000.0,"country":"US","float_shares":12500000,
"true_hod":12.6,"watchlist_source":"gappers","reverse_split_date":"2023-11-02T00:00:00Z",
"is_etf":false,"shortable_indicator":1.0,"shortable_shares":250000,
"dollar_volume":18500000.5,"has_breaking_news":true,"breaking_news_keywords":["FDA",
"approval"],"news_sentiment":0.7,"latest_news_ts":"2024-03-05T12:30:00.250Z",
"news_headline":"Acme Robotics wins FDA approval for its surgical arm",
"is_contract_news":false,"subscription_type":"pro","symbol":"ACME",
"timestamp":"2024-03-05T14:30:00.123456Z","alert_type":"hod_break","price":12.0,
"volume":1500000,"volume_ratio":3.4,"session":"regular","details":{"type":"hod_break",
"previous_hod":11.5,"percent_above_hod":4.35,"break_count":3,
"bar_timestamp":"2024-03-05T14:29:00Z","first_break_ts":"2024-03-05T14:29:30Z",
"acceleration_ratio":2.5},"data_source":"scanner-1"})json";

// The same alert as the WebSocket server sends it, as a row.
const std::string ALERT_ROW_OBJECT = R"json({
  "timestamp": "2024-03-05T14:30:00.123456Z", "bar_timestamp": "2024-03-05T14:29:00Z",
  "symbol": "ACME", "alert_type": "hod_break", "alert_type_code": "H",
  "alert_type_display": "HOD Break", "price": 12.0, "move_amount": 0.5, "move_percent": 4.35,
  "volume": 1500000, "volume_display": "1.5M", "volume_ratio": 3.4, "tier": "A",
  "tier_display": "A", "details": "Lvl: $11.50", "country": "US",
  "float_display": "12.5M(15%)", "float_shares": 12500000, "short_percent": 15.4,
  "reverse_split_date": "2023-11-02T00:00:00Z", "market_cap_display": "$46M",
  "company_name": "Acme Robotics Inc.", "sector": "Industrials", "industry": "Machinery",
  "data_source": "scanner-1", "recommendation": "TAKE", "confidence_score": 0.82,
  "historical_win_rate": 0.61, "sample_size": 143,
  "reasoning": ["Volume 3.4x the 20-day average", "Clean break of the high of day"],
  "reversal_signals": [], "breaking_news_keywords": ["FDA", "approval"],
  "has_breaking_news": true, "news_sentiment": 0.7,
  "latest_news_ts": "2024-03-05T12:30:00.250+00:00",
  "news_headline": "Acme Robotics wins FDA approval for its surgical arm",
  "subscription_type": "pro", "break_count": 3, "acceleration_ratio": 2.5,
  "break_velocity": 6.0, "move_from_close": 20.0
})json";

void set_bytes(benchmark::State& state, const std::string& text) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}

// The floor: simdjson's DOM parse of the bytes, nothing read out of it.
void BM_SimdjsonDomParse(benchmark::State& state, const std::string* text) {
  simdjson::dom::parser parser;
  for (auto _ : state) {
    auto element = parser.parse(text->data(), text->size());
    if (element.error()) {
      state.SkipWithError("parse failed");
      break;
    }
    benchmark::DoNotOptimize(element);
  }
  set_bytes(state, *text);
}
BENCHMARK_CAPTURE(BM_SimdjsonDomParse, evaluated_alert, &EVALUATED_ALERT_BODY);
BENCHMARK_CAPTURE(BM_SimdjsonDomParse, alert_row, &ALERT_ROW_OBJECT);

// Typed reading: the parse, every member rule, and the owned record.
template <class Read>
void typed_read(benchmark::State& state, const std::string& text, Read read) {
  simdjson::dom::parser parser;  // reused, as each consumer keeps one
  for (auto _ : state) {
    auto record = read(text, parser);
    if (!record) {
      state.SkipWithError(record.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(record);
  }
  set_bytes(state, text);
}

void BM_TypedRead_EvaluatedAlert(benchmark::State& state) {
  typed_read(state, EVALUATED_ALERT_BODY, [](std::string_view text, auto& parser) {
    return kestrune_core::read_evaluated_alert(text, parser);
  });
}
BENCHMARK(BM_TypedRead_EvaluatedAlert);

void BM_TypedRead_AlertRow(benchmark::State& state) {
  typed_read(state, ALERT_ROW_OBJECT, [](std::string_view text, auto& parser) {
    return kestrune_core::read_alert_row(text, parser);
  });
}
BENCHMARK(BM_TypedRead_AlertRow);

// What a generic DOM reader costs for the same body, before any typed reading.
void BM_NlohmannParse(benchmark::State& state, const std::string* text) {
  for (auto _ : state) {
    nlohmann::json document = nlohmann::json::parse(*text);
    benchmark::DoNotOptimize(document);
  }
  set_bytes(state, *text);
}
BENCHMARK_CAPTURE(BM_NlohmannParse, evaluated_alert, &EVALUATED_ALERT_BODY);

void BM_ToAlertRow(benchmark::State& state) {
  simdjson::dom::parser parser;
  const auto alert = kestrune_core::read_evaluated_alert(EVALUATED_ALERT_BODY, parser);
  if (!alert) {
    state.SkipWithError(alert.error().c_str());
    return;
  }
  for (auto _ : state) {
    kestrune_core::AlertRow row = kestrune_core::to_alert_row(*alert);
    benchmark::DoNotOptimize(row);
  }
}
BENCHMARK(BM_ToAlertRow);

}  // namespace
