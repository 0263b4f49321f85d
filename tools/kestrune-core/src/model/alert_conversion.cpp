/*
 * Builds a display row in two passes. Fields common to the alerts are copied or formatted first,
 * then a visitor selected by the alternative held in `details` writes the price move, the detail
 * text and the measures that alternative has. Whatever it does not supply keeps the row's default,
 * so an optional measure stays empty. Letters and names come from a table indexed by the enum's
 * position, which ties the table's order to the enum's.
 */
#include "model/alert_conversion.hpp"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <array>
#include <iterator>

#include "model/compact_number.hpp"

namespace kestrune_core {

namespace {

struct KindText {
  char32_t code;
  std::string_view display;
};

// In AlertType index order.
constexpr std::array<KindText, 7> KIND_TEXTS = {{
    {U'H', "HOD Break"},
    {U'L', "LOD Break"},
    {U'V', "Volume Accel"},
    {U'T', "Top Reversal"},
    {U'B', "Bottom Reversal"},
    {U'S', "Squeeze"},
    {U'M', "Micro Squeeze"},
}};

// Each instant gets the zone offset in force at that moment, so a bar and its alert may carry
// different offsets across a clock change.
std::optional<LocalDateTime> local(const std::optional<UtcDateTime>& t) {
  if (!t) return std::nullopt;
  return to_local(*t);
}

// Breaks per minute from the first break to the alert; none for fewer than two breaks or when
// the first break is not earlier by at least a whole second.
std::optional<double> break_velocity(const HodBreak& hod, const UtcDateTime& timestamp) {
  if (hod.break_count <= 1 || !hod.first_break_ts) return std::nullopt;
  const double minutes =
      static_cast<double>(whole_seconds_between(*hod.first_break_ts, timestamp)) / 60.0;
  if (!(minutes > 0)) return std::nullopt;
  // The first break counts as well: five breaks with the first one 150 seconds earlier give 5 /
  // 2.5 = 2 per minute.
  return static_cast<double>(hod.break_count) / minutes;
}

std::optional<double> move_from_close(double price, std::optional<double> previous_close) {
  // Written as a negated "greater than" so that a NaN close is refused along with zero and
  // negative ones. A price of 11 against a close of 10 gives 10.0.
  if (!previous_close || !(*previous_close > 0)) return std::nullopt;
  return ((price - *previous_close) / *previous_close) * 100.0;
}

std::string signals_text(const std::vector<std::string>& signals) {
  return fmt::format(FMT_COMPILE("{} signals"), signals.size());
}

std::string squeeze_text(const SqueezeFields& s) {
  // The spread is printed as it comes, already in percent: 5 bars and 2.34 give "apex 5b, 2.3%
  // spread".
  return fmt::format(FMT_COMPILE("apex {}b, {:.1f}% spread"), s.apex_bars, s.spread_pct);
}

// Sets the fields of `row` that come from the variant of `details`.
class DetailsToRow {
 public:
  // Keeps references to the alert's base and to the row, so both must outlive the visitor;
  // to_alert_row uses it as a temporary within one call.
  DetailsToRow(const EvaluatedAlert& alert, AlertRow& row)
      : base_(alert.enriched.base), previous_close_(alert.enriched.previous_close), row_(row) {}

