#include "model/evaluated_alert.hpp"

#include <array>

#include "model/json_reader.hpp"

namespace kestrune_core {

namespace json {
// The tagged `details` object; declared here so the field tables below find it.
Status read_value(const Value& value, AlertDetails& out);
}  // namespace json

namespace {

using json::optional;
using json::required;

constexpr json::RecordFields EVALUATION_FIELDS{
    "EvaluatedAlert",
    required("recommendation", &EvaluatedAlert::recommendation),
    required("confidence_score", &EvaluatedAlert::confidence_score),
    optional("total_points", &EvaluatedAlert::total_points),
    optional("historical_win_rate", &EvaluatedAlert::historical_win_rate),
    optional("sample_size", &EvaluatedAlert::sample_size),
    required("reasoning", &EvaluatedAlert::reasoning),
    required("evaluation_latency_us", &EvaluatedAlert::evaluation_latency_us),
};

constexpr json::RecordFields ENRICHMENT_FIELDS{
    "EnrichedAlert",
    required("quality_tier", &EnrichedAlert::quality_tier),
    optional("company_name", &EnrichedAlert::company_name),
    optional("industry", &EnrichedAlert::industry),
    optional("sector", &EnrichedAlert::sector),
    optional("avg_volume", &EnrichedAlert::avg_volume),
    optional("gap_percent", &EnrichedAlert::gap_percent),
    optional("previous_close", &EnrichedAlert::previous_close),
    optional("session_open", &EnrichedAlert::session_open),
    optional("short_percent", &EnrichedAlert::short_percent),
    optional("market_cap", &EnrichedAlert::market_cap),
    optional("country", &EnrichedAlert::country),
    optional("float_shares", &EnrichedAlert::float_shares),
    optional("true_hod", &EnrichedAlert::true_hod),
    optional("watchlist_source", &EnrichedAlert::watchlist_source),
    optional("reverse_split_date", &EnrichedAlert::reverse_split_date),
    optional("is_etf", &EnrichedAlert::is_etf),
    optional("shortable_indicator", &EnrichedAlert::shortable_indicator),
    optional("shortable_shares", &EnrichedAlert::shortable_shares),
    optional("dollar_volume", &EnrichedAlert::dollar_volume),
    optional("has_breaking_news", &EnrichedAlert::has_breaking_news),
    optional("breaking_news_keywords", &EnrichedAlert::breaking_news_keywords),
    optional("news_sentiment", &EnrichedAlert::news_sentiment),
    optional("latest_news_ts", &EnrichedAlert::latest_news_ts),
    optional("news_headline", &EnrichedAlert::news_headline),
    optional("is_contract_news", &EnrichedAlert::is_contract_news),
    optional("subscription_type", &EnrichedAlert::subscription_type),
};

constexpr json::RecordFields BASE_FIELDS{
    "BaseAlert",
    required("symbol", &BaseAlert::symbol),
    required("timestamp", &BaseAlert::timestamp),
    required("alert_type", &BaseAlert::alert_type),
    required("price", &BaseAlert::price),
    required("volume", &BaseAlert::volume),
    required("volume_ratio", &BaseAlert::volume_ratio),
    required("session", &BaseAlert::session),
    required("details", &BaseAlert::details),
    optional("data_source", &BaseAlert::data_source),
};

constexpr json::RecordFields HOD_BREAK_FIELDS{
    "HodBreak",
    required("previous_hod", &HodBreak::previous_hod),
    required("percent_above_hod", &HodBreak::percent_above_hod),
    required("break_count", &HodBreak::break_count),
    optional("bar_timestamp", &HodBreak::bar_timestamp),
    optional("first_break_ts", &HodBreak::first_break_ts),
    optional("acceleration_ratio", &HodBreak::acceleration_ratio),
};

constexpr json::RecordFields LOD_BREAK_FIELDS{
    "LodBreak",
    required("previous_lod", &LodBreak::previous_lod),
    required("percent_below_lod", &LodBreak::percent_below_lod),
    required("break_count", &LodBreak::break_count),
    optional("bar_timestamp", &LodBreak::bar_timestamp),
    optional("first_break_ts", &LodBreak::first_break_ts),
};

constexpr json::RecordFields VOLUME_ACCELERATION_FIELDS{
    "VolumeAcceleration",
    required("acceleration_ratio", &VolumeAcceleration::acceleration_ratio),
    required("early_volume_avg", &VolumeAcceleration::early_volume_avg),
    required("recent_volume_avg", &VolumeAcceleration::recent_volume_avg),
    required("recent_volume_total", &VolumeAcceleration::recent_volume_total),
    required("window_seconds", &VolumeAcceleration::window_seconds),
    optional("price_change_pct", &VolumeAcceleration::price_change_pct),
    optional("bar_timestamp", &VolumeAcceleration::bar_timestamp),
};

constexpr json::RecordFields TOP_REVERSAL_FIELDS{
    "TopReversal",
    required("tier", &TopReversal::tier),
    required("gain_from_recent_low_pct", &TopReversal::gain_from_recent_low_pct),
    required("hod", &TopReversal::hod),
    required("hod_breaks", &TopReversal::hod_breaks),
    required("signals", &TopReversal::signals),
    optional("rsi", &TopReversal::rsi),
    required("message", &TopReversal::message),
};

constexpr json::RecordFields BOTTOM_REVERSAL_FIELDS{
    "BottomReversal",
    required("tier", &BottomReversal::tier),
    required("decline_from_recent_high_pct", &BottomReversal::decline_from_recent_high_pct),
    required("lod", &BottomReversal::lod),
    required("lod_breaks", &BottomReversal::lod_breaks),
    required("signals", &BottomReversal::signals),
    optional("rsi", &BottomReversal::rsi),
    required("message", &BottomReversal::message),
};

// Squeeze and MicroSqueeze share their fields; the record name in failure texts is the shared
// part's.
constexpr json::RecordFields SQUEEZE_FIELDS{
    "Squeeze",
    required("apex_bars", &SqueezeFields::apex_bars),
    required("apex_price", &SqueezeFields::apex_price),
    required("high_slope", &SqueezeFields::high_slope),
    required("low_slope", &SqueezeFields::low_slope),
    required("spread_pct", &SqueezeFields::spread_pct),
    required("vwap", &SqueezeFields::vwap),
    required("apex_vs_vwap_pct", &SqueezeFields::apex_vs_vwap_pct),
    required("candles_analyzed", &SqueezeFields::candles_analyzed),
    required("shape", &SqueezeFields::shape),
    required("message", &SqueezeFields::message),
};

constexpr std::string_view TAG = "type";

// Reads the fields of the variant whose tag has been read. A second tag is refused here too (the
// tag is only looked for beforehand when it does not stand first), and that refusal wins over a
// failure of a field, as the tag is examined before the fields.
template <class Variant, class Fields>
json::Status read_variant(const json::Value& object, const Fields& fields, AlertDetails& out) {
  json::RecordWalk walk(fields, out.emplace<Variant>());
  bool tag_seen = false;
  std::optional<std::string> failure;
  json::Status walked =
      object.for_each_member([&](std::string_view key, const json::Value& member) -> json::Status {
        if (equal_text(key, TAG)) {
          if (tag_seen) return json::Err{json::duplicate_field(member, key)};
          tag_seen = true;
        } else if (!failure) {
          if (json::Status read = walk.member(key, member); !read) {
            failure = std::move(read).error();
          }
        }
        return json::Unit{};
      });
  if (!walked) return walked;
  if (failure) return json::Err{std::move(*failure)};
  return walk.finish(object);
}

// The three flattened parts, read in one walk over the members. Each member belongs to at most
// one part. A part's first failure is kept, and members of that part and of the parts read
// after it are no longer read; a failure of an earlier part still replaces it. The outcome is
// that of reading the evaluation fields first, then the enrichment fields from the members
// left over, then the base fields from what is left after that.
enum Part : std::size_t { EVALUATION, ENRICHMENT, BASE, PARTS };

// Every member name of the three parts, looked up once per member.
constexpr auto FLAT_NAMES =
    json::concat_names(EVALUATION_FIELDS.names(), ENRICHMENT_FIELDS.names(), BASE_FIELDS.names());
constexpr std::size_t ENRICHMENT_START = EVALUATION_FIELDS.size;
constexpr std::size_t BASE_START = ENRICHMENT_START + ENRICHMENT_FIELDS.size;

class FlattenedWalk {
 public:
  explicit FlattenedWalk(EvaluatedAlert& out) : out_(out) {}

