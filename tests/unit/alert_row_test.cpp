/*
 * Checks the reader that turns the JSON text of one alert into a row, or into a reason for
 * refusing it. Tests start from a full or a minimal set of members, change, drop or add some, and
 * pass them to the fixture, which writes the text and parses it. Accepted rows are compared field
 * by field; refused ones by the exact error message, with its position where the place matters.
 * The fixture fixes the time zone first, because the reader stores a local offset with each row's
 * timestamps.
 */
#include "model/alert_row.hpp"

#include <gtest/gtest.h>
#include <simdjson.h>

#include "json_members.hpp"
#include "test_time.hpp"

namespace kestrune_core {
namespace {

using kestrune_test::JsonMembers;
using kestrune_test::utc;

// Every member of a row, in declaration order.
JsonMembers full_row() {
  // Values are raw JSON, so a string carries its own quotes and a number is written as it should
  // appear in the text. The timestamp's offset of +02:00 differs from the fixed zone on purpose:
  // it shows which of the two ends up in the row.
  return JsonMembers({
      {"timestamp", R"("2024-03-05T14:30:00+02:00")"},
      {"bar_timestamp", R"("2024-03-05T12:29:00Z")"},
      {"symbol", R"("ACME")"},
      {"alert_type", R"("hod_break")"},
      {"alert_type_code", R"("H")"},
      {"alert_type_display", R"("HOD Break")"},
      {"price", "12.5"},
      {"move_amount", "0.5"},
      {"move_percent", "4.17"},
      {"volume", "1500000"},
      {"volume_display", R"("1.5M")"},
      {"volume_ratio", "3.4"},
      {"tier", R"("A")"},
      {"tier_display", R"("A")"},
      {"details", R"("Lvl: $12.00")"},
      {"country", R"("US")"},
      {"float_display", "\"12.5M(15%)\""},
      {"float_shares", "12500000"},
      {"short_percent", "15.4"},
      {"reverse_split_date", R"("2023-11-02T00:00:00Z")"},
      {"market_cap_display", R"("$46M")"},
      {"company_name", R"("Acme Robotics")"},
      {"sector", R"("Industrials")"},
      {"industry", R"("Machinery")"},
      {"data_source", R"("scanner-1")"},
      {"recommendation", R"("CAUTION")"},
      {"confidence_score", "0.82"},
      {"historical_win_rate", "0.61"},
      {"sample_size", "143"},
      {"reasoning", R"(["Strong volume","Clean break"])"},
      {"reversal_signals", R"(["rsi_divergence"])"},
      {"breaking_news_keywords", R"(["FDA"])"},
      {"has_breaking_news", "true"},
      {"news_sentiment", "0.7"},
      {"latest_news_ts", R"("2024-03-05T12:30:00.250+00:00")"},
      {"news_headline", R"("Acme wins approval")"},
      {"subscription_type", R"("pro")"},
      {"break_count", "3"},
      {"acceleration_ratio", "2.5"},
      {"break_velocity", "6.0"},
      {"move_from_close", "25.0"},
  });
}

// Only the required members.
JsonMembers minimal_row() {
  // Built by dropping from the full row, so the shared values stay the same. A new optional member
  // has to be named in this list too, or the row is no longer minimal. `reasoning` stays, since it
  // is required although a list.
  JsonMembers row = full_row();
  for (const char* name : {"bar_timestamp",      "country",           "float_display",
                           "float_shares",       "short_percent",     "reverse_split_date",
                           "market_cap_display", "company_name",      "sector",
                           "industry",           "data_source",       "historical_win_rate",
                           "sample_size",        "reversal_signals",  "breaking_news_keywords",
                           "has_breaking_news",  "news_sentiment",    "latest_news_ts",
                           "news_headline",      "subscription_type", "break_count",
                           "acceleration_ratio", "break_velocity",    "move_from_close"}) {
    row.drop(name);
  }
  return row;
}

class AlertRowReader : public ::testing::Test {
 protected:
  void SetUp() override { kestrune_test::use_fixed_time_zone(); }

  // Keeps the text in a member, so that a test can look up a position in it after the call.
  quorvel_common::Result<AlertRow, std::string> read(const JsonMembers& members) {
    text_ = members.str();
    return read_alert_row(text_, parser_);
  }

  // The reason without its position, for cases where the place is not the point.
  std::string reason(const JsonMembers& members) {
    // Gives "accepted" for a row that was read, so one table can hold good and bad input alike.
    auto row = read(members);
    if (row) return "accepted";
    const std::string& error = row.error();
    // If the error has no position, find returns npos and substr keeps the whole message.
    return error.substr(0, error.find(" at line "));
  }

