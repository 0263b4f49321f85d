/*
 * Reads alert rows from JSON through one constant table that ties member names to row fields and
 * marks them required or optional. Both entry points pass this table to the same record reader and
 * differ only in where the object comes from: a value that is already parsed, or text that is
 * parsed here first. On failure the error replaces the row, so a caller receives either a row or a
 * message.
 */
#include "model/alert_row.hpp"

#include "model/json_reader.hpp"

namespace kestrune_core {

namespace {

using json::optional;
using json::required;

// The members of an alert row in declaration order.
constexpr json::RecordFields ALERT_ROW_FIELDS{
    "AlertRow",
    required("timestamp", &AlertRow::timestamp),
    optional("bar_timestamp", &AlertRow::bar_timestamp),
    required("symbol", &AlertRow::symbol),
    required("alert_type", &AlertRow::alert_type),
    required("alert_type_code", &AlertRow::alert_type_code),
    required("alert_type_display", &AlertRow::alert_type_display),
    required("price", &AlertRow::price),
    required("move_amount", &AlertRow::move_amount),
    required("move_percent", &AlertRow::move_percent),
    required("volume", &AlertRow::volume),
    required("volume_display", &AlertRow::volume_display),
    required("volume_ratio", &AlertRow::volume_ratio),
    required("tier", &AlertRow::tier),
    required("tier_display", &AlertRow::tier_display),
    required("details", &AlertRow::details),
    optional("country", &AlertRow::country),
    optional("float_display", &AlertRow::float_display),
    optional("float_shares", &AlertRow::float_shares),
    optional("short_percent", &AlertRow::short_percent),
    optional("reverse_split_date", &AlertRow::reverse_split_date),
    optional("market_cap_display", &AlertRow::market_cap_display),
    optional("company_name", &AlertRow::company_name),
    optional("sector", &AlertRow::sector),
    optional("industry", &AlertRow::industry),
    optional("data_source", &AlertRow::data_source),
    required("recommendation", &AlertRow::recommendation),
    required("confidence_score", &AlertRow::confidence_score),
    optional("historical_win_rate", &AlertRow::historical_win_rate),
    optional("sample_size", &AlertRow::sample_size),
    required("reasoning", &AlertRow::reasoning),
    optional("reversal_signals", &AlertRow::reversal_signals),
    optional("breaking_news_keywords", &AlertRow::breaking_news_keywords),
    optional("has_breaking_news", &AlertRow::has_breaking_news),
    optional("news_sentiment", &AlertRow::news_sentiment),
    optional("latest_news_ts", &AlertRow::latest_news_ts),
    optional("news_headline", &AlertRow::news_headline),
    optional("subscription_type", &AlertRow::subscription_type),
    optional("break_count", &AlertRow::break_count),
    optional("acceleration_ratio", &AlertRow::acceleration_ratio),
    optional("break_velocity", &AlertRow::break_velocity),
    optional("move_from_close", &AlertRow::move_from_close),
};

}  // namespace

// The row starts out default-constructed, so a field the record reader leaves untouched keeps its
// initialiser from AlertRow, such as false for has_breaking_news.
quorvel_common::Result<AlertRow, std::string> read_alert_row(const json::Value& object) {
  // Built and filled in place and returned as the one named result, so the row is never moved.
  quorvel_common::Result<AlertRow, std::string> row{std::in_place};
  if (auto read = json::read_record(object, ALERT_ROW_FIELDS, *row); !read) {
    // Fields are written straight into the row, so a failed read may leave it partly filled.
    // Assigning the error discards that partial row.
    row = quorvel_common::Err{std::move(read).error()};
  }
  return row;
}

quorvel_common::Result<AlertRow, std::string> read_alert_row(std::string_view json,
                                                             simdjson::dom::parser& parser) {
  // Declared ahead of the branches so that it is still alive while its root is being read.
  json::Document document;
  quorvel_common::Result<AlertRow, std::string> row{std::in_place};
  // `parsed` stays in scope for the whole chain, and the root is touched only once parsing has
  // succeeded. Malformed text therefore reports the parser's error, and well-formed text with
  // unsuitable members reports the record reader's.
  if (auto parsed = document.parse(json, parser); !parsed) {
    row = quorvel_common::Err{std::move(parsed).error()};
  } else if (auto read = json::read_record(document.root(), ALERT_ROW_FIELDS, *row); !read) {
    row = quorvel_common::Err{std::move(read).error()};
  }
  return row;
}

}  // namespace kestrune_core
