/*
 * Checks how an evaluated alert becomes a flat row, and the text that joins the float with the
 * short interest. One well-filled sample alert is the base: a test changes the part under study,
 * converts the alert with to_alert_row and compares the result. Tables of cases do this for the
 * alert kinds, the details variants, the break velocity and the move from the previous close. The
 * fixture fixes the time zone before each of its tests, since row timestamps carry a local offset.
 * Many expected numbers follow from the sample's price of 12.0 and its time of 12:30:00 UTC.
 */
#include "model/alert_conversion.hpp"

#include <gtest/gtest.h>

#include "test_time.hpp"

namespace kestrune_core {
namespace {

using kestrune_test::utc;

const UtcDateTime ALERT_TIME = utc(2024, 3, 5, 12, 30, 0);

HodBreak hod_break(std::uint32_t break_count, std::optional<UtcDateTime> first_break) {
  return HodBreak{12.5, 4.0, break_count, utc(2024, 3, 5, 12, 29, 0), first_break, 2.5};
}

// Returns a fresh alert on each call, so a test can change its copy freely. The price, previous
// close and details belong together: changing one shifts the expected moves in several tests.
EvaluatedAlert sample_alert() {
  EvaluatedAlert a;
  a.recommendation = TradeRecommendation::Caution;
  a.confidence_score = 0.75;
  a.historical_win_rate = 0.6;
  a.sample_size = 50;
  a.reasoning = {"Strong volume", "Clean break"};
  EnrichedAlert& e = a.enriched;
  e.quality_tier = QualityTier::B;
  e.company_name = "Acme Robotics";
  e.industry = "Machinery";
  e.sector = "Industrials";
  e.previous_close = 10.0;
  e.short_percent = 15.4;
  e.market_cap = 45'600'000.0;
  e.country = "US";
  e.float_shares = 12'500'000;
  e.reverse_split_date = utc(2023, 11, 2, 0, 0, 0);
  e.news_sentiment = 0.5F;
  e.latest_news_ts = ALERT_TIME;
  e.news_headline = "Acme wins approval";
  e.subscription_type = "pro";
  BaseAlert& b = e.base;
  b.symbol = "ACME";
  b.timestamp = ALERT_TIME;
  b.alert_type = AlertType::HodBreak;
  // Below the broken level of 12.5, so move_amount comes out as -0.5.
  b.price = 12.0;
  b.volume = 1'500'000;
  b.volume_ratio = 3.4;
  b.session = TradingSession::Regular;
  b.details = hod_break(3, utc(2024, 3, 5, 12, 29, 30));
  b.data_source = "scanner-1";
  return a;
}

class ToAlertRow : public ::testing::Test {
 protected:
  // Without a fixed zone the offset of 3600 seconds expected below would depend on the machine.
  void SetUp() override { kestrune_test::use_fixed_time_zone(); }
};

TEST_F(ToAlertRow, CopiesAndFormatsTheAlertWideFields) {
  const EvaluatedAlert alert = sample_alert();
  const AlertRow row = to_alert_row(alert);
  // The instant stays in UTC and the local offset is stored beside it.
  EXPECT_EQ(row.timestamp, (LocalDateTime{ALERT_TIME, 3600}));
  EXPECT_EQ(row.symbol, "ACME");
  EXPECT_EQ(row.alert_type, AlertType::HodBreak);
  EXPECT_EQ(row.alert_type_code, U'H');
  EXPECT_EQ(row.alert_type_display, "HOD Break");
  EXPECT_EQ(row.price, 12.0);
  EXPECT_EQ(row.volume, 1'500'000);
  EXPECT_EQ(row.volume_display, "1.5M");
  EXPECT_EQ(row.volume_ratio, 3.4);
  EXPECT_EQ(row.tier, QualityTier::B);
  EXPECT_EQ(row.tier_display, "B");
  EXPECT_EQ(row.country, "US");
  // Joins float_shares with short_percent, where 15.4 is rounded to 15.
  EXPECT_EQ(row.float_display, "12.5M(15%)");
  EXPECT_EQ(row.float_shares, 12'500'000);
  EXPECT_EQ(row.short_percent, 15.4);
  EXPECT_EQ(row.reverse_split_date, utc(2023, 11, 2, 0, 0, 0));
  EXPECT_EQ(row.market_cap_display, "$46M");
  EXPECT_EQ(row.company_name, "Acme Robotics");
  EXPECT_EQ(row.sector, "Industrials");
  EXPECT_EQ(row.industry, "Machinery");
  EXPECT_EQ(row.data_source, "scanner-1");
  EXPECT_EQ(row.recommendation, TradeRecommendation::Caution);
  EXPECT_EQ(row.confidence_score, 0.75);
  EXPECT_EQ(row.historical_win_rate, 0.6);
  EXPECT_EQ(row.sample_size, 50);
  EXPECT_EQ(row.reasoning, alert.reasoning);
  EXPECT_TRUE(row.breaking_news_keywords.empty());
  EXPECT_FALSE(row.has_breaking_news);
  EXPECT_EQ(row.news_sentiment, 0.5F);
  // The news time becomes text in UTC with an explicit offset; unlike the row's timestamp, it does
  // not take the local one.
  EXPECT_EQ(row.latest_news_ts, "2024-03-05T12:30:00+00:00");
  EXPECT_EQ(row.news_headline, "Acme wins approval");
  EXPECT_EQ(row.subscription_type, "pro");
  EXPECT_EQ(to_alert_row(alert), row) << "the alert is read, not changed";
}

TEST_F(ToAlertRow, NewsFieldsAndMarketCap) {
  EvaluatedAlert alert = sample_alert();
  alert.enriched.has_breaking_news = true;
  alert.enriched.breaking_news_keywords = std::vector<std::string>{"FDA"};
  // 250,000,000 ns is a quarter of a second and is written with three digits, as .250; a whole
  // second gets no fraction at all.
  alert.enriched.latest_news_ts = utc(2024, 3, 5, 12, 30, 0, 250'000'000);
  alert.enriched.market_cap.reset();
  AlertRow row = to_alert_row(alert);
  EXPECT_TRUE(row.has_breaking_news);
  EXPECT_EQ(row.breaking_news_keywords, std::vector<std::string>{"FDA"});
  EXPECT_EQ(row.latest_news_ts, "2024-03-05T12:30:00.250+00:00");
  EXPECT_FALSE(row.market_cap_display);

  // The same alert is used again, this time to show that a cleared flag and time leave nothing in
  // the new row.
  alert.enriched.has_breaking_news = false;
  alert.enriched.latest_news_ts.reset();
  row = to_alert_row(alert);
  EXPECT_FALSE(row.has_breaking_news);
  EXPECT_FALSE(row.latest_news_ts);
}

TEST_F(ToAlertRow, KindLetterAndNameFollowAlertTypeNotDetails) {
  const std::tuple<AlertType, char32_t, const char*> kinds[] = {
      {AlertType::HodBreak, U'H', "HOD Break"},
      {AlertType::LodBreak, U'L', "LOD Break"},
      {AlertType::VolumeAcceleration, U'V', "Volume Accel"},
      {AlertType::TopReversal, U'T', "Top Reversal"},
      {AlertType::BottomReversal, U'B', "Bottom Reversal"},
      {AlertType::Squeeze, U'S', "Squeeze"},
      {AlertType::MicroSqueeze, U'M', "Micro Squeeze"},
  };
  for (const auto& [type, code, display] : kinds) {
    EvaluatedAlert alert = sample_alert();  // HodBreak details throughout
    alert.enriched.base.alert_type = type;
    const AlertRow row = to_alert_row(alert);
    EXPECT_EQ(row.alert_type, type);
    EXPECT_EQ(row.alert_type_code, code) << display;
    EXPECT_EQ(row.alert_type_display, display);
    EXPECT_EQ(row.details, "Lvl: $12.50") << "measures still come from the HodBreak details";
    EXPECT_EQ(row.break_count, 3U);
  }
}

// The short interest is added only when known, and 0.0 counts as known, hence "(0%)". Without a
// share count there is no text, even if the short interest is there. A tie goes to the even digit,
// so 2.5 gives 2%.
TEST(FloatText, CountWithShortInterestWhenKnown) {
  EXPECT_EQ(float_text(12'500'000, std::nullopt), "12.5M");
  EXPECT_EQ(float_text(12'500'000, 15.4), "12.5M(15%)");
  EXPECT_EQ(float_text(800, 2.5), "800(2%)");
  EXPECT_EQ(float_text(1'000'000'000, 0.0), "1.0B(0%)");
  EXPECT_EQ(float_text(std::nullopt, 15.4), std::nullopt);
}

struct VariantCase {
  const char* title;
  AlertDetails details;
  // The cases write this as a subtraction, so that it is the same double as the converted one:
  // EXPECT_EQ allows no rounding error.
  double move_amount;
  double move_percent;
  const char* text;
  // Tells only whether a bar time is expected; the time itself is the test's `bar`.
  bool bar_timestamp;
  std::vector<std::string> reversal_signals;
};

TEST_F(ToAlertRow, MeasuresComeFromTheDetailsVariant) {
  // The sign follows the direction of the alert: a low break's 3.5 and a bottom reversal's 8.0
  // become negative, while a high break's 4.0 and a top reversal's 12.5 stay as they are. Breaks
  // and the top reversal measure from a reference to the price; the bottom reversal and the
  // squeezes measure from the price.
  const UtcDateTime bar = utc(2024, 3, 5, 12, 29, 0);
  // Exact ties round to the even digit: 11.125 gives $11.12, 3.25 gives 3.2x and 1.25 gives 1.2%.
  // 3.35 and 0.35 are no ties as doubles: the first lies just above and gives 3.4x, the second
  // just below and gives 0.3%.
  const VariantCase cases[] = {
      {"hod break", hod_break(3, std::nullopt), 12.0 - 12.5, 4.0, "Lvl: $12.50", true, {}},
      {"lod break",
       LodBreak{11.125, 3.5, 4, bar, bar},
       12.0 - 11.125,
       -3.5,
       "Lvl: $11.12",
       true,
       {}},
      {"volume acceleration",
       VolumeAcceleration{3.25, 100, 400, 2400, 60, 1.5, bar},
       0.0,
       1.5,
       "3.2x accel",
       true,
       {}},
      {"volume acceleration without price change",
       VolumeAcceleration{3.35, 100, 400, 2400, 60, std::nullopt, std::nullopt},
       0.0,
       0.0,
       "3.4x accel",
       false,
       {}},
      {"top reversal",
       TopReversal{"t", 12.5, 13.0, 4, {"a", "b", "c"}, 70.0, "m"},
       12.0 - 13.0,
       12.5,
       "3 signals",
       false,
       {"a", "b", "c"}},
      {"top reversal without signals",
       TopReversal{"t", 1.0, 12.0, 0, {}, std::nullopt, "m"},
       0.0,
       1.0,
       "0 signals",
       false,
       {}},
      {"bottom reversal",
       BottomReversal{"t", 8.0, 11.0, 2, {"x"}, 28.0, "m"},
       11.0 - 12.0,
       -8.0,
       "1 signals",
       false,
       {"x"}},
      {"squeeze",
       Squeeze{{7, 12.5, -0.1, 0.1, 1.25, 12.1, 2.5, 40, "triangle", "m"}},
       12.5 - 12.0,
       2.5,
       "apex 7b, 1.2% spread",
       false,
       {}},
      {"micro squeeze",
       MicroSqueeze{{3, 11.0, -0.1, 0.1, 0.35, 12.1, -1.5, 10, "wedge", "m"}},
       11.0 - 12.0,
       -1.5,
       "apex 3b, 0.3% spread",
       false,
       {}},
  };
  for (const VariantCase& c : cases) {
    EvaluatedAlert alert = sample_alert();
    alert.enriched.base.details = c.details;
    const AlertRow row = to_alert_row(alert);
    EXPECT_EQ(row.move_amount, c.move_amount) << c.title;
    EXPECT_EQ(row.move_percent, c.move_percent) << c.title;
    EXPECT_EQ(row.details, c.text) << c.title;
    EXPECT_EQ(row.bar_timestamp.has_value(), c.bar_timestamp) << c.title;
    if (c.bar_timestamp) {
      EXPECT_EQ(row.bar_timestamp, (LocalDateTime{bar, 3600})) << c.title;
    }
    EXPECT_EQ(row.reversal_signals, c.reversal_signals) << c.title;
    // These three fields are filled for a high break only. Its velocity is left unchecked here,
    // because this table's high break has no first break time.
    const bool hod = std::holds_alternative<HodBreak>(c.details);
    EXPECT_EQ(row.break_count.has_value(), hod) << c.title;
    EXPECT_EQ(row.acceleration_ratio.has_value(), hod) << c.title;
    EXPECT_EQ(row.move_from_close.has_value(), hod) << c.title;
    if (!hod) {
      EXPECT_FALSE(row.break_velocity) << c.title;
    }
  }
}

TEST_F(ToAlertRow, BreakVelocityCountsBreaksPerMinuteSinceTheFirst) {
  // The velocity is the count divided by whole elapsed seconds, per minute: 3 breaks in 30 s give
  // 3 / 30 * 60 = 6. An elapsed 30.5 s counts as 30. It needs at least two breaks and one whole
  // second, so 0.999999999 s, which would divide by 0, gives no value.
  const std::tuple<const char*, std::uint32_t, std::optional<UtcDateTime>, std::optional<double>>
      cases[] = {
          {"3 breaks in 30 s", 3, utc(2024, 3, 5, 12, 29, 30), 6.0},
          {"partial seconds are dropped", 3, utc(2024, 3, 5, 12, 29, 29, 500'000'000), 6.0},
          {"4 breaks in 2 min", 4, utc(2024, 3, 5, 12, 28, 0), 2.0},
          {"one break", 1, utc(2024, 3, 5, 12, 29, 30), std::nullopt},
          {"no breaks", 0, utc(2024, 3, 5, 12, 29, 30), std::nullopt},
          {"no first break", 3, std::nullopt, std::nullopt},
          {"first break after the alert", 3, utc(2024, 3, 5, 12, 30, 10), std::nullopt},
          {"less than a second", 3, utc(2024, 3, 5, 12, 29, 59, 1), std::nullopt},
      };
  for (const auto& [title, count, first, expected] : cases) {
    EvaluatedAlert alert = sample_alert();
    alert.enriched.base.details = hod_break(count, first);
    EXPECT_EQ(to_alert_row(alert).break_velocity, expected) << title;
  }
}

TEST_F(ToAlertRow, MoveFromCloseNeedsAPositivePreviousClose) {
  // The move is a percentage of the previous close at a price of 12.0: (12 - 10) / 10 is 20% and
  // (12 - 16) / 16 is -25%. A close of 0 would divide by 0, and a negative one has no meaning as a
  // base.
  const std::pair<std::optional<double>, std::optional<double>> cases[] = {
      {10.0, 20.0},
      {16.0, -25.0},
      {0.0, std::nullopt},
      {-4.0, std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [previous_close, expected] : cases) {
    EvaluatedAlert alert = sample_alert();
    alert.enriched.previous_close = previous_close;
    EXPECT_EQ(to_alert_row(alert).move_from_close, expected);
  }
  // The previous close is still 10.0 and the low break has its own count of 5, yet neither yields
  // a value in these fields.
  EvaluatedAlert lod = sample_alert();
  lod.enriched.base.details = LodBreak{11.0, 1.0, 5, std::nullopt, utc(2024, 3, 5, 12, 0, 0)};
  const AlertRow row = to_alert_row(lod);
  EXPECT_FALSE(row.move_from_close);
  EXPECT_FALSE(row.break_count);
  EXPECT_FALSE(row.break_velocity);
}

}  // namespace
}  // namespace kestrune_core
