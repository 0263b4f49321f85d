// The two wire forms of an alert (the WebSocket row, the evaluated alert of the broker) and
// the malformed bodies made from it.
#include <simdjson.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>
#include <cctype>
#include <span>
#include <stdexcept>

#include "document_parts.hpp"
#include "feed_documents.hpp"
#include "model/alert_conversion.hpp"
#include "model/compact_number.hpp"
#include "model/date_time.hpp"
#include "model/evaluated_alert.hpp"
#include "model/utf8.hpp"

namespace kestrune_feed {
namespace json = boost::json;
using namespace detail;

namespace {

// The choices for `watchlist_source` in `evaluated_alert`. They are views of string literals, so a
// picked one stays valid for the whole run.
constexpr std::array<std::string_view, 3> watchlist_sources = {"gappers", "low_float", "news"};

// Writes an optional member: its value, or null / nothing for an absent one.
class Members {
 public:
  // Keeps a reference to the object, so the object must outlive the helper. `nulls` comes from the
  // scenario's `null_optionals` and settles for the whole document how absent members look.
  Members(json::object& o, bool nulls) : o_(o), nulls_(nulls) {}
  template <class T>
  void optional(std::string_view key, const std::optional<T>& v) {
    // With `short_percent` absent, `nulls_` true writes `"short_percent": null` and `nulls_` false
    // leaves the key out. A reader has to accept both.
    if (v)
      o_[key] = json::value_from(*v);
    else if (nulls_)
      o_[key] = nullptr;
  }
  // An empty text counts as absent, so it goes out as null or not at all, not as `""`.
  void optional_text(std::string_view key, std::string_view v) {
    optional(key, v.empty() ? std::nullopt : std::optional<std::string>(v));
  }

