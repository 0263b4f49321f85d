#include "feed_documents.hpp"

#include "model/alert_conversion.hpp"
#include "model/compact_number.hpp"
#include "model/date_time.hpp"
#include "model/evaluated_alert.hpp"
#include "model/utf8.hpp"

#include <fmt/format.h>
#include <simdjson.h>

#include <array>
#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>
#include <cctype>
#include <cmath>
#include <initializer_list>
#include <span>
#include <stdexcept>

namespace kestrune_feed {
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t golden = 0x9e3779b97f4a7c15ULL;

// The splitmix64 finaliser: a good 64-bit hash of a 64-bit value.
constexpr std::uint64_t mix(std::uint64_t z) {
  z += golden;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Independent streams of draws, so that adding a choice to one document does not change the
// choices of another (the symbol of alert i stays the same whatever the alert draws).
enum class Stream : std::uint64_t { symbol = 1, alert, enrichment, news_plan, news };

// A small deterministic generator (splitmix64) with the handful of draws the documents need.
// Implemented here rather than with <random> distributions, whose results differ between
// standard libraries.
class Draw {
 public:
  Draw(std::uint64_t seed, std::uint64_t index, Stream stream)
      : state_(mix(mix(mix(seed) ^ index) ^ static_cast<std::uint64_t>(stream))) {}

  std::uint64_t next() {
    state_ += golden;
    return mix(state_ - golden);
  }
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  double between(double lo, double hi) { return lo + (hi - lo) * unit(); }
  std::int64_t integer(std::int64_t lo, std::int64_t hi) {  // both ends included
    return lo + static_cast<std::int64_t>(next() % static_cast<std::uint64_t>(hi - lo + 1));
  }
  bool chance(double p) { return unit() < p; }
  std::size_t weighted(std::initializer_list<int> weights) {
    int total = 0;
    for (int w : weights) total += w;
    auto roll = static_cast<int>(next() % static_cast<std::uint64_t>(total));
    std::size_t i = 0;
    for (int w : weights) {
      if (roll < w) return i;
      roll -= w;
      ++i;
    }
    return i - 1;
  }
  template <class T>
  const T& pick(std::span<const T> items) {
    return items[next() % items.size()];
  }

 private:
  std::uint64_t state_;
};

double round_to(double x, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(x * scale) / scale;
}

// Prices under a dollar are quoted to four decimals, others to cents.
double quote(double price) {
  return round_to(price, price < 1.0 ? 4 : 2);
}

constexpr std::array<std::string_view, 10> news_keywords = {
    "offering", "fda",   "merger",      "earnings", "contract",
    "partner",  "trial", "acquisition", "buyback",  "guidance"};
constexpr std::array<std::string_view, 3> news_providers = {"Wirestream", "Tickerline", "Openwire"};
constexpr std::array<std::string_view, 3> data_sources = {"scanner-east", "scanner-west",
                                                          "level2-watch"};
constexpr std::array<std::string_view, 3> subscription_types = {"premium", "standard", "pro"};
constexpr std::array<std::string_view, 3> watchlist_sources = {"gappers", "low_float", "news"};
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

std::string headline_for(std::string_view keyword, std::string_view company, Draw& d) {
  if (keyword == "offering")
    return fmt::format("{} prices ${}M registered direct offering", company, d.integer(3, 40));
  if (keyword == "fda") return fmt::format("{} receives FDA clearance for lead candidate", company);
  if (keyword == "merger") return fmt::format("{} enters definitive merger agreement", company);
  if (keyword == "earnings")
    return fmt::format("{} reports quarterly revenue up {}% year over year", company,
                       d.integer(12, 240));
  if (keyword == "contract")
    return fmt::format("{} wins ${}M multi-year supply contract", company, d.integer(5, 300));
  if (keyword == "partner") return fmt::format("{} names global distribution partner", company);
  if (keyword == "trial")
    return fmt::format("{} reports positive topline data from phase 2 trial", company);
  if (keyword == "acquisition")
    return fmt::format("{} to be acquired at ${:.2f} per share in cash", company,
                       d.between(2.0, 60.0));
  if (keyword == "buyback")
    return fmt::format("{} board authorizes ${}M share buyback", company, d.integer(10, 500));
  return fmt::format("{} raises full-year guidance", company);
}

std::vector<std::string> some_of(std::span<const std::string_view> pool, std::size_t n, Draw& d) {
  std::vector<std::string> out;
  std::uint64_t used = 0;  // bit set of the pool entries taken (pools are small)
  while (out.size() < n && out.size() < pool.size()) {
    const auto i = d.next() % pool.size();
    if (used & (1ULL << i)) continue;
    used |= 1ULL << i;
    out.emplace_back(pool[i]);
  }
  return out;
}

json::array to_array(const std::vector<std::string>& texts) {
  json::array a;
  for (const auto& t : texts) a.emplace_back(t);
  return a;
}

std::string_view company_name_of(std::string_view symbol) {
  for (const auto& c : companies())
    if (c.symbol == symbol) return c.name;
  return symbol;
}

// Rough New York trading session of an instant, taking the exchange's standard-time offset.
TradingSession session_at(Instant at) {
  const auto minutes = std::chrono::floor<std::chrono::minutes>(at).time_since_epoch().count();
  const auto local = ((minutes - 300) % 1440 + 1440) % 1440;
  if (local >= 240 && local < 570) return TradingSession::Premarket;
  if (local >= 570 && local < 960) return TradingSession::Regular;
  if (local >= 960 && local < 1200) return TradingSession::Afterhours;
  return TradingSession::Unknown;
}

TradeRecommendation recommendation(std::size_t index) {
  return static_cast<TradeRecommendation>(index);
}

void draw_measurements(Scenario& s, Draw& d) {
  const double price = s.price;
  switch (s.kind) {
    case AlertType::HodBreak:
    case AlertType::LodBreak: {
      const bool high = s.kind == AlertType::HodBreak;
      const double gap = d.between(0.001, 0.04);
      s.level = quote(high ? price / (1 + gap) : price * (1 + gap));
      s.level_percent = round_to(std::abs(price - s.level) / s.level * 100, 2);
      s.break_count = static_cast<std::uint32_t>(d.integer(1, 6));
      if (d.chance(0.9)) s.bar_ts = std::chrono::floor<std::chrono::minutes>(s.at);
      if (s.break_count > 1 && d.chance(0.8))
        s.first_break_ts = s.at - std::chrono::seconds(d.integer(20, 1800));
      if (high && d.chance(0.7)) s.acceleration_ratio = round_to(d.between(1.1, 4.5), 2);
      break;
    }
    case AlertType::VolumeAcceleration: {
      s.acceleration_ratio = round_to(d.between(1.5, 8.0), 2);
      s.early_volume_avg = d.integer(2'000, 40'000);
      s.recent_volume_avg = static_cast<std::int64_t>(static_cast<double>(s.early_volume_avg) *
                                                      *s.acceleration_ratio);
      constexpr std::array<std::uint32_t, 3> windows = {60, 120, 300};
      s.window_seconds = d.pick(std::span<const std::uint32_t>(windows));
      s.recent_volume_total = s.recent_volume_avg * s.window_seconds / 60;
      if (d.chance(0.8)) s.price_change_pct = round_to(d.between(-3.0, 9.0), 2);
      if (d.chance(0.8)) s.bar_ts = std::chrono::floor<std::chrono::minutes>(s.at);
      break;
    }
    case AlertType::TopReversal:
    case AlertType::BottomReversal: {
      const bool top = s.kind == AlertType::TopReversal;
      s.reversal_tier = d.pick(std::span<const std::string_view>(reversal_tiers));
      s.level =
          quote(top ? price * (1 + d.between(0.01, 0.12)) : price * (1 - d.between(0.01, 0.12)));
      s.level_percent = round_to(top ? d.between(8.0, 85.0) : d.between(8.0, 60.0), 2);
      s.break_count = static_cast<std::uint32_t>(d.integer(1, 9));
      s.signals = some_of(top ? std::span<const std::string_view>(top_signals)
                              : std::span<const std::string_view>(bottom_signals),
                          static_cast<std::size_t>(d.integer(0, 4)), d);
      if (d.chance(0.75)) s.rsi = round_to(top ? d.between(68.0, 92.0) : d.between(9.0, 32.0), 1);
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
      s.level_percent = round_to((s.level - s.vwap) / s.vwap * 100, 2);
      s.spread_pct = round_to(micro ? d.between(0.1, 1.2) : d.between(0.3, 4.0), 2);
      s.high_slope = round_to(d.between(-0.08, -0.001), 4);
      s.low_slope = round_to(d.between(0.001, 0.08), 4);
      s.candles_analyzed =
          static_cast<std::uint64_t>(micro ? d.integer(20, 90) : d.integer(30, 390));
      s.shape = d.pick(std::span<const std::string_view>(squeeze_shapes));
      s.message = fmt::format("{} forming, apex in {} bars at ${:.2f}",
                              micro ? "micro squeeze" : "squeeze", s.apex_bars, s.level);
      break;
    }
  }
}

void draw_news(Scenario& s, Draw& d) {
  if (!d.chance(0.45)) return;
  AlertNews news;
  news.has_breaking_news = d.chance(0.55);
  if (news.has_breaking_news) {
    news.keywords = some_of(news_keywords, static_cast<std::size_t>(d.integer(1, 3)), d);
    news.headline = headline_for(news.keywords.front(), s.company->name, d);
    news.latest_ts = s.at - std::chrono::seconds(d.integer(30, 90 * 60));
    if (d.chance(0.85)) news.sentiment = static_cast<float>(round_to(d.between(-0.95, 0.95), 2));
  } else if (d.chance(0.5)) {
    // Older news that no longer counts as breaking.
    news.headline =
        headline_for(d.pick(std::span<const std::string_view>(news_keywords)), s.company->name, d);
    news.latest_ts = s.at - std::chrono::hours(d.integer(6, 72));
    if (d.chance(0.5)) news.sentiment = static_cast<float>(round_to(d.between(-0.5, 0.5), 2));
  }
  s.news = std::move(news);
}

// The evaluation's reasons: those the figures support, then general ones, at most four.
std::vector<std::string> reasons_for(const Scenario& s, Draw& d) {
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
    if (c.float_shares > 0 && c.float_shares < 20'000'000) out.push_back("Low float under 20M");
    if (c.short_percent >= 20) out.push_back("Short interest above 20%");
    if (s.news && s.news->has_breaking_news) out.push_back("Fresh catalyst in the news");
    for (auto& r : some_of(take_reasons, static_cast<std::size_t>(d.integer(0, 2)), d))
      out.push_back(std::move(r));
  }
  if (out.size() > 4) out.resize(4);
  return out;
}

// Writes an optional member: its value, or null / nothing for an absent one.
class Members {
 public:
  Members(json::object& o, bool nulls) : o_(o), nulls_(nulls) {}
  template <class T>
  void optional(std::string_view key, const std::optional<T>& v) {
    if (v)
      o_[key] = json::value_from(*v);
    else if (nulls_)
      o_[key] = nullptr;
  }
  void optional_text(std::string_view key, std::string_view v) {
    optional(key, v.empty() ? std::nullopt : std::optional<std::string>(v));
  }