  json::Status member(std::string_view key, const json::Value& value) {
    const int found = json::find_name(FLAT_NAMES, key, expected_);
    if (found < 0) return json::Unit{};
    const auto index = static_cast<std::size_t>(found);
    expected_ = index + 1;
    if (index < ENRICHMENT_START) {
      read(EVALUATION, EVALUATION_FIELDS, index, key, value, out_);
    } else if (index < BASE_START) {
      read(ENRICHMENT, ENRICHMENT_FIELDS, index - ENRICHMENT_START, key, value, out_.enriched);
    } else {
      read(BASE, BASE_FIELDS, index - BASE_START, key, value, out_.enriched.base);
    }
    return json::Unit{};
  }

  // The outcome, once every member has been seen.
  json::Status finish(const json::Value& object) {
    if (auto status = outcome(EVALUATION, EVALUATION_FIELDS, object); !status) return status;
    if (auto status = outcome(ENRICHMENT, ENRICHMENT_FIELDS, object); !status) return status;
    return outcome(BASE, BASE_FIELDS, object);
  }

 private:
  template <class Fields, class Target>
  void read(Part part, const Fields& fields, int index, std::string_view key,
            const json::Value& value, Target& target) {
    if (part >= first_failed_) return;
    const auto field = static_cast<std::size_t>(index);
    json::Status status = seen_[part].insert(field) ? fields.read_field(field, value, target)
                                                    : json::Err{json::duplicate_field(value, key)};
    if (!status) {
      failure_ = std::move(status).error();
      first_failed_ = part;
    }
  }