 private:
  json::object& o_;
  bool nulls_;
};

// Carries absence through the formatting: no time stays no value, and `Members` then decides
// between null and no key.
std::optional<std::string> maybe_time(const std::optional<Instant>& t) {
  if (!t) return std::nullopt;
  return kestrune_feed::time_text(*t);
}

// Zero days ago stands for no reverse split. Otherwise the alert's time is cut to the start of its
// day before the days are taken off: an alert on the 10th at 14:30 with 3 days gives the 7th at
// 00:00.
std::optional<Instant> reverse_split_date(const Scenario& s) {
  if (s.company->reverse_split_days_ago == 0) return std::nullopt;
  return Instant{std::chrono::floor<std::chrono::days>(s.at) -
                 std::chrono::days(s.company->reverse_split_days_ago)};
}

// Turns a figure that marks "unknown" by its value into an optional. The caller supplies the test
// because the marks differ: a short percent of 0 is a real figure, a market cap of 0 is not.
std::optional<double> known(double v, bool is_known) {
  return is_known ? std::optional<double>(v) : std::nullopt;
}

// Builds the nested `details` object, whose members depend on the alert's kind. The scenario keeps
// one `level`, `level_percent` and `break_count` for several kinds, and each case writes those it
// uses under that kind's own names.
json::object details_object(const Scenario& s) {
  json::object d;
  Members m(d, s.null_optionals);
  d["type"] = kestrune_core::wire_string(s.kind);
  // There is no default case: a kind not listed here would go out with nothing but its `type`.
  switch (s.kind) {
    case AlertType::HodBreak:
    case AlertType::LodBreak: {
      const bool high = s.kind == AlertType::HodBreak;
      d[high ? "previous_hod" : "previous_lod"] = s.level;
      d[high ? "percent_above_hod" : "percent_below_lod"] = s.level_percent;
      d["break_count"] = s.break_count;
      m.optional("bar_timestamp", maybe_time(s.bar_ts));
      m.optional("first_break_ts", maybe_time(s.first_break_ts));
      // For a low break the call is not made at all, so the key stays out even when absent members
      // are written as null.
      if (high) m.optional("acceleration_ratio", s.acceleration_ratio);
      break;
    }
    case AlertType::VolumeAcceleration:
      // A scenario of this kind must have a ratio, because it is read without a test; for a high
      // break it may be absent.
      d["acceleration_ratio"] = *s.acceleration_ratio;
      d["early_volume_avg"] = s.early_volume_avg;
      d["recent_volume_avg"] = s.recent_volume_avg;
      d["recent_volume_total"] = s.recent_volume_total;
      d["window_seconds"] = s.window_seconds;
      m.optional("price_change_pct", s.price_change_pct);
      m.optional("bar_timestamp", maybe_time(s.bar_ts));
      break;
    case AlertType::TopReversal:
    case AlertType::BottomReversal: {
      const bool top = s.kind == AlertType::TopReversal;
      d["tier"] = s.reversal_tier;
      d[top ? "gain_from_recent_low_pct" : "decline_from_recent_high_pct"] = s.level_percent;
      d[top ? "hod" : "lod"] = s.level;
      d[top ? "hod_breaks" : "lod_breaks"] = static_cast<std::uint64_t>(s.break_count);
      d["signals"] = to_array(s.signals);
      m.optional("rsi", s.rsi);
      d["message"] = s.message;
      break;
    }
    // Both kinds share one set of members, and only the `type` tag tells them apart. Here `level`
    // is the apex price and `level_percent` its distance from `vwap`.
    case AlertType::Squeeze:
    case AlertType::MicroSqueeze:
      d["apex_bars"] = s.apex_bars;
      d["apex_price"] = s.level;
      d["high_slope"] = s.high_slope;
      d["low_slope"] = s.low_slope;
      d["spread_pct"] = s.spread_pct;
      d["vwap"] = s.vwap;
      d["apex_vs_vwap_pct"] = s.level_percent;
      d["candles_analyzed"] = s.candles_analyzed;
      d["shape"] = s.shape;
      d["message"] = s.message;
      break;
  }
  return d;
}

}  // namespace

json::object alert_row(const Scenario& s) {
  // The row is the program's own conversion of the alert's evaluated form, so both wire forms
  // of an alert say the same.
  static thread_local simdjson::dom::parser parser;
  // The alert goes through JSON text and back, just as a received one would. The parser is kept
  // per thread because a simdjson parser holds one document at a time and reuses its buffers for
  // the next.
  const auto evaluated =
      kestrune_core::read_evaluated_alert(json::serialize(evaluated_alert(s)), parser);
  // The text was written a moment ago by `evaluated_alert`, so a failure means that writer and the
  // program's reader disagree. That is a programming error, hence the exception.
  if (!evaluated) {
    throw std::logic_error("the feed wrote an evaluated alert it cannot read: " +
                           evaluated.error());
  }
  const kestrune_core::AlertRow row = kestrune_core::to_alert_row(*evaluated);
  // Only the `utc` part of a row's time goes on the wire.
  const auto time = [](const std::optional<kestrune_core::LocalDateTime>& t) {
    return t ? std::optional(kestrune_core::format_rfc3339(t->utc)) : std::nullopt;
  };

  json::object o;
  Members m(o, s.null_optionals);
  o["timestamp"] = kestrune_core::format_rfc3339(row.timestamp.utc);
  m.optional("bar_timestamp", time(row.bar_timestamp));
  o["symbol"] = row.symbol;
  o["alert_type"] = kestrune_core::wire_string(row.alert_type);
  o["alert_type_code"] = kestrune_core::encode_utf8(row.alert_type_code);
  o["alert_type_display"] = row.alert_type_display;
  o["price"] = row.price;
  o["move_amount"] = row.move_amount;
  o["move_percent"] = row.move_percent;
  o["volume"] = row.volume;
  o["volume_display"] = row.volume_display;
  o["volume_ratio"] = row.volume_ratio;
  o["tier"] = kestrune_core::wire_string(row.tier);
  o["tier_display"] = row.tier_display;
  o["details"] = row.details;
  m.optional("country", row.country);
  m.optional("float_display", row.float_display);
  m.optional("float_shares", row.float_shares);
  m.optional("short_percent", row.short_percent);
  m.optional("reverse_split_date",
             row.reverse_split_date
                 ? std::optional(kestrune_core::format_rfc3339(*row.reverse_split_date))
                 : std::nullopt);
  m.optional("market_cap_display", row.market_cap_display);
  m.optional("company_name", row.company_name);
  m.optional("sector", row.sector);
  m.optional("industry", row.industry);
  m.optional("data_source", row.data_source);
  o["recommendation"] = kestrune_core::wire_string(row.recommendation);
  o["confidence_score"] = row.confidence_score;
  m.optional("historical_win_rate", row.historical_win_rate);
  m.optional("sample_size", row.sample_size);
  o["reasoning"] = to_array(row.reasoning);
  o["reversal_signals"] = to_array(row.reversal_signals);
  o["breaking_news_keywords"] = to_array(row.breaking_news_keywords);
  o["has_breaking_news"] = row.has_breaking_news;
  m.optional("news_sentiment", row.news_sentiment);
  // Passed on in the form the row holds it, unlike the times above that go through
  // `format_rfc3339`.
  m.optional("latest_news_ts", row.latest_news_ts);
  m.optional("news_headline", row.news_headline);
  m.optional("subscription_type", row.subscription_type);
  m.optional("break_count", row.break_count);
  m.optional("acceleration_ratio", row.acceleration_ratio);
  m.optional("break_velocity", row.break_velocity);
  m.optional("move_from_close", row.move_from_close);
  return o;
}

// Builds the body straight from the scenario. The order of the calls on `d` matters: each takes
// the next values of one stream, so adding, removing or moving a draw changes the figures drawn
// after it for the same seed and index.
json::object evaluated_alert(const Scenario& s) {
  const Company& c = *s.company;
  json::object o;
  Members m(o, s.null_optionals);
  // Figures of the enrichment that the program reads but does not show; drawn from the
  // scenario's own stream so they stay stable for a given alert.
  Draw d(s.seed, s.index, Stream::enrichment);

  // Evaluation.
  o["recommendation"] = kestrune_core::wire_string(s.recommendation);
  o["confidence_score"] = s.confidence_score;
  o["total_points"] = s.total_points;
  m.optional("historical_win_rate", s.historical_win_rate);
  m.optional("sample_size", s.sample_size);
  o["reasoning"] = to_array(s.reasoning);
  o["evaluation_latency_us"] = s.evaluation_latency_us;

  // Enrichment.
  o["quality_tier"] = kestrune_core::wire_string(s.tier);
  m.optional_text("company_name", c.name);
  m.optional_text("industry", c.industry);
  m.optional_text("sector", c.sector);
  o["avg_volume"] = c.avg_volume;
  std::optional<double> session_open;
  // The open lies between 5% below and 25% above the previous close. Without a previous close
  // nothing is drawn here, and the later draws start earlier in the stream.
  if (s.previous_close) session_open = quote(*s.previous_close * (1 + d.between(-0.05, 0.25)));
  // `session_open` is set exactly when `previous_close` is, so one test covers both. The gap is
  // taken from the open as it is sent, so the three members agree: a close of 4.00 and an open of
  // 4.50 give 12.5.
  m.optional("gap_percent",
             s.previous_close
                 ? std::optional(
                       round_to((*session_open - *s.previous_close) / *s.previous_close * 100, 2))
                 : std::nullopt);
  m.optional("previous_close", s.previous_close);
  m.optional("session_open", session_open);
  m.optional("short_percent", known(c.short_percent, c.short_percent >= 0));
  m.optional("market_cap", known(c.market_cap, c.market_cap > 0));
  m.optional_text("country", c.country);
  m.optional("float_shares", c.float_shares > 0 ? std::optional(c.float_shares) : std::nullopt);
  // The price may already have passed the level: level 5.10 and price 5.25 give 5.25. Other kinds
  // get no such key, not even a null.
  if (s.kind == AlertType::HodBreak || s.kind == AlertType::TopReversal)
    m.optional("true_hod", std::optional(std::max(s.price, s.level)));
  // The pick is drawn only when the chance comes up, so this member uses a varying number of
  // draws.
  m.optional("watchlist_source",
             d.chance(0.5)
                 ? std::optional(d.pick(std::span<const std::string_view>(watchlist_sources)))
                 : std::nullopt);
  m.optional("reverse_split_date", maybe_time(reverse_split_date(s)));
  // Either false or absent; true is not produced.
  m.optional("is_etf", d.chance(0.6) ? std::optional(false) : std::nullopt);
  m.optional("shortable_indicator",
             d.chance(0.5) ? std::optional(static_cast<double>(d.integer(1, 3))) : std::nullopt);
  m.optional("shortable_shares",
             d.chance(0.5) ? std::optional<std::int64_t>(d.integer(0, 2'000'000)) : std::nullopt);
  // This value is present in every alert; it is wrapped because `optional` deduces its type from a
  // `std::optional`.
  m.optional("dollar_volume", std::optional(round_to(s.price * static_cast<double>(s.volume), 2)));
  // Without news none of these keys appears, whatever `null_optionals` says.
  if (s.news) {
    o["has_breaking_news"] = s.news->has_breaking_news;
    if (s.news->has_breaking_news) o["breaking_news_keywords"] = to_array(s.news->keywords);
    m.optional("news_sentiment", s.news->sentiment);
    m.optional("latest_news_ts", maybe_time(s.news->latest_ts));
    m.optional("news_headline", s.news->headline);
    // The keywords are looked at only for breaking news, which must therefore come with at least
    // one keyword; `front()` on an empty list is undefined.
    m.optional("is_contract_news",
               std::optional(s.news->has_breaking_news && s.news->keywords.front() == "contract"));
  }
  m.optional("subscription_type", s.subscription_type);

  // The detected alert.
  o["symbol"] = c.symbol;
  o["timestamp"] = time_text(s.at);
  o["alert_type"] = kestrune_core::wire_string(s.kind);
  o["price"] = s.price;
  o["volume"] = s.volume;
  o["volume_ratio"] = s.volume_ratio;
  o["session"] = kestrune_core::wire_string(s.session);
  o["details"] = details_object(s);
  m.optional("data_source", s.data_source);
  return o;
}

// Starts from a valid body and applies one fault, so a reader's refusal can be traced to it. The
// remainder lets a caller pass a running counter and cycle through the kinds.
std::string malformed_body(const Scenario& s, int fault) {
  json::object o = evaluated_alert(s);
  switch (fault % malformed_kind_count) {
    case 0: {  // cut short, as by a producer that died mid-write
      const auto text = json::serialize(o);
      // Half of the text has lost at least the closing brace, so it cannot be a complete JSON
      // document. The cut counts bytes and may split a UTF-8 character.
      return text.substr(0, text.size() / 2);
    }
    case 1:  // a required member missing
      o.erase("quality_tier");
      return json::serialize(o);
    case 2:  // an integer sent as display text
      o["volume"] = kestrune_core::format_volume(s.volume);
      return json::serialize(o);
    case 3: {  // a details tag the program does not know
      // A reference into `o`, so the new tag is part of what is serialized below.
      auto& details = o["details"].as_object();
      std::string tag(kestrune_core::wire_string(s.kind));
      // The cast is needed because `toupper` is undefined for a negative `char`. The other details
      // stay as they were, leaving the tag as the only fault.
      for (auto& ch : tag) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      details["type"] = tag;
      return json::serialize(o);
    }
    case 4: {  // two documents in one body
      const auto text = json::serialize(o);
      // Each half is valid by itself, so the fault shows only to a reader that checks for content
      // after the first document.
      return text + text;
    }
    default:  // not an object at all
      // The text is valid JSON, an array with the alert as its one element, so it has to be
      // refused for its root type, not its syntax.
      return json::serialize(json::array{o});
  }
}

}  // namespace kestrune_feed