 private:
  json::object& o_;
  bool nulls_;
};

std::optional<std::string> maybe_time(const std::optional<Instant>& t) {
  if (!t) return std::nullopt;
  return kestrune_feed::time_text(*t);
}

std::optional<Instant> reverse_split_date(const Scenario& s) {
  if (s.company->reverse_split_days_ago == 0) return std::nullopt;
  return Instant{std::chrono::floor<std::chrono::days>(s.at) -
                 std::chrono::days(s.company->reverse_split_days_ago)};
}

std::optional<double> known(double v, bool is_known) {
  return is_known ? std::optional<double>(v) : std::nullopt;
}

}  // namespace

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

Scenario stamped(Scenario s) {
  s.price = static_cast<double>(s.index + 1) / 100;
  s.news.reset();
  return s;
}

std::optional<std::uint64_t> stamp_index(std::uint64_t cents) {
  if (cents == 0) return std::nullopt;
  return cents - 1;
}

std::string_view symbol_of(std::uint64_t seed, std::uint64_t index) {
  Draw d(seed, index, Stream::symbol);
  const auto& list = companies();
  const auto hot = d.chance(0.5);
  return list[d.next() % (hot ? 6 : list.size())].symbol;
}

Scenario make_scenario(std::uint64_t seed, std::uint64_t index, Instant at) {
  Scenario s;
  s.seed = seed;
  s.index = index;
  s.at = at;
  const auto symbol = symbol_of(seed, index);
  for (const auto& c : companies())
    if (c.symbol == symbol) s.company = &c;
  const Company& c = *s.company;

  Draw d(seed, index, Stream::alert);
  s.kind = static_cast<AlertType>(d.weighted({24, 12, 18, 10, 10, 14, 12}));
  s.tier = static_cast<QualityTier>(d.weighted({20, 35, 45}));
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
  const double wave = 0.1 * std::sin(static_cast<double>(index) * 0.01 + phase);
  s.price = quote(c.base_price * (1 + wave) * (1 + d.between(-0.01, 0.01)));
  s.volume_ratio = round_to(d.between(1.2, s.tier == QualityTier::A ? 25.0 : 9.0), 2);
  s.volume =
      d.chance(0.03)
          ? d.integer(200, 999)
          : static_cast<std::int64_t>(static_cast<double>(c.avg_volume) * d.between(0.05, 3.5));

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
    if (d.chance(0.9)) s.sample_size = static_cast<std::int32_t>(d.integer(12, 480));
  }
  s.evaluation_latency_us = static_cast<std::uint64_t>(d.integer(180, 4200));
  if (d.chance(0.85)) s.previous_close = quote(s.price / (1 + d.between(-0.15, 0.6)));
  if (d.chance(0.85)) s.data_source = d.pick(std::span<const std::string_view>(data_sources));
  if (d.chance(0.6))
    s.subscription_type = d.pick(std::span<const std::string_view>(subscription_types));
  s.session = session_at(at);
  s.null_optionals = d.chance(0.2);

  draw_measurements(s, d);
  draw_news(s, d);
  s.reasoning = reasons_for(s, d);
  return s;
}

