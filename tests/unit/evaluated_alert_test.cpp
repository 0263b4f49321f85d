#include "model/evaluated_alert.hpp"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <algorithm>

#include "json_members.hpp"
#include "test_time.hpp"

namespace kestrune_core {
namespace {

using kestrune_test::JsonMembers;
using kestrune_test::utc;

const char* const HOD_DETAILS =
    R"({"type":"hod_break","previous_hod":11.5,"percent_above_hod":4.35,"break_count":3,)"
    R"("bar_timestamp":"2024-03-05T12:29:00Z","first_break_ts":"2024-03-05T12:29:30Z",)"
    R"("acceleration_ratio":2.5})";

// A body with every member of the three parts, evaluation first, as producers write it.
JsonMembers full_body() {
  return JsonMembers({
      {"recommendation", R"("TAKE")"},
      {"confidence_score", "0.82"},
      {"total_points", "7"},
      {"historical_win_rate", "0.61"},
      {"sample_size", "143"},
      {"reasoning", R"(["Strong volume","Clean break of HOD"])"},
      {"evaluation_latency_us", "412"},
      {"quality_tier", R"("A")"},
      {"company_name", R"("Acme Robotics Inc.")"},
      {"industry", R"("Machinery")"},
      {"sector", R"("Industrials")"},
      {"avg_volume", "1250000"},
      {"gap_percent", "4.2"},
      {"previous_close", "10.0"},
      {"session_open", "10.4"},
      {"short_percent", "15.4"},
      {"market_cap", "45600000"},
      {"country", R"("US")"},
      {"float_shares", "12500000"},
      {"true_hod", "12.6"},
      {"watchlist_source", R"("gappers")"},
      {"reverse_split_date", R"("2023-11-02T00:00:00Z")"},
      {"is_etf", "false"},
      {"shortable_indicator", "1.0"},
      {"shortable_shares", "250000"},
      {"dollar_volume", "18500000.5"},
      {"has_breaking_news", "true"},
      {"breaking_news_keywords", R"(["FDA","approval"])"},
      {"news_sentiment", "0.7"},
      {"latest_news_ts", R"("2024-03-05T12:30:00.250Z")"},
      {"news_headline", R"("Acme wins FDA approval")"},
      {"is_contract_news", "true"},
      {"subscription_type", R"("pro")"},
      {"symbol", R"("ACME")"},
      {"timestamp", R"("2024-03-05T14:30:00+02:00")"},
      {"alert_type", R"("hod_break")"},
      {"price", "12"},
      {"volume", "1500000"},
      {"volume_ratio", "3.4"},
      {"session", R"("regular")"},
      {"details", HOD_DETAILS},
      {"data_source", R"("scanner-1")"},
  });
}

class EvaluatedAlertReader : public ::testing::Test {
 protected:
  quorvel_common::Result<EvaluatedAlert, std::string> read(const std::string& text) {
    text_ = text;
    return read_evaluated_alert(text_, parser_);
  }
  quorvel_common::Result<EvaluatedAlert, std::string> read(const JsonMembers& members) {
    return read(members.str());
  }
  // The reason without its position, for cases where the place is not the point.
  std::string reason(const JsonMembers& members) {
    auto alert = read(members);
    if (alert) return "accepted";
    const std::string& error = alert.error();
    return error.substr(0, error.find(" at line "));
  }

