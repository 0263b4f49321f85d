/*
 * Reads the feed's generated documents back with the program's own readers, so text the program
 * could not take fails here. Scenarios come from a seed, an index and a time, become text, and go
 * through `read_server_message` or `read_evaluated_alert`. Other tests cover the choices around
 * the documents: symbols, price stamps, when news follows an alert, and which replies count as a
 * pong. Seeds and the clock value are fixed, so a failure can be reproduced from the seed and
 * index.
 */
#include "feed_documents.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include <boost/json/serialize.hpp>
#include <cctype>
#include <set>

#include "model/alert_conversion.hpp"
#include "model/evaluated_alert.hpp"
#include "model/server_message.hpp"

namespace {

using namespace kestrune_feed;
using kestrune_core::ws_consumer::AlertMessage;
using kestrune_core::ws_consumer::NewsContextMessage;
using kestrune_core::ws_consumer::PingMessage;
using kestrune_core::ws_consumer::read_server_message;
using kestrune_core::ws_consumer::StatusMessage;
using ::testing::HasSubstr;

// 2024-03-05T14:30:00.250Z
const Instant when = Instant{std::chrono::sys_days{std::chrono::year{2024} / 3 / 5}} +
                     std::chrono::hours(14) + std::chrono::minutes(30) +
                     std::chrono::milliseconds(250);

// Has to be large enough for the counts further down: `OptionalMembersVaryAcrossAlerts` draws this
// many alerts from a single seed and wants more than 10 of several forms among them.
constexpr std::uint64_t alerts_per_seed = 400;

// What the program reads from the two wire forms of every alert must agree. The feed builds the
// row with the program's own conversion, so this checks that every member of the row is written
// and read back unchanged; the conversion rules are checked in alert_conversion_test.
TEST(FeedDocuments, BothWireFormsReadBackAsTheSameRow) {
  // One parser reads both bodies of an alert, and `row` is still compared after the second parse.
  // A simdjson DOM is valid only until its parser parses again, so what the readers return has to
  // hold its own copies of the strings.
  simdjson::dom::parser parser;
  std::set<AlertType> kinds;
  std::set<QualityTier> tiers;
  std::set<TradeRecommendation> verdicts;
  for (std::uint64_t seed : {1, 2, 977}) {
    for (std::uint64_t i = 0; i < alerts_per_seed; ++i) {
      const auto s = make_scenario(seed, i, when + std::chrono::seconds(i));
      SCOPED_TRACE(testing::Message() << "seed " << seed << " alert " << i);

      const auto message = read_server_message(alert_message(s), parser);
      ASSERT_TRUE(message) << message.error() << "\n" << alert_message(s);
      ASSERT_TRUE(std::holds_alternative<AlertMessage>(*message));
      const auto& row = std::get<AlertMessage>(*message).row;

      const auto body = boost::json::serialize(evaluated_alert(s));
      const auto evaluated = kestrune_core::read_evaluated_alert(body, parser);
      ASSERT_TRUE(evaluated) << evaluated.error() << "\n" << body;
      const auto& base = evaluated->enriched.base;
      // The kind is told twice, by the details and by `alert_type`; both must agree with the
      // scenario.
      EXPECT_EQ(kestrune_core::details_kind(base.details), base.alert_type);
      EXPECT_EQ(base.alert_type, s.kind);

      EXPECT_EQ(row, kestrune_core::to_alert_row(*evaluated)) << alert_message(s) << "\n" << body;
      kinds.insert(row.alert_type);
      tiers.insert(row.tier);
      verdicts.insert(row.recommendation);
    }
  }
  // The sets collect over all three seeds, so a kind needs to turn up only once in 1200 alerts.
  EXPECT_EQ(kinds.size(), 7U);
  EXPECT_EQ(tiers.size(), 3U);
  EXPECT_EQ(verdicts.size(), 3U);
}

// A stamped alert reads back, in both wire forms, with a price whose two-decimal text gives its
// index again, and with no news (headlines can quote prices).
TEST(FeedDocuments, StampedAlertsTellTheirIndexByTheirPrice) {
  simdjson::dom::parser parser;
  for (std::uint64_t i : {0ULL, 1ULL, 99ULL, 12'344ULL, 19'999ULL, 999'998ULL}) {
    SCOPED_TRACE(testing::Message() << "alert " << i);
    for (std::uint64_t seed : {1, 5}) {
      const auto s = stamped(make_scenario(seed, i, when));
      const auto message = read_server_message(alert_message(s), parser);
      ASSERT_TRUE(message && std::holds_alternative<AlertMessage>(*message));
      const auto& row = std::get<AlertMessage>(*message).row;
      const auto evaluated =
          kestrune_core::read_evaluated_alert(boost::json::serialize(evaluated_alert(s)), parser);
      ASSERT_TRUE(evaluated);
      EXPECT_EQ(row, kestrune_core::to_alert_row(*evaluated));

      // As the price cell shows it: dollars, a point and two digits.
      const auto text = fmt::format("{:.2f}", row.price);
      const auto point = text.find('.');
      // Works on the digits and not on the double, so no rounding comes in: "12.05" gives 12 * 100
      // + 5 = 1205 cents, the leading zero being read as decimal.
      const auto cents =
          std::stoull(text.substr(0, point)) * 100 + std::stoull(text.substr(point + 1));
      EXPECT_EQ(stamp_index(cents), i) << text;
      EXPECT_FALSE(row.has_breaking_news);
      EXPECT_FALSE(row.news_headline);
    }
  }
  // No stamp has a price of zero. Index 0 was read back from its price above, so that price is
  // more than 0 cents.
  EXPECT_EQ(stamp_index(0), std::nullopt);
}

// The feed is meant to exercise the optional members: present, absent and null all occur, and
// so do rows with and without breaking news.
TEST(FeedDocuments, OptionalMembersVaryAcrossAlerts) {
  simdjson::dom::parser parser;
  int breaking = 0, without_news = 0, null_members = 0, absent_country = 0, bar_times = 0;
  for (std::uint64_t i = 0; i < alerts_per_seed; ++i) {
    const auto s = make_scenario(7, i, when);
    const auto text = alert_message(s);
    // Counts alerts, not null members, and finds them only while the text has no space after the
    // colon.
    if (text.find(":null") != std::string::npos) ++null_members;
    const auto message = read_server_message(text, parser);
    ASSERT_TRUE(message) << message.error();
    const auto& row = std::get<AlertMessage>(*message).row;
    // Adds 1 when flag, headline and keywords are all there. This count and the next need not add
    // up to the total: an alert with the flag but no keywords falls in neither.
    breaking += row.has_breaking_news && row.news_headline && !row.breaking_news_keywords.empty();
    without_news += !row.has_breaking_news && !row.news_headline;
    absent_country += !row.country;
    bar_times += row.bar_timestamp.has_value();
  }
  EXPECT_GT(breaking, 10);
  EXPECT_GT(without_news, 10);
  EXPECT_GT(null_members, 10);
  EXPECT_GT(absent_country, 0);
  EXPECT_GT(bar_times, 10);
}

TEST(FeedDocuments, SameSeedGivesTheSameSequence) {
  // Each document is built twice with equal arguments. A generator that kept state from one call
  // to the next would give a different second text.
  for (std::uint64_t i = 0; i < 50; ++i) {
    EXPECT_EQ(alert_message(make_scenario(5, i, when)), alert_message(make_scenario(5, i, when)));
    EXPECT_EQ(boost::json::serialize(news_context(5, i, "NVXR", true, when)),
              boost::json::serialize(news_context(5, i, "NVXR", true, when)));
  }
  // Two seeds may well pick the same symbol at one index, so twenty symbols are joined before
  // comparing.
  std::string first, second;
  for (std::uint64_t i = 0; i < 20; ++i) {
    first += symbol_of(5, i);
    second += symbol_of(6, i);
    // The symbol can be had from seed and index alone, without building the scenario, and must be
    // the same one.
    EXPECT_EQ(make_scenario(5, i, when).company->symbol, symbol_of(5, i));
  }
  EXPECT_NE(first, second);
}

TEST(FeedDocuments, NewsContextReadsBackForTheSymbol) {
  simdjson::dom::parser parser;
  std::set<std::string> sentiment_forms;
  for (std::uint64_t i = 0; i < 60; ++i) {
    const bool breaking = i % 2 == 0;
    const auto news = news_context(3, i, "BRTL", breaking, when);
    const auto text = news_message(news);
    const auto message = read_server_message(text, parser);
    ASSERT_TRUE(message) << message.error() << "\n" << text;
    ASSERT_TRUE(std::holds_alternative<NewsContextMessage>(*message));
    const auto& context = std::get<NewsContextMessage>(*message).context;
    EXPECT_EQ(context.symbol, "BRTL");
    EXPECT_EQ(context.has_breaking_news, breaking);
    EXPECT_FALSE(context.keywords.empty());
    if (breaking) {
      ASSERT_FALSE(context.articles.empty()) << text;
      for (const auto& a : context.articles) {
        EXPECT_FALSE(a.matched_keywords.empty());
        EXPECT_THAT(a.headline, HasSubstr("Bretall Biosciences"));
      }
    }
    // `if_contains` gives a null pointer for a missing member, which keeps "absent" apart from a
    // member that is there with the value null. All three forms have to occur in the 60 documents.
    const auto* sentiment = news.if_contains("news_sentiment");
    sentiment_forms.insert(!sentiment ? "absent" : sentiment->is_null() ? "null" : "number");
  }
  EXPECT_EQ(sentiment_forms.size(), 3U);
}

TEST(FeedDocuments, StatusAndPingAreWhatTheProgramExpects) {
  simdjson::dom::parser parser;
  for (bool connected : {true, false}) {
    const auto status = read_server_message(status_message(connected), parser);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(std::get<StatusMessage>(*status).connected, connected);
  }
  const auto ping = read_server_message(ping_message(), parser);
  ASSERT_TRUE(ping) << ping.error();
  EXPECT_TRUE(std::holds_alternative<PingMessage>(*ping));
}

TEST(FeedDocuments, PongIsRecognisedInAnySpelling) {
  // White space may vary, but the letter case may not, and neither an extra member, another JSON
  // type nor text after the object is accepted.
  const std::pair<std::string_view, bool> cases[] = {
      {kestrune_core::ws_consumer::PONG_DOCUMENT, true},
      {" { \"type\" : \"Pong\" }\n", true},
      {R"({"type":"Ping"})", false},
      {R"({"type":"pong"})", false},
      {R"({"type":"Pong","id":1})", false},
      {R"(["Pong"])", false},
      {R"({"type":"Pong"} x)", false},
      {"", false},
  };
  for (const auto& [text, pong] : cases) EXPECT_EQ(is_pong(text), pong) << text;
}

TEST(FeedDocuments, MalformedBodiesAreRejectedForTheirFault) {
  simdjson::dom::parser parser;
  const auto s = make_scenario(11, 0, when);
  std::string upper_tag(kestrune_core::wire_string(s.kind));
  // `std::toupper` is undefined for negative values, which a plain `char` can hold, hence the
  // cast.
  for (auto& c : upper_tag) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::pair<int, std::string> faults[] = {
      {0, ""},  // cut short: any reason
      {1, "missing field `quality_tier`"},
      {2, "invalid type"},
      {3, "unknown variant `" + upper_tag + "`"},
      {4, "trailing characters"},
      {5, "invalid type"},
  };
  for (const auto& [fault, reason] : faults) {
    const auto body = malformed_body(s, fault);
    const auto read = kestrune_core::read_evaluated_alert(body, parser);
    // Has to stop the test here, since `error()` may be called only when there is no value.
    ASSERT_FALSE(read) << "fault " << fault << ": " << body;
    EXPECT_THAT(read.error(), HasSubstr(reason)) << "fault " << fault;
  }
}

TEST(FeedDocuments, NewsFollowsAboutOneInEveryNAlertsForARecentSymbol) {
  int plans = 0;
  for (std::uint64_t i = 0; i < 2000; ++i) {
    EXPECT_FALSE(news_after(4, i, 0));
    if (const auto plan = news_after(4, i, 10)) {
      ++plans;
      // Checked before the difference, which is unsigned and would wrap if the plan pointed ahead.
      // News after alert 100 may be about alerts 97 to 100.
      EXPECT_LE(plan->about_index, i);
      EXPECT_LE(i - plan->about_index, 3U);
    }
  }
  // One in 10 of 2000 alerts is 200 on average; the bounds allow 80 either way. A rate of 0, tried
  // for each index above, gives no news.
  EXPECT_GT(plans, 120);
  EXPECT_LT(plans, 280);
}

}  // namespace
