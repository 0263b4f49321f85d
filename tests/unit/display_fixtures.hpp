// Test fixtures for the display and its frames: a fixed time, a fully filled alert row and
// display settings.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "model/alert_row.hpp"
#include "model/alert_types.hpp"
#include "model/date_time.hpp"
#include "view/display.hpp"

namespace kestrune_test {

/// 2024-03-05 at h:m:s UTC, shown at `offset` seconds from UTC.
inline kestrune_core::LocalDateTime at(std::uint32_t h, std::uint32_t m, std::uint32_t s,
                                       std::int32_t offset = 0) {
  return {kestrune_core::UtcDateTime::from_civil({2024, 3, 5, h, m, s, 0}), offset};
}

/// A row with every field set: a HOD break of `symbol` at 14:30:05, with company, float, split
/// date and source.
inline kestrune_core::AlertRow sample_row(
    std::string symbol = "AAPL", kestrune_core::QualityTier tier = kestrune_core::QualityTier::A) {
  kestrune_core::AlertRow row;
  row.timestamp = at(14, 30, 5);
  row.bar_timestamp = at(14, 30, 0);
  row.symbol = std::move(symbol);
  row.alert_type = kestrune_core::AlertType::HodBreak;
  row.alert_type_code = U'H';
  row.alert_type_display = "HOD Break";
  row.price = 5;
  row.move_percent = 0;
  row.volume_display = "1.2M";
  row.volume_ratio = 3.25;
  row.tier = tier;
  row.tier_display = std::string(kestrune_core::wire_string(tier));
  row.country = "US";
  row.float_display = "15.2M (3%)";
  row.reverse_split_date = kestrune_core::UtcDateTime::from_civil({2024, 1, 7, 0, 0, 0, 0});
  row.company_name = "Apple Inc.";
  row.sector = "Technology";
  row.industry = "Consumer Electronics";
  row.data_source = "feed-1";
  return row;
}

/// The default settings with `mode` and `lines` slots.
inline kestrune::DisplaySettings settings(
    kestrune::DisplayMode mode = kestrune::DisplayMode::Standard, std::uint64_t lines = 3) {
  kestrune::DisplaySettings s;
  s.display_mode = mode;
  s.display_lines = lines;
  return s;
}

}  // namespace kestrune_test
