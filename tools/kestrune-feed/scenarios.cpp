// The alerts the feed makes up: its companies, and the scenario of alert i of a seed.
#include <fmt/format.h>

#include <cmath>
#include <span>

#include "document_parts.hpp"
#include "feed_documents.hpp"

namespace kestrune_feed {
using namespace detail;

namespace {

constexpr std::array<std::string_view, 3> data_sources = {"scanner-east", "scanner-west",
                                                          "level2-watch"};
constexpr std::array<std::string_view, 3> subscription_types = {"premium", "standard", "pro"};
constexpr std::array<std::string_view, 3> reversal_tiers = {"strong", "moderate", "weak"};
constexpr std::array<std::string_view, 4> squeeze_shapes = {
    "symmetric_triangle", "ascending_triangle", "descending_triangle", "wedge"};
constexpr std::array<std::string_view, 6> top_signals = {"rsi_divergence", "volume_climax",
                                                         "shooting_star",  "lower_high",
                                                         "vwap_rejection", "bearish_engulfing"};
constexpr std::array<std::string_view, 6> bottom_signals = {
    "rsi_divergence", "volume_climax", "hammer", "higher_low", "vwap_reclaim", "bullish_engulfing"};
// Reasons that hold whatever the alert's figures (the evaluation adds those that follow from the
// figures, see reasons_for).
constexpr std::array<std::string_view, 4> take_reasons = {
    "Holding above VWAP", "Clean break on rising volume", "Strong relative strength",
    "First break of the day"};
constexpr std::array<std::string_view, 5> pass_reasons = {
    "Spread too wide", "Late-day momentum fading", "Extended far above VWAP",
    "Recent dilution risk", "Repeated failed breaks"};

// Rough New York trading session of an instant, taking the exchange's standard-time offset.
TradingSession session_at(Instant at) {
  // Counts whole minutes since the epoch in UTC. Only the time of day matters below, so weekends
  // and holidays get a session like other days.
  const auto minutes = std::chrono::floor<std::chrono::minutes>(at).time_since_epoch().count();
  // Shifts by five hours and takes the minute of the day. The second remainder keeps the result
  // from 0 to 1439 for negative values too: 120 - 300 = -180 becomes 1260, which is 21:00. For
  // 14:30 UTC, 870 - 300 = 570 is 09:30.
  const auto local = ((minutes - 300) % 1440 + 1440) % 1440;
  // The ranges are half-open, so a boundary minute belongs to the session it starts: 570 is
  // already Regular, 960 is Afterhours, and 1200 is Unknown.
  if (local >= 240 && local < 570) return TradingSession::Premarket;
  if (local >= 570 && local < 960) return TradingSession::Regular;
  if (local >= 960 && local < 1200) return TradingSession::Afterhours;
  return TradingSession::Unknown;
}

// Maps the position chosen by a weighted draw to an enumerator. The weight lists in make_scenario
// must therefore follow the order in which TradeRecommendation declares its values.
TradeRecommendation recommendation(std::size_t index) {
  return static_cast<TradeRecommendation>(index);
}

// Fills the fields that belong to the alert's kind and leaves the others as they were. It reads
// kind, price and at, so make_scenario has to set those first; levels are derived from the price
// to keep the figures consistent with each other.
void draw_measurements(Scenario& s, Draw& d) {
  const double price = s.price;
  switch (s.kind) {
    case AlertType::HodBreak:
    case AlertType::LodBreak: {
      const bool high = s.kind == AlertType::HodBreak;
      const double gap = d.between(0.001, 0.04);
      // A break of the high puts the level below the price, a break of the low puts it above. For
      // a high at price 10.20 and gap 0.02 the level is 10.20 / 1.02 = 10.00.
      s.level = quote(high ? price / (1 + gap) : price * (1 + gap));
      // Computed from the stored level instead of the drawn gap, so that it agrees with the
      // figures shown. It is a distance without sign: price 10.00 under a level of 10.20 gives
      // 1.96.
      s.level_percent = round_to(std::abs(price - s.level) / s.level * 100, 2);
      s.break_count = static_cast<std::uint32_t>(d.integer(1, 6));
      if (d.chance(0.9)) s.bar_ts = std::chrono::floor<std::chrono::minutes>(s.at);
      // An earlier first break makes sense only when this is not the first one, hence the test on
      // the count. The time may still be absent then.
      if (s.break_count > 1 && d.chance(0.8))
        s.first_break_ts = s.at - std::chrono::seconds(d.integer(20, 1800));
      if (high && d.chance(0.7)) s.acceleration_ratio = round_to(d.between(1.1, 4.5), 2);
      break;
    }
    case AlertType::VolumeAcceleration: {
      s.acceleration_ratio = round_to(d.between(1.5, 8.0), 2);
      s.early_volume_avg = d.integer(2'000, 40'000);
      // The recent average follows from the early one and the ratio: 10,000 at 2.5 gives 25,000.
      // The ratio can be dereferenced because this kind always sets it, unlike a break of the
      // high.
      s.recent_volume_avg = static_cast<std::int64_t>(static_cast<double>(s.early_volume_avg) *
                                                      *s.acceleration_ratio);
      constexpr std::array<std::uint32_t, 3> windows = {60, 120, 300};
      s.window_seconds = d.pick(std::span<const std::uint32_t>(windows));
      // The average is per minute and the window is in seconds, so 25,000 over 300 seconds gives
      // 125,000. The windows are whole minutes, and multiplying before dividing keeps the integer
      // result exact.
      s.recent_volume_total = s.recent_volume_avg * s.window_seconds / 60;
      if (d.chance(0.8)) s.price_change_pct = round_to(d.between(-3.0, 9.0), 2);
      if (d.chance(0.8)) s.bar_ts = std::chrono::floor<std::chrono::minutes>(s.at);
      break;
    }
    case AlertType::TopReversal:
    case AlertType::BottomReversal: {
      const bool top = s.kind == AlertType::TopReversal;
      s.reversal_tier = d.pick(std::span<const std::string_view>(reversal_tiers));
      // The level is the extreme the price has turned away from: above the price for a top, below
      // it for a bottom.
      s.level =
          quote(top ? price * (1 + d.between(0.01, 0.12)) : price * (1 - d.between(0.01, 0.12)));
      // This percentage has its own draw. The one in the message is worked out from level and
      // price instead, so the two need not match.
      s.level_percent = round_to(top ? d.between(8.0, 85.0) : d.between(8.0, 60.0), 2);
      s.break_count = static_cast<std::uint32_t>(d.integer(1, 9));
      // The number of signals may be zero, so an empty list is a normal outcome.
      s.signals = some_of(top ? std::span<const std::string_view>(top_signals)
                              : std::span<const std::string_view>(bottom_signals),
                          static_cast<std::size_t>(d.integer(0, 4)), d);
      if (d.chance(0.75)) s.rsi = round_to(top ? d.between(68.0, 92.0) : d.between(9.0, 32.0), 1);
      // The distance is taken relative to the level: price 9.00 and level 9.90 read as 9.1% off
      // the high. This needs the level and the tier to be set already.
      s.message = fmt::format("{} {} reversal {:.1f}% off the {} ${:.2f}", s.reversal_tier,
                              top ? "top" : "bottom", std::abs(s.level - price) / s.level * 100,
                              top ? "high" : "low", s.level);
      break;
    }
    case AlertType::Squeeze:
    case AlertType::MicroSqueeze: {
      const bool micro = s.kind == AlertType::MicroSqueeze;
      s.apex_bars = static_cast<std::uint32_t>(micro ? d.integer(2, 8) : d.integer(3, 24));
      s.level = quote(price * (1 + d.between(-0.02, 0.03)));
      s.vwap = quote(price * (1 + d.between(-0.04, 0.04)));
      // Signed, unlike the percentage of a break: level 10.10 over a VWAP of 10.00 gives 1.0, and
      // a level under the VWAP gives a negative value.
      s.level_percent = round_to((s.level - s.vwap) / s.vwap * 100, 2);
      s.spread_pct = round_to(micro ? d.between(0.1, 1.2) : d.between(0.3, 4.0), 2);
      // The upper line always falls and the lower one always rises, so the two converge, as a
      // squeeze with an apex ahead requires.
      s.high_slope = round_to(d.between(-0.08, -0.001), 4);
      s.low_slope = round_to(d.between(0.001, 0.08), 4);
      s.candles_analyzed =
          static_cast<std::uint64_t>(micro ? d.integer(20, 90) : d.integer(30, 390));
      s.shape = d.pick(std::span<const std::string_view>(squeeze_shapes));
      // The message repeats apex_bars and level, so it is put together after both are final.
      s.message = fmt::format("{} forming, apex in {} bars at ${:.2f}",
                              micro ? "micro squeeze" : "squeeze", s.apex_bars, s.level);
      break;
    }
  }
}

void draw_news(Scenario& s, Draw& d) {
  // More than half of the alerts return here and keep news empty. Of the rest, some get breaking
  // news, some an older headline, and about a tenth of all alerts get a news object that says only
  // that nothing is breaking.
  if (!d.chance(0.45)) return;
  AlertNews news;
  news.has_breaking_news = d.chance(0.55);
  if (news.has_breaking_news) {
    // At least one keyword is asked for, because the headline is built on the first.
    news.keywords = some_of(news_keywords, static_cast<std::size_t>(d.integer(1, 3)), d);
    news.headline = headline_for(news.keywords.front(), s.company->name, d);
    news.latest_ts = s.at - std::chrono::seconds(d.integer(30, 90 * 60));
    if (d.chance(0.85)) news.sentiment = static_cast<float>(round_to(d.between(-0.95, 0.95), 2));
  } else if (d.chance(0.5)) {
    // Older news that no longer counts as breaking.
    news.headline =
        headline_for(d.pick(std::span<const std::string_view>(news_keywords)), s.company->name, d);
    // At six hours or more, older news stays well clear of breaking news, which is at most 90
    // minutes old.
    news.latest_ts = s.at - std::chrono::hours(d.integer(6, 72));
    if (d.chance(0.5)) news.sentiment = static_cast<float>(round_to(d.between(-0.5, 0.5), 2));
  }
  s.news = std::move(news);
}

// The evaluation's reasons: those the figures support, then general ones, at most four.
std::vector<std::string> reasons_for(const Scenario& s, Draw& d) {
  // Reads the recommendation, volume ratio, company and news, so it has to run after all of them
  // are settled. Caution shares the favourable branch with Take.
  const Company& c = *s.company;
  std::vector<std::string> out;
  if (s.recommendation == TradeRecommendation::Pass) {
    if (s.volume_ratio < 2) out.push_back("Thin volume behind the move");
    if (c.float_shares > 100'000'000) out.push_back("Float too large for a fast move");
    for (auto& r : some_of(pass_reasons, static_cast<std::size_t>(d.integer(0, 2)), d))
      out.push_back(std::move(r));
  } else {
    if (s.volume_ratio >= 3)
      out.push_back(fmt::format("Volume {:.1f}x above average", s.volume_ratio));
    // A float of 0 occurs in the company table, and the lower bound keeps such a company from
    // being praised for a low float.
    if (c.float_shares > 0 && c.float_shares < 20'000'000) out.push_back("Low float under 20M");
    if (c.short_percent >= 20) out.push_back("Short interest above 20%");
    if (s.news && s.news->has_breaking_news) out.push_back("Fresh catalyst in the news");
    for (auto& r : some_of(take_reasons, static_cast<std::size_t>(d.integer(0, 2)), d))
      out.push_back(std::move(r));
  }
  // The favourable branch can collect four reasons from the figures and two general ones. Since
  // the general ones come last, the cut drops those first.
  if (out.size() > 4) out.resize(4);
  return out;
}

}  // namespace

// The list is built on the first call and never changes, so pointers and views into it stay valid
// to the end of the program; Scenario::company and symbol_of depend on that. Row order matters
// beyond the first six: symbol_of picks by position and make_scenario derives the price phase from
// it, so adding or moving a row changes the alerts of existing seeds. Some figures are 0 or -1, so
// readers need to test them before use.
const std::vector<Company>& companies() {
  // Fictional issuers with plausible small- and mid-cap figures. The first six are the
  // "hot" names of the day and come up more often.
  static const std::vector<Company> list = {
      {"NVXR", "Novexa Robotics Inc.", "Technology", "Industrial Automation", "US", 18'400'000,
       12.4, 212'000'000, 4.85, 3'200'000, 0},
      {"BRTL", "Bretall Biosciences Corp.", "Healthcare", "Biotechnology", "US", 9'200'000, 22.8,
       86'500'000, 2.37, 5'800'000, 120},
      {"QMNT", "Quantmint Holdings Ltd.", "Financial Services", "Capital Markets", "KY", 6'750'000,
       -1, 41'000'000, 0.6425, 9'100'000, 45},
      {"HLXA", "Helixa Therapeutics Inc.", "Healthcare", "Biotechnology", "IL", 24'100'000, 8.9,
       388'000'000, 11.42, 1'900'000, 0},
      {"ZEPH", "Zephyr Mobility Group", "Consumer Cyclical", "Auto Parts", "CN", 31'500'000, 5.1,
       154'000'000, 3.12, 7'400'000, 300},
      {"KORV", "Korvane Energy Corp.", "Energy", "Oil & Gas E&P", "CA", 52'000'000, 17.3,
       1'240'000'000, 18.76, 2'600'000, 0},
      {"PLSM", "Plasmic Semiconductor Inc.", "Technology", "Semiconductors", "US", 142'000'000, 3.2,
       8'900'000'000, 64.10, 11'500'000, 0},
      {"ORBT", "Orbitane Space Systems", "Industrials", "Aerospace & Defense", "US", 88'300'000,
       14.6, 2'150'000'000, 22.35, 6'200'000, 0},
      {"MEDQ", "MedQuarry Diagnostics Inc.", "Healthcare", "Diagnostics & Research", "US",
       12'900'000, -1, 97'000'000, 5.44, 850'000, 0},
      {"FRNX", "Fernox Minerals Ltd.", "Basic Materials", "Gold", "CA", 210'000'000, 1.8,
       640'000'000, 2.91, 4'300'000, 0},
      {"TRVL", "Travelline Digital Ltd.", "Communication Services", "Internet Content", "GB",
       7'300'000, 9.7, 58'000'000, 6.02, 1'100'000, 60},
      {"GLDN", "Goldenrow Foods Inc.", "Consumer Defensive", "Packaged Foods", "US", 44'700'000,
       4.4, 498'000'000, 13.87, 620'000, 0},
      {"SYNQ", "Synquest AI Corp.", "Technology", "Software - Application", "", 4'100'000, 31.5,
       29'000'000, 1.58, 14'800'000, 20},
      {"AQRA", "Aquara Water Technologies", "Utilities", "", "SG", 15'600'000, -1, 0, 7.25, 390'000,
       0},
      {"VNTG", "Vantage Grove Retail Inc.", "Consumer Cyclical", "Specialty Retail", "US",
       61'000'000, 26.1, 730'000'000, 9.48, 3'700'000, 0},
      {"CRSP", "Crispwell Genomics Inc.", "", "", "US", 0, -1, 0, 0.8830, 2'200'000, 0},
      {"DYNM", "Dynamo Freight Holdings", "Industrials", "Trucking", "NL", 19'800'000, 6.6,
       176'000'000, 8.14, 540'000, 0},
      {"PXLA", "Pixela Interactive Ltd.", "Communication Services", "Electronic Gaming", "CN",
       2'900'000'000LL, 2.1, 31'400'000'000, 41.63, 18'900'000, 0},
      {"LUMN", "Luminar Health Services", "Healthcare", "Medical Care Facilities", "US", 33'000'000,
       11.2, 265'000'000, 4.02, 1'450'000, 0},
      {"KBIT", "Kilobit Networks Inc.", "Technology", "Communication Equipment", "US", 950'000, -1,
       3'800'000, 1.21, 26'000'000, 15},
  };
  return list;
}

// Works on its own copy and replaces the price with index + 1 cents: alert 0 costs 0.01 and alert
// 1234 costs 12.35. The extra cent keeps the first price above zero. stamp_index reverses this.
Scenario stamped(Scenario s) {
  s.price = static_cast<double>(s.index + 1) / 100;
  s.news.reset();
  return s;
}

std::optional<std::uint64_t> stamp_index(std::uint64_t cents) {
  // No stamped price is 0 cents, so there is no index to give, and subtracting 1 would wrap to a
  // huge number.
  if (cents == 0) return std::nullopt;
  return cents - 1;
}

std::string_view symbol_of(std::uint64_t seed, std::uint64_t index) {
  // The symbol has a stream of its own, so it can be found without making the whole scenario.
  // make_scenario calls this function too, and so both agree on the symbol of an alert.
  Draw d(seed, index, Stream::symbol);
  const auto& list = companies();
  const auto hot = d.chance(0.5);
  // Half of the draws choose among the first six rows and the other half among all 20. A hot
  // symbol thus comes up in about 10.8% of alerts (1/12 + 1/40), another one in 2.5%.
  return list[d.next() % (hot ? 6 : list.size())].symbol;
}

// Builds the alert step by step, each step reading what earlier ones set: tier, recommendation,
// price, then measurements, news and reasons. The instant affects only timestamps and the session,
// never a draw, so a seed and index give the same figures at different times.
Scenario make_scenario(std::uint64_t seed, std::uint64_t index, Instant at) {
  Scenario s;
  s.seed = seed;
  s.index = index;
  s.at = at;
  const auto symbol = symbol_of(seed, index);
  // The symbol comes from this same table, so a match is certain and the pointer can be
  // dereferenced below.
  for (const auto& c : companies())
    if (c.symbol == symbol) s.company = &c;
  const Company& c = *s.company;

  Draw d(seed, index, Stream::alert);
  // The weights add up to 100 and can be read as percentages. Each belongs to the enumerator at
  // its position, so reordering AlertType shifts them to other kinds.
  s.kind = static_cast<AlertType>(d.weighted({24, 12, 18, 10, 10, 14, 12}));
  s.tier = static_cast<QualityTier>(d.weighted({20, 35, 45}));
  // Better tiers lean towards the first recommendation: its weight is 70 for A, 30 for B and 5 for
  // C.
  switch (s.tier) {
    case QualityTier::A:
      s.recommendation = recommendation(d.weighted({70, 25, 5}));
      break;
    case QualityTier::B:
      s.recommendation = recommendation(d.weighted({30, 50, 20}));
      break;
    case QualityTier::C:
      s.recommendation = recommendation(d.weighted({5, 35, 60}));
      break;
  }

  // Each symbol drifts slowly along its own wave, so its prices move plausibly from alert to
  // alert, with a little noise on top.
  const double phase = static_cast<double>(s.company - companies().data()) * 0.9;
  // The wave swings 10% either way and repeats after about 628 alerts. The phase comes from the
  // row in the table, so companies do not rise and fall together.
  const double wave = 0.1 * std::sin(static_cast<double>(index) * 0.01 + phase);
  // Wave and noise together keep the price roughly between 0.891 and 1.111 times the base price:
  // 8.91 to 11.11 for a base of 10.
  s.price = quote(c.base_price * (1 + wave) * (1 + d.between(-0.01, 0.01)));
  s.volume_ratio = round_to(d.between(1.2, s.tier == QualityTier::A ? 25.0 : 9.0), 2);
  // About 3 in 100 alerts get a volume of a few hundred shares whatever the company's average; the
  // rest scale with that average.
  s.volume =
      d.chance(0.03)
          ? d.integer(200, 999)
          : static_cast<std::int64_t>(static_cast<double>(c.avg_volume) * d.between(0.05, 3.5));

  // The score bands meet at 0.45 and 0.70 without crossing, so a higher score never goes with a
  // weaker recommendation.
  switch (s.recommendation) {
    case TradeRecommendation::Take:
      s.confidence_score = round_to(d.between(0.70, 0.95), 2);
      break;
    case TradeRecommendation::Caution:
      s.confidence_score = round_to(d.between(0.45, 0.70), 2);
      break;
    case TradeRecommendation::Pass:
      s.confidence_score = round_to(d.between(0.20, 0.45), 2);
      break;
  }
  s.total_points = static_cast<std::int32_t>(s.tier == QualityTier::A   ? d.integer(8, 12)
                                             : s.tier == QualityTier::B ? d.integer(5, 8)
                                                                        : d.integer(1, 5));
  if (d.chance(0.8)) {
    s.historical_win_rate = round_to(d.between(0.35, 0.72), 3);
    // A sample size is drawn only alongside a win rate, because it says how many cases that rate
    // rests on.
    if (d.chance(0.9)) s.sample_size = static_cast<std::int32_t>(d.integer(12, 480));
  }
  s.evaluation_latency_us = static_cast<std::uint64_t>(d.integer(180, 4200));
  // Worked back from the price so that the day's change lies between -15% and +60%: price 8.00
  // with a draw of 0.25 gives 6.40. The divisor is at least 0.85.
  if (d.chance(0.85)) s.previous_close = quote(s.price / (1 + d.between(-0.15, 0.6)));
  if (d.chance(0.85)) s.data_source = d.pick(std::span<const std::string_view>(data_sources));
  if (d.chance(0.6))
    s.subscription_type = d.pick(std::span<const std::string_view>(subscription_types));
  s.session = session_at(at);
  s.null_optionals = d.chance(0.2);

  // The order counts: reasons_for looks at the news that draw_news has just set, and the three
  // calls share one generator, so swapping them would change the drawn values.
  draw_measurements(s, d);
  draw_news(s, d);
  s.reasoning = reasons_for(s, d);
  return s;
}

}  // namespace kestrune_feed