json::object alert_row(const Scenario& s) {
  // The row is the program's own conversion of the alert's evaluated form, so both wire forms
  // of an alert say the same.
  static thread_local simdjson::dom::parser parser;
  const auto evaluated =
      kestrune_core::read_evaluated_alert(json::serialize(evaluated_alert(s)), parser);
  if (!evaluated) {
    throw std::logic_error("the feed wrote an evaluated alert it cannot read: " +
                           evaluated.error());
  }
  const kestrune_core::AlertRow row = kestrune_core::to_alert_row(*evaluated);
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
  m.optional("latest_news_ts", row.latest_news_ts);
  m.optional("news_headline", row.news_headline);
  m.optional("subscription_type", row.subscription_type);
  m.optional("break_count", row.break_count);
  m.optional("acceleration_ratio", row.acceleration_ratio);
  m.optional("break_velocity", row.break_velocity);
  m.optional("move_from_close", row.move_from_close);
  return o;
}

namespace {

json::object details_object(const Scenario& s) {
  json::object d;
  Members m(d, s.null_optionals);
  d["type"] = kestrune_core::wire_string(s.kind);
  switch (s.kind) {
    case AlertType::HodBreak:
    case AlertType::LodBreak: {
      const bool high = s.kind == AlertType::HodBreak;
      d[high ? "previous_hod" : "previous_lod"] = s.level;
      d[high ? "percent_above_hod" : "percent_below_lod"] = s.level_percent;
      d["break_count"] = s.break_count;
      m.optional("bar_timestamp", maybe_time(s.bar_ts));
      m.optional("first_break_ts", maybe_time(s.first_break_ts));
      if (high) m.optional("acceleration_ratio", s.acceleration_ratio);
      break;
    }
    case AlertType::VolumeAcceleration:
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
  if (s.previous_close) session_open = quote(*s.previous_close * (1 + d.between(-0.05, 0.25)));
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
  if (s.kind == AlertType::HodBreak || s.kind == AlertType::TopReversal)
    m.optional("true_hod", std::optional(std::max(s.price, s.level)));
  m.optional("watchlist_source",
             d.chance(0.5)
                 ? std::optional(d.pick(std::span<const std::string_view>(watchlist_sources)))
                 : std::nullopt);
  m.optional("reverse_split_date", maybe_time(reverse_split_date(s)));
  m.optional("is_etf", d.chance(0.6) ? std::optional(false) : std::nullopt);
  m.optional("shortable_indicator",
             d.chance(0.5) ? std::optional(static_cast<double>(d.integer(1, 3))) : std::nullopt);
  m.optional("shortable_shares",
             d.chance(0.5) ? std::optional<std::int64_t>(d.integer(0, 2'000'000)) : std::nullopt);
  m.optional("dollar_volume", std::optional(round_to(s.price * static_cast<double>(s.volume), 2)));
  if (s.news) {
    o["has_breaking_news"] = s.news->has_breaking_news;
    if (s.news->has_breaking_news) o["breaking_news_keywords"] = to_array(s.news->keywords);
    m.optional("news_sentiment", s.news->sentiment);
    m.optional("latest_news_ts", maybe_time(s.news->latest_ts));
    m.optional("news_headline", s.news->headline);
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

json::object news_context(std::uint64_t seed, std::uint64_t index, std::string_view symbol,
                          bool breaking, Instant at) {
  Draw d(seed, index, Stream::news);
  const auto company = company_name_of(symbol);
  constexpr std::array<std::uint32_t, 4> lookbacks = {30, 60, 120, 240};
  const auto lookback = d.pick(std::span<const std::uint32_t>(lookbacks));

  json::array articles;
  const auto count = breaking ? d.integer(1, 3) : d.integer(0, 2);
  for (std::int64_t i = 0; i < count; ++i) {
    const auto matched = breaking
                             ? some_of(news_keywords, static_cast<std::size_t>(d.integer(1, 2)), d)
                             : std::vector<std::string>{};
    const auto topic = matched.empty()
                           ? std::string(d.pick(std::span<const std::string_view>(news_keywords)))
                           : matched.front();
    const auto provider = d.pick(std::span<const std::string_view>(news_providers));
    // Articles that matched no keyword may be older than the look-back window.
    const auto age = breaking ? std::chrono::minutes(d.integer(1, lookback))
                              : std::chrono::minutes(d.integer(lookback, 3 * 24 * 60));
    articles.emplace_back(json::object{
        {"provider", provider},
        {"article_id", fmt::format("{}-{:08x}", provider.substr(0, 3), d.next() & 0xffffffffU)},
        {"headline", headline_for(topic, company, d)},
        {"article_time", time_text(at - age)},
        {"matched_keywords", to_array(matched)},
    });
  }

  json::object o{
      {"symbol", symbol},
      {"timestamp", time_text(at)},
      {"has_breaking_news", breaking},
      {"articles", std::move(articles)},
      {"lookback_minutes", lookback},
      {"keywords", to_array(std::vector<std::string>(news_keywords.begin(), news_keywords.end()))},
  };
  const auto sentiment = d.weighted({70, 15, 15});  // a score, no member, or null
  if (sentiment == 0)
    o["news_sentiment"] = static_cast<float>(round_to(d.between(-0.95, 0.95), 2));
  else if (sentiment == 2)
    o["news_sentiment"] = nullptr;
  return o;
}

std::optional<NewsPlan> news_after(std::uint64_t seed, std::uint64_t index, std::uint64_t every) {
  if (every == 0) return std::nullopt;
  Draw d(seed, index, Stream::news_plan);
  if (d.next() % every != 0) return std::nullopt;
  const auto back = std::min<std::uint64_t>(index, static_cast<std::uint64_t>(d.integer(0, 3)));
  return NewsPlan{index - back, d.chance(0.5)};
}

std::string alert_message(const Scenario& s) {
  return json::serialize(json::object{{"type", "Alert"}, {"data", alert_row(s)}});
}

std::string news_message(const json::object& news) {
  return json::serialize(json::object{{"type", "NewsContext"}, {"data", news}});
}

std::string status_message(bool connected) {
  return json::serialize(
      json::object{{"type", "Status"}, {"data", json::object{{"connected", connected}}}});
}

std::string ping_message() {
  return json::serialize(json::object{{"type", "Ping"}});
}

bool is_pong(std::string_view text) {
  boost::system::error_code ec;
  const auto v = json::parse(text, ec);
  if (ec || !v.is_object()) return false;
  const auto& o = v.get_object();
  const auto* type = o.if_contains("type");
  return o.size() == 1 && type && type->is_string() && type->get_string() == "Pong";
}

std::string malformed_body(const Scenario& s, int fault) {
  json::object o = evaluated_alert(s);
  switch (fault % malformed_kind_count) {
    case 0: {  // cut short, as by a producer that died mid-write
      const auto text = json::serialize(o);
      return text.substr(0, text.size() / 2);
    }
    case 1:  // a required member missing
      o.erase("quality_tier");
      return json::serialize(o);
    case 2:  // an integer sent as display text
      o["volume"] = kestrune_core::format_volume(s.volume);
      return json::serialize(o);
    case 3: {  // a details tag the program does not know
      auto& details = o["details"].as_object();
      std::string tag(kestrune_core::wire_string(s.kind));
      for (auto& ch : tag) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      details["type"] = tag;
      return json::serialize(o);
    }
    case 4: {  // two documents in one body
      const auto text = json::serialize(o);
      return text + text;
    }
    default:  // not an object at all
      return json::serialize(json::array{o});
  }
}

std::string time_text(Instant t) {
  return kestrune_core::format_rfc3339(kestrune_core::UtcDateTime::from_sys_time(t));
}

}  // namespace kestrune_feed