  // The only overload that fills the break count, acceleration ratio, break velocity and move from
  // close. The amount is computed from the price, but the percentage is taken from the alert:
  // 10.50 over an old high of 10.20 gives an amount of 0.30.
  void operator()(const HodBreak& d) const {
    row_.move_amount = base_.price - d.previous_hod;
    row_.move_percent = d.percent_above_hod;
    row_.details = fmt::format(FMT_COMPILE("Lvl: ${:.2f}"), d.previous_hod);
    row_.bar_timestamp = local(d.bar_timestamp);
    row_.break_count = d.break_count;
    row_.acceleration_ratio = d.acceleration_ratio;
    row_.break_velocity = break_velocity(d, base_.timestamp);
    row_.move_from_close = move_from_close(base_.price, previous_close_);
  }
  void operator()(const LodBreak& d) const {
    row_.move_amount = base_.price - d.previous_lod;
    // The alert states the distance below the low as a positive number for a fall, so it is
    // negated to match the amount: 9.80 under a low of 10.00 gives -0.20 and -2%.
    row_.move_percent = -d.percent_below_lod;
    row_.details = fmt::format(FMT_COMPILE("Lvl: ${:.2f}"), d.previous_lod);
    row_.bar_timestamp = local(d.bar_timestamp);
  }
  void operator()(const VolumeAcceleration& d) const {
    row_.move_amount = 0;
    // An unknown price change shows as 0, because the row's percentage is not optional.
    row_.move_percent = d.price_change_pct.value_or(0.0);
    row_.details = fmt::format(FMT_COMPILE("{:.1f}x accel"), d.acceleration_ratio);
    row_.bar_timestamp = local(d.bar_timestamp);
  }
  void operator()(const TopReversal& d) const {
    row_.move_amount = base_.price - d.hod;
    row_.move_percent = d.gain_from_recent_low_pct;
    // The text holds just the number of signals; the signals themselves travel in the row's own
    // list.
    row_.details = signals_text(d.signals);
    row_.reversal_signals = d.signals;
  }
  void operator()(const BottomReversal& d) const {
    row_.move_amount = d.lod - base_.price;
    row_.move_percent = -d.decline_from_recent_high_pct;
    row_.details = signals_text(d.signals);
    row_.reversal_signals = d.signals;
  }
  void operator()(const SqueezeFields& d) const {
    row_.move_amount = d.apex_price - base_.price;
    row_.move_percent = d.apex_vs_vwap_pct;
    row_.details = squeeze_text(d);
  }

 private:
  const BaseAlert& base_;
  std::optional<double> previous_close_;
  AlertRow& row_;
};

}  // namespace

char32_t alert_type_code(AlertType type) {
  // The index is not bounds checked, so a new alert kind needs its entry in KIND_TEXTS at the
  // matching position.
  return KIND_TEXTS[enum_index(type)].code;
}

std::string_view alert_type_display(AlertType type) {
  // The view refers to a string literal and stays valid for the whole run.
  return KIND_TEXTS[enum_index(type)].display;
}

std::optional<std::string> float_text(std::optional<std::int64_t> float_shares,
                                      std::optional<double> short_percent) {
  // A known short percentage is not shown by itself: without a share count there is no text.
  if (!float_shares) return std::nullopt;
  std::string text = format_count(*float_shares);
  if (short_percent)
    fmt::format_to(std::back_inserter(text), FMT_COMPILE("({:.0f}%)"), *short_percent);
  return text;
}

AlertRow to_alert_row(const EvaluatedAlert& alert) {
  const EnrichedAlert& enriched = alert.enriched;
  const BaseAlert& base = enriched.base;
  AlertRow row;
  row.timestamp = to_local(base.timestamp);
  row.symbol = base.symbol;
  row.alert_type = base.alert_type;
  row.alert_type_code = alert_type_code(base.alert_type);
  row.alert_type_display = alert_type_display(base.alert_type);
  row.price = base.price;
  row.volume = base.volume;
  row.volume_display = format_volume(base.volume);
  row.volume_ratio = base.volume_ratio;
  row.tier = enriched.quality_tier;
  row.tier_display = wire_string(enriched.quality_tier);
  row.country = enriched.country;
  row.float_display = float_text(enriched.float_shares, enriched.short_percent);
  row.float_shares = enriched.float_shares;
  row.short_percent = enriched.short_percent;
  row.reverse_split_date = enriched.reverse_split_date;
  if (enriched.market_cap) row.market_cap_display = format_dollars(*enriched.market_cap);
  row.company_name = enriched.company_name;
  row.sector = enriched.sector;
  row.industry = enriched.industry;
  row.data_source = base.data_source;
  row.recommendation = alert.recommendation;
  row.confidence_score = alert.confidence_score;
  row.historical_win_rate = alert.historical_win_rate;
  row.sample_size = alert.sample_size;
  row.reasoning = alert.reasoning;
  // A missing keyword list and an empty one look the same in the row.
  if (enriched.breaking_news_keywords)
    row.breaking_news_keywords = *enriched.breaking_news_keywords;
  row.has_breaking_news = enriched.has_breaking_news.value_or(false);
  row.news_sentiment = enriched.news_sentiment;
  // Stored as UTC text, unlike the row's alert and bar times, which are converted to local time.
  if (enriched.latest_news_ts) row.latest_news_ts = format_rfc3339(*enriched.latest_news_ts);
  row.news_headline = enriched.news_headline;
  row.subscription_type = enriched.subscription_type;
  // The visitor must accept each alternative of `details`; one that no overload takes stops the
  // build here.
  std::visit(DetailsToRow(alert, row), base.details);
  return row;
}

}  // namespace kestrune_core