  simdjson::dom::parser parser_;
  std::string text_;
};

TEST_F(EvaluatedAlertReader, ReadsAllThreeParts) {
  auto alert = read(full_body());
  ASSERT_TRUE(alert) << alert.error();
  EXPECT_EQ(alert->recommendation, TradeRecommendation::Take);
  EXPECT_EQ(alert->confidence_score, 0.82);
  EXPECT_EQ(alert->total_points, 7);
  EXPECT_EQ(alert->historical_win_rate, 0.61);
  EXPECT_EQ(alert->sample_size, 143);
  EXPECT_EQ(alert->reasoning, (std::vector<std::string>{"Strong volume", "Clean break of HOD"}));
  EXPECT_EQ(alert->evaluation_latency_us, 412U);

  const EnrichedAlert& e = alert->enriched;
  EXPECT_EQ(e.quality_tier, QualityTier::A);
  EXPECT_EQ(e.company_name, "Acme Robotics Inc.");
  EXPECT_EQ(e.industry, "Machinery");
  EXPECT_EQ(e.sector, "Industrials");
  EXPECT_EQ(e.avg_volume, 1'250'000);
  EXPECT_EQ(e.gap_percent, 4.2);
  EXPECT_EQ(e.previous_close, 10.0);
  EXPECT_EQ(e.session_open, 10.4);
  EXPECT_EQ(e.short_percent, 15.4);
  EXPECT_EQ(e.market_cap, 45'600'000.0);
  EXPECT_EQ(e.country, "US");
  EXPECT_EQ(e.float_shares, 12'500'000);
  EXPECT_EQ(e.true_hod, 12.6);
  EXPECT_EQ(e.watchlist_source, "gappers");
  EXPECT_EQ(e.reverse_split_date, utc(2023, 11, 2, 0, 0, 0));
  EXPECT_EQ(e.is_etf, false);
  EXPECT_EQ(e.shortable_indicator, 1.0);
  EXPECT_EQ(e.shortable_shares, 250'000);
  EXPECT_EQ(e.dollar_volume, 18'500'000.5);
  EXPECT_EQ(e.has_breaking_news, true);
  EXPECT_EQ(e.breaking_news_keywords, (std::vector<std::string>{"FDA", "approval"}));
  EXPECT_EQ(e.news_sentiment, 0.7F);
  EXPECT_EQ(e.latest_news_ts, utc(2024, 3, 5, 12, 30, 0, 250'000'000));
  EXPECT_EQ(e.news_headline, "Acme wins FDA approval");
  EXPECT_EQ(e.is_contract_news, true);
  EXPECT_EQ(e.subscription_type, "pro");

  const BaseAlert& b = e.base;
  EXPECT_EQ(b.symbol, "ACME");
  EXPECT_EQ(b.timestamp, utc(2024, 3, 5, 12, 30, 0));
  EXPECT_EQ(b.alert_type, AlertType::HodBreak);
  EXPECT_EQ(b.price, 12.0);
  EXPECT_EQ(b.volume, 1'500'000);
  EXPECT_EQ(b.volume_ratio, 3.4);
  EXPECT_EQ(b.session, TradingSession::Regular);
  EXPECT_EQ(b.data_source, "scanner-1");
  EXPECT_EQ(b.details, AlertDetails(HodBreak{11.5, 4.35, 3, utc(2024, 3, 5, 12, 29, 0),
                                             utc(2024, 3, 5, 12, 29, 30), 2.5}));
}

TEST_F(EvaluatedAlertReader, AbsentAndNullOptionalsHoldNoValue) {
  JsonMembers body = full_body();
  for (const char* name :
       {"total_points", "historical_win_rate", "sample_size", "company_name", "avg_volume",
        "breaking_news_keywords", "has_breaking_news", "data_source"}) {
    body.drop(name);
  }
  body.set("is_etf", "null").set("is_contract_news", "null").set("news_sentiment", "null");
  auto alert = read(body);
  ASSERT_TRUE(alert) << alert.error();
  EXPECT_EQ(alert->total_points, 0);
  EXPECT_FALSE(alert->historical_win_rate);
  EXPECT_FALSE(alert->sample_size);
  EXPECT_FALSE(alert->enriched.company_name);
  EXPECT_FALSE(alert->enriched.avg_volume);
  EXPECT_FALSE(alert->enriched.breaking_news_keywords);
  EXPECT_FALSE(alert->enriched.has_breaking_news);
  EXPECT_FALSE(alert->enriched.is_etf);
  EXPECT_FALSE(alert->enriched.is_contract_news);
  EXPECT_FALSE(alert->enriched.news_sentiment);
  EXPECT_FALSE(alert->enriched.base.data_source);
}

struct BodyCase {
  const char* title;
  std::vector<std::pair<std::string, std::optional<std::string>>> changes;  // none: drop
  const char* reason;
};

void apply(JsonMembers& body, const BodyCase& c) {
  for (const auto& [name, value] : c.changes) body.change(name, value);
}

TEST_F(EvaluatedAlertReader, MemberRules) {
  const BodyCase cases[] = {
      {"unknown top-level member", {{"trace_id", R"({"a":[1]})"}}, "accepted"},
      {"missing quality tier", {{"quality_tier", {}}}, "missing field `quality_tier`"},
      {"missing session", {{"session", {}}}, "missing field `session`"},
      {"null total points", {{"total_points", "null"}}, "invalid type: null, expected i32"},
      {"closed session",
       {{"session", R"("closed")"}},
       "unknown variant `closed`, expected one of `premarket`, `regular`, `afterhours`, "
       "`unknown`"},
      {"unknown session", {{"session", R"("unknown")"}}, "accepted"},
      {"negative latency",
       {{"evaluation_latency_us", "-1"}},
       "invalid value: integer `-1`, expected u64"},
      {"fractional latency",
       {{"evaluation_latency_us", "1.5"}},
       "invalid type: floating point `1.5`, expected u64"},
      {"largest latency", {{"evaluation_latency_us", "18446744073709551615"}}, "accepted"},
      {"missing latency", {{"evaluation_latency_us", {}}}, "missing field `evaluation_latency_us`"},
      {"required evaluation fields in table order",
       {{"reasoning", {}}, {"confidence_score", {}}},
       "missing field `confidence_score`"},
      {"required base fields in table order",
       {{"details", {}}, {"price", {}}},
       "missing field `price`"},
      {"fractional volume",
       {{"volume", "1500.0"}},
       "invalid type: floating point `1500.0`, expected i64"},
      {"integer confidence score", {{"confidence_score", "1"}}, "accepted"},
      {"timestamp without offset",
       {{"timestamp", R"("2024-03-05T14:30:00")"}},
       "invalid value: string \"2024-03-05T14:30:00\", expected an RFC 3339 date-time with "
       "offset (premature end of input)"},
      {"details not an object",
       {{"details", R"("hod_break")"}},
       "invalid type: string \"hod_break\", expected internally tagged enum AlertDetails"},
      {"keywords null", {{"breaking_news_keywords", "null"}}, "accepted"},
      {"integer sentiment", {{"news_sentiment", "1"}}, "accepted"},
  };
  for (const BodyCase& c : cases) {
    JsonMembers body = full_body();
    apply(body, c);
    EXPECT_EQ(reason(body), c.reason) << c.title;
  }
}

// The evaluation fields are checked before the enrichment fields, and those before the base
// fields, wherever the members stand in the body.
TEST_F(EvaluatedAlertReader, FlattenedPartsFailInTheirOrder) {
  const BodyCase cases[] = {
      {"evaluation missing beats an earlier base type error",
       {{"price", R"("x")"}, {"reasoning", {}}},
       "missing field `reasoning`"},
      {"evaluation type error beats an earlier enrichment type error",
       {{"quality_tier", R"("Z")"}, {"evaluation_latency_us", {}}, {"evaluation_latency_us", "-5"}},
       "invalid value: integer `-5`, expected u64"},
      {"enrichment type error beats a missing base field",
       {{"symbol", {}}, {"country", "1"}},
       "invalid type: integer `1`, expected a string"},
      {"enrichment missing beats an earlier base type error",
       {{"price", R"("x")"}, {"quality_tier", {}}},
       "missing field `quality_tier`"},
      {"base type error surfaces once the others are complete",
       {{"price", R"("x")"}},
       "invalid type: string \"x\", expected f64"},
      {"first failure of a part in member order",
       {{"country", "1"}, {"sector", "2"}},
       "invalid type: integer `2`, expected a string"},
  };
  for (const BodyCase& c : cases) {
    JsonMembers body = full_body();
    apply(body, c);
    EXPECT_EQ(reason(body), c.reason) << c.title;
  }
}

TEST_F(EvaluatedAlertReader, DuplicatesAreRefusedInEveryPart) {
  for (const char* name : {"confidence_score", "quality_tier", "volume", "details"}) {
    JsonMembers body = full_body();
    const std::string value = name == std::string("details")        ? HOD_DETAILS
                              : name == std::string("quality_tier") ? R"("B")"
                                                                    : "1";
    body.add(name, value);
    EXPECT_EQ(reason(body), std::string("duplicate field `") + name + "`") << name;
  }
}

struct DetailsCase {
  JsonMembers members;  // every field, each with a value no other field of the kind has
  AlertDetails expected;
  std::vector<std::string> optional;  // the fields that may be absent
  const char* first_required;         // in table order
};

TEST_F(EvaluatedAlertReader, EachDetailsVariantWithItsRequiredFields) {
  const auto quote = [](const char* text) { return std::string("\"") + text + "\""; };
  const DetailsCase cases[] = {
      {JsonMembers({{"type", quote("hod_break")},
                    {"previous_hod", "11.5"},
                    {"percent_above_hod", "4.35"},
                    {"break_count", "3"},
                    {"bar_timestamp", quote("2024-03-05T12:29:00Z")},
                    {"first_break_ts", quote("2024-03-05T12:29:30Z")},
                    {"acceleration_ratio", "2.5"}}),
       HodBreak{11.5, 4.35, 3, utc(2024, 3, 5, 12, 29, 0), utc(2024, 3, 5, 12, 29, 30), 2.5},
       {"bar_timestamp", "first_break_ts", "acceleration_ratio"},
       "previous_hod"},
      {JsonMembers({{"type", quote("lod_break")},
                    {"previous_lod", "9.5"},
                    {"percent_below_lod", "2.25"},
                    {"break_count", "2"},
                    {"bar_timestamp", quote("2024-03-05T12:28:00Z")},
                    {"first_break_ts", quote("2024-03-05T12:28:30Z")}}),
       LodBreak{9.5, 2.25, 2, utc(2024, 3, 5, 12, 28, 0), utc(2024, 3, 5, 12, 28, 30)},
       {"bar_timestamp", "first_break_ts"},
       "previous_lod"},
      {JsonMembers({{"type", quote("volume_acceleration")},
                    {"acceleration_ratio", "3.25"},
                    {"early_volume_avg", "100"},
                    {"recent_volume_avg", "400"},
                    {"recent_volume_total", "2400"},
                    {"window_seconds", "60"},
                    {"price_change_pct", "1.75"},
                    {"bar_timestamp", quote("2024-03-05T12:27:00Z")}}),
       VolumeAcceleration{3.25, 100, 400, 2400, 60, 1.75, utc(2024, 3, 5, 12, 27, 0)},
       {"price_change_pct", "bar_timestamp"},
       "acceleration_ratio"},
      {JsonMembers({{"type", quote("top_reversal")},
                    {"tier", quote("strong")},
                    {"gain_from_recent_low_pct", "12.5"},
                    {"hod", "13.0"},
                    {"hod_breaks", "4"},
                    {"signals", R"(["a","b","c"])"},
                    {"rsi", "71.5"},
                    {"message", quote("top")}}),
       TopReversal{"strong", 12.5, 13.0, 4, {"a", "b", "c"}, 71.5, "top"},
       {"rsi"},
       "tier"},
      {JsonMembers({{"type", quote("bottom_reversal")},
                    {"tier", quote("weak")},
                    {"decline_from_recent_high_pct", "8.0"},
                    {"lod", "9.0"},
                    {"lod_breaks", "1"},
                    {"signals", R"(["d"])"},
                    {"rsi", "28.5"},
                    {"message", quote("bottom")}}),
       BottomReversal{"weak", 8.0, 9.0, 1, {"d"}, 28.5, "bottom"},
       {"rsi"},
       "tier"},
      {JsonMembers({{"type", quote("squeeze")},
                    {"apex_bars", "7"},
                    {"apex_price", "12.4"},
                    {"high_slope", "-0.1"},
                    {"low_slope", "0.1"},
                    {"spread_pct", "1.25"},
                    {"vwap", "12.1"},
                    {"apex_vs_vwap_pct", "2.5"},
                    {"candles_analyzed", "40"},
                    {"shape", quote("triangle")},
                    {"message", quote("coil")}}),
       Squeeze{{7, 12.4, -0.1, 0.1, 1.25, 12.1, 2.5, 40, "triangle", "coil"}},
       {},
       "apex_bars"},
      // The tag may come last.
      {JsonMembers({{"apex_bars", "3"},
                    {"apex_price", "12.6"},
                    {"high_slope", "-0.2"},
                    {"low_slope", "0.2"},
                    {"spread_pct", "0.5"},
                    {"vwap", "12.3"},
                    {"apex_vs_vwap_pct", "2.75"},
                    {"candles_analyzed", "41"},
                    {"shape", quote("wedge")},
                    {"message", quote("tight")},
                    {"type", quote("micro_squeeze")}}),
       MicroSqueeze{{3, 12.6, -0.2, 0.2, 0.5, 12.3, 2.75, 41, "wedge", "tight"}},
       {},
       "apex_bars"},
  };
  for (const DetailsCase& c : cases) {
    const std::string details = c.members.str();
    auto alert = read(full_body().set("details", details));
    ASSERT_TRUE(alert) << details << ": " << alert.error();
    EXPECT_EQ(alert->enriched.base.details, c.expected) << details;

    // One field dropped: refused when required, accepted when not.
    for (const auto& [name, value] : c.members.members()) {
      if (name == "type") continue;
      const bool optional = std::ranges::find(c.optional, name) != c.optional.end();
      EXPECT_EQ(reason(full_body().set("details", JsonMembers(c.members).drop(name).str())),
                optional ? "accepted" : "missing field `" + name + "`")
          << details << " without " << name;
    }
    // With only the tag, the first required field in table order is named.
    const std::string tag = JsonMembers({{"type", c.members.get("type")}}).str();
    EXPECT_EQ(reason(full_body().set("details", tag)),
              std::string("missing field `") + c.first_required + "`")
        << tag;
  }
}

TEST_F(EvaluatedAlertReader, DetailsRules) {
  const BodyCase cases[] = {
      {"squeeze without shape",
       {{"details",
         R"({"type":"squeeze","apex_bars":7,"apex_price":12.4,"high_slope":-0.1,"low_slope":0.1,)"
         R"("spread_pct":1.25,"vwap":12.1,"apex_vs_vwap_pct":2.5,"candles_analyzed":40,)"
         R"("message":"m"})"}},
       "missing field `shape`"},
      {"upper-case tag",
       {{"details",
         R"({"type":"HOD_BREAK","previous_hod":1,"percent_above_hod":1,"break_count":1})"}},
       "unknown variant `HOD_BREAK`, expected one of `hod_break`, `lod_break`, "
       "`volume_acceleration`, `top_reversal`, `bottom_reversal`, `squeeze`, `micro_squeeze`"},
      {"no tag",
       {{"details", R"({"previous_hod":1,"percent_above_hod":1,"break_count":1})"}},
       "missing field `type`"},
      {"two tags",
       {{"details", R"({"type":"hod_break","previous_hod":1,"percent_above_hod":1,"break_count":1,)"
                    R"("type":"hod_break"})"}},
       "duplicate field `type`"},
      {"tag after the fields",
       {{"details", R"({"previous_hod":1,"percent_above_hod":1,"break_count":1,)"
                    R"("type":"hod_break"})"}},
       "accepted"},
      // The tag is examined before the fields, wherever it stands.
      {"second tag after a wrongly typed field",
       {{"details", R"({"type":"lod_break","previous_lod":"x","percent_below_lod":1,)"
                    R"("break_count":1,"type":"lod_break"})"}},
       "duplicate field `type`"},
      {"unknown tag after a wrongly typed field",
       {{"details", R"({"previous_lod":"x","type":"LOD"})"}},
       "unknown variant `LOD`, expected one of `hod_break`, `lod_break`, "
       "`volume_acceleration`, `top_reversal`, `bottom_reversal`, `squeeze`, `micro_squeeze`"},
      {"repeated variant field",
       {{"details", R"({"type":"lod_break","previous_lod":1,"percent_below_lod":1,"break_count":1,)"
                    R"("previous_lod":2})"}},
       "duplicate field `previous_lod`"},
      {"tag not a string",
       {{"details", R"({"type":0})"}},
       "invalid type: integer `0`, expected one of `hod_break`, `lod_break`, "
       "`volume_acceleration`, `top_reversal`, `bottom_reversal`, `squeeze`, `micro_squeeze`"},
      {"unknown variant field ignored",
       {{"details",
         R"({"type":"lod_break","previous_lod":1,"percent_below_lod":1,"break_count":1,"x":[]})"}},
       "accepted"},
      {"break count out of range",
       {{"details",
         R"({"type":"lod_break","previous_lod":1,"percent_below_lod":1,"break_count":-1})"}},
       "invalid value: integer `-1`, expected u32"},
      {"details kind independent of alert type", {{"alert_type", R"("squeeze")"}}, "accepted"},
  };
  for (const BodyCase& c : cases) {
    JsonMembers body = full_body();
    apply(body, c);
    EXPECT_EQ(reason(body), c.reason) << c.title;
  }
}

TEST_F(EvaluatedAlertReader, TopReversalWithoutRsiHoldsNoValue) {
  auto alert = read(full_body().set(
      "details", R"({"type":"top_reversal","tier":"t","gain_from_recent_low_pct":1,"hod":2,)"
                 R"("hod_breaks":3,"signals":["s"],"message":"m"})"));
  ASSERT_TRUE(alert) << alert.error();
  const auto& top = std::get<TopReversal>(alert->enriched.base.details);
  EXPECT_FALSE(top.rsi);
  EXPECT_EQ(top.signals, std::vector<std::string>{"s"});
  EXPECT_EQ(top.hod_breaks, 3U);
}

TEST_F(EvaluatedAlertReader, BodyMustBeExactlyOneObject) {
  const std::string body = full_body().str();
  const std::pair<std::string, std::string> cases[] = {
      {body + "\n", "accepted"},
      {" \t" + body + "\r\n ", "accepted"},
      {body + "{}", "trailing characters at line 1 column " + std::to_string(body.size() + 1)},
      {body + "\n" + body, "trailing characters at line 2 column 1"},
      {"[1,2]", "invalid type: sequence, expected struct EvaluatedAlert at line 1 column 1"},
      {"\"alert\"",
       "invalid type: string \"alert\", expected struct EvaluatedAlert at line 1 column 1"},
      {"null", "invalid type: null, expected struct EvaluatedAlert at line 1 column 1"},
      {"{\"noise\": [1, 2,], " + body.substr(1),
       "invalid JSON: The JSON document has an improper "
       "structure: missing or superfluous commas, "
       "braces, missing keys, etc."},
  };
  for (const auto& [text, expected] : cases) {
    auto alert = read(text);
    EXPECT_EQ(alert ? std::string("accepted") : alert.error(), expected) << text;
  }
}

TEST_F(EvaluatedAlertReader, MissingFieldIsPlacedAtTheClosingBrace) {
  auto alert = read("{\n  \"recommendation\": \"PASS\"\n}");
  ASSERT_FALSE(alert);
  EXPECT_EQ(alert.error(), "missing field `confidence_score` at line 3 column 1");
}

TEST_F(EvaluatedAlertReader, OneParserServesManyMessages) {
  const std::string good = full_body().str();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(read(good));
    ASSERT_FALSE(read("{\"x\":"));
    ASSERT_FALSE(read(full_body().drop("symbol")));
  }
  auto alert = read(full_body().set("symbol", R"("LAST")"));
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->enriched.base.symbol, "LAST");
}

}  // namespace
}  // namespace kestrune_core