  // One parser serves the reads of a test in turn; in simdjson each parse invalidates the document
  // of the one before.
  simdjson::dom::parser parser_;
  std::string text_;
};

TEST_F(AlertRowReader, ReadsEveryField) {
  auto row = read(full_row());
  ASSERT_TRUE(row) << row.error();
  // 14:30 at +02:00 is 12:30 UTC.
  EXPECT_EQ(row->timestamp.utc, utc(2024, 3, 5, 12, 30, 0));
  // The offset comes from the fixed time zone, one hour, and not from the two hours in the text.
  EXPECT_EQ(row->timestamp.offset_seconds, 3600);
  // Written with Z in the text, the bar time gets the same local offset.
  EXPECT_EQ(row->bar_timestamp, (LocalDateTime{utc(2024, 3, 5, 12, 29, 0), 3600}));
  EXPECT_EQ(row->symbol, "ACME");
  EXPECT_EQ(row->alert_type, AlertType::HodBreak);
  EXPECT_EQ(row->alert_type_code, U'H');
  EXPECT_EQ(row->alert_type_display, "HOD Break");
  EXPECT_EQ(row->price, 12.5);
  EXPECT_EQ(row->move_amount, 0.5);
  EXPECT_EQ(row->move_percent, 4.17);
  EXPECT_EQ(row->volume, 1'500'000);
  EXPECT_EQ(row->volume_display, "1.5M");
  EXPECT_EQ(row->volume_ratio, 3.4);
  EXPECT_EQ(row->tier, QualityTier::A);
  EXPECT_EQ(row->tier_display, "A");
  EXPECT_EQ(row->details, "Lvl: $12.00");
  EXPECT_EQ(row->country, "US");
  EXPECT_EQ(row->float_display, "12.5M(15%)");
  EXPECT_EQ(row->float_shares, 12'500'000);
  EXPECT_EQ(row->short_percent, 15.4);
  EXPECT_EQ(row->reverse_split_date, utc(2023, 11, 2, 0, 0, 0));
  EXPECT_EQ(row->market_cap_display, "$46M");
  EXPECT_EQ(row->company_name, "Acme Robotics");
  EXPECT_EQ(row->sector, "Industrials");
  EXPECT_EQ(row->industry, "Machinery");
  EXPECT_EQ(row->data_source, "scanner-1");
  EXPECT_EQ(row->recommendation, TradeRecommendation::Caution);
  EXPECT_EQ(row->confidence_score, 0.82);
  EXPECT_EQ(row->historical_win_rate, 0.61);
  EXPECT_EQ(row->sample_size, 143);
  EXPECT_EQ(row->reasoning, (std::vector<std::string>{"Strong volume", "Clean break"}));
  EXPECT_EQ(row->reversal_signals, std::vector<std::string>{"rsi_divergence"});
  EXPECT_EQ(row->breaking_news_keywords, std::vector<std::string>{"FDA"});
  EXPECT_TRUE(row->has_breaking_news);
  // Held as a float, so the expected value needs the F: 0.7 as a double would not compare equal.
  EXPECT_EQ(row->news_sentiment, 0.7F);
  // Kept as the text that came in, fraction and offset included, rather than parsed into a time.
  EXPECT_EQ(row->latest_news_ts, "2024-03-05T12:30:00.250+00:00");
  EXPECT_EQ(row->news_headline, "Acme wins approval");
  EXPECT_EQ(row->subscription_type, "pro");
  EXPECT_EQ(row->break_count, 3U);
  EXPECT_EQ(row->acceleration_ratio, 2.5);
  EXPECT_EQ(row->break_velocity, 6.0);
  EXPECT_EQ(row->move_from_close, 25.0);
}

// Absent lists become empty and an absent flag becomes false; other optional members hold no
// value, so a reader of the row can tell "unknown" from 0.
TEST_F(AlertRowReader, AbsentOptionalFieldsHoldNoValueAndListsAreEmpty) {
  auto row = read(minimal_row());
  ASSERT_TRUE(row) << row.error();
  EXPECT_TRUE(row->reversal_signals.empty());
  EXPECT_TRUE(row->breaking_news_keywords.empty());
  EXPECT_FALSE(row->has_breaking_news);
  EXPECT_FALSE(row->bar_timestamp);
  EXPECT_FALSE(row->country);
  EXPECT_FALSE(row->float_shares);
  EXPECT_FALSE(row->news_sentiment);
  EXPECT_FALSE(row->break_count);
  EXPECT_FALSE(row->move_from_close);
}

TEST_F(AlertRowReader, NullMeansNoValueOnlyForOptionalFields) {
  // Holds for optional single values only: a null list or a null required text is refused, as the
  // table of member rules shows.
  auto row = read(full_row().set("country", "null").set("break_count", "null"));
  ASSERT_TRUE(row) << row.error();
  EXPECT_FALSE(row->country);
  EXPECT_FALSE(row->break_count);
}

struct RowCase {
  const char* title;
  std::vector<std::pair<std::string, std::optional<std::string>>> changes;  // none: drop
  // The message without its position, or "accepted".
  const char* reason;
};

TEST_F(AlertRowReader, MemberRules) {
  // Each case starts again from the full row. Numbers are checked at the edges of their types:
  // 4294967295 is the largest u32 and passes, 2147483648 is one above the largest i32 and fails.
  // Integers pass for floating-point members, but 1500.0 fails for a whole number. With two
  // members missing, the one earlier in the row is named, whatever the order in the case. Control
  // characters are escaped in the message, so a line feed or a terminal sequence from the input is
  // not repeated raw.
  const RowCase cases[] = {
      {"reasoning is required although a list", {{"reasoning", {}}}, "missing field `reasoning`"},
      {"first missing in table order", {{"price", {}}, {"symbol", {}}}, "missing field `symbol`"},
      {"missing timestamp", {{"timestamp", {}}}, "missing field `timestamp`"},
      {"null list", {{"reversal_signals", "null"}}, "invalid type: null, expected a sequence"},
      {"null required text", {{"symbol", "null"}}, "invalid type: null, expected a string"},
      {"volume with a fraction",
       {{"volume", "1500.0"}},
       "invalid type: floating point `1500.0`, expected i64"},
      {"negative volume", {{"volume", "-3"}}, "accepted"},
      {"integer price", {{"price", "12"}}, "accepted"},
      {"two-letter code",
       {{"alert_type_code", R"("HX")"}},
       "invalid value: string \"HX\", expected a character"},
      {"empty code",
       {{"alert_type_code", R"("")"}},
       "invalid value: string \"\", expected a character"},
      {"lower-case tier",
       {{"tier", R"("a")"}},
       "unknown variant `a`, expected one of `A`, `B`, `C`"},
      {"tier with a line feed, an escape and a C1 control",
       {{"tier", R"("a\nb\u001b[2J\u0085")"}},
       "unknown variant `a\\nb\\u{1b}[2J\\u{85}`, expected one of `A`, `B`, `C`"},
      {"unknown alert type",
       {{"alert_type", R"("Squeeze")"}},
       "unknown variant `Squeeze`, expected one of `hod_break`, `lod_break`, "
       "`volume_acceleration`, `top_reversal`, `bottom_reversal`, `squeeze`, `micro_squeeze`"},
      {"unknown recommendation",
       {{"recommendation", R"("take")"}},
       "unknown variant `take`, expected one of `TAKE`, `CAUTION`, `PASS`"},
      {"timestamp without offset",
       {{"timestamp", R"("2024-03-05T14:30:00")"}},
       "invalid value: string \"2024-03-05T14:30:00\", expected an RFC 3339 date-time with "
       "offset (premature end of input)"},
      {"negative break count",
       {{"break_count", "-1"}},
       "invalid value: integer `-1`, expected u32"},
      {"largest break count", {{"break_count", "4294967295"}}, "accepted"},
      {"sample size out of range",
       {{"sample_size", "2147483648"}},
       "invalid value: integer `2147483648`, expected i32"},
      {"string as boolean",
       {{"has_breaking_news", R"("true")"}},
       "invalid type: string \"true\", expected a boolean"},
      {"number in a list",
       {{"reasoning", R"(["a", 2])"}},
       "invalid type: integer `2`, expected a string"},
      {"unknown member", {{"extra", R"({"nested":[1,2,3]})"}}, "accepted"},
      {"integer sentiment", {{"news_sentiment", "1"}}, "accepted"},
  };
  for (const RowCase& c : cases) {
    JsonMembers members = full_row();
    // A change without a value drops the member; otherwise its JSON text is replaced.
    for (const auto& [name, value] : c.changes) members.change(name, value);
    EXPECT_EQ(reason(members), c.reason) << c.title;
  }
}

TEST_F(AlertRowReader, DuplicateMemberIsRefusedWhereItStands) {
  // add puts in a second `symbol` beside the first, where set would replace it.
  auto row = read(JsonMembers(minimal_row()).add("symbol", R"("OTHER")"));
  ASSERT_FALSE(row);
  // rfind finds the later of the two, and the 1 turns its zero-based offset into a column counted
  // from 1. This works because the text is a single line; the column is that of the key's opening
  // quote.
  const std::size_t column = text_.rfind("\"symbol\"") + 1;
  EXPECT_EQ(row.error(), "duplicate field `symbol` at line 1 column " + std::to_string(column));
}

// The table of member rules shows only that such values are accepted; here they are read back.
TEST_F(AlertRowReader, ValuesKeepTheirMeaning) {
  auto row = read(
      full_row().set("volume", "-3").set("price", "12").set("alert_type_code", "\"\xC3\xA9\""));
  ASSERT_TRUE(row) << row.error();
  EXPECT_EQ(row->volume, -3);
  EXPECT_EQ(row->price, 12.0);
  // The two bytes C3 A9 are one character in UTF-8, so they meet the rule of a single character
  // and arrive as one code point.
  EXPECT_EQ(row->alert_type_code, U'\u00e9');
}

TEST_F(AlertRowReader, NonObjectIsRefused) {
  // Sets the text directly, since JsonMembers is made of named members and this case needs an
  // array at the top.
  text_ = R"(["ACME"])";
  auto row = read_alert_row(text_, parser_);
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error(), "invalid type: sequence, expected struct AlertRow at line 1 column 1");
}

}  // namespace
}  // namespace kestrune_core