  template <class Fields>
  json::Status outcome(Part part, const Fields& fields, const json::Value& object) {
    if (first_failed_ == part) return json::Err{std::move(failure_)};
    if (const auto missing = fields.first_missing(seen_[part])) {
      return json::Err{json::missing_field(object, fields.name(*missing))};
    }
    return json::Unit{};
  }

  EvaluatedAlert& out_;
  std::size_t expected_ = 0;  // the member most likely to come next
  std::array<json::SeenFields, PARTS> seen_{};
  Part first_failed_ = PARTS;
  std::string failure_;
};

}  // namespace

json::Status json::read_value(const Value& value, AlertDetails& out) {
  if (!value.is_object()) return Err{value.invalid_type("internally tagged enum AlertDetails")};
  // The tag selects the variant, so it is read first. Producers put it first; when it stands
  // elsewhere, the members are walked for it (and for a second one) before the fields.
  std::optional<AlertType> kind;
  if (const auto first = value.first_member(); first && equal_text(first->key, TAG)) {
    if (Status read = read_value(first->value, kind.emplace()); !read) return read;
  } else {
    Status tagged = value.for_each_member([&](std::string_view key, const Value& member) -> Status {
      if (!equal_text(key, TAG)) return Unit{};
      if (kind) return Err{duplicate_field(member, key)};
      return read_value(member, kind.emplace());
    });
    if (!tagged) return tagged;
    if (!kind) return Err{missing_field(value, TAG)};
  }
  switch (*kind) {
    case AlertType::HodBreak:
      return read_variant<HodBreak>(value, HOD_BREAK_FIELDS, out);
    case AlertType::LodBreak:
      return read_variant<LodBreak>(value, LOD_BREAK_FIELDS, out);
    case AlertType::VolumeAcceleration:
      return read_variant<VolumeAcceleration>(value, VOLUME_ACCELERATION_FIELDS, out);
    case AlertType::TopReversal:
      return read_variant<TopReversal>(value, TOP_REVERSAL_FIELDS, out);
    case AlertType::BottomReversal:
      return read_variant<BottomReversal>(value, BOTTOM_REVERSAL_FIELDS, out);
    case AlertType::Squeeze:
      return read_variant<Squeeze>(value, SQUEEZE_FIELDS, out);
    case AlertType::MicroSqueeze:
      return read_variant<MicroSqueeze>(value, SQUEEZE_FIELDS, out);
  }
  return Err{value.fail("unknown alert details")};
}

namespace {

json::Status read_evaluated_alert_into(std::string_view json, simdjson::dom::parser& parser,
                                       EvaluatedAlert& alert) {
  json::Document document;
  if (auto parsed = document.parse(json, parser); !parsed) return parsed;
  const json::Value root = document.root();
  if (!root.is_object()) return json::Err{root.invalid_type("struct EvaluatedAlert")};
  FlattenedWalk walk(alert);
  static_cast<void>(root.for_each_member(
      [&](std::string_view key, const json::Value& value) { return walk.member(key, value); }));
  return walk.finish(root);
}

}  // namespace

quorvel_common::Result<EvaluatedAlert, std::string> read_evaluated_alert(
    std::string_view json, simdjson::dom::parser& parser) {
  // Built and filled in place and returned as the one named result, so the record is never
  // moved.
  quorvel_common::Result<EvaluatedAlert, std::string> result{std::in_place};
  if (auto status = read_evaluated_alert_into(json, parser, *result); !status) {
    result = quorvel_common::Err{std::move(status).error()};
  }
  return result;
}

}  // namespace kestrune_core
