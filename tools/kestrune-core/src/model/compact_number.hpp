// Compact number texts for the alert row: volume, share counts and dollar amounts.
//
// Pure functions. Fixed-decimal figures are correctly rounded from the exact value of the
// double, ties to even ({fmt} does this), so 2,500 shares read "2K" and 1,500 read "2K" too.
//
//     format_volume(1'000'000) == "1.0M";  format_count(12'500'000) == "12.5M";
//     format_dollars(45'600'000.0) == "$46M";
#pragma once

#include <cstdint>
#include <string>

namespace kestrune_core {

/// Share volume: "{:.1}M" above 999,999, "{:.0}K" above 999, else the integer. No billions.
std::string format_volume(std::int64_t v);

/// Share count: "{:.1}B" from 10^9, "{:.1}M" from 10^6, "{:.0}K" from 10^3, else the integer.
std::string format_count(std::int64_t n);

/// Dollar amount: "${:.1}B" from 10^9, "${:.0}M" from 10^6, "${:.0}K" from 10^3, else "${:.0}".
std::string format_dollars(double x);

}  // namespace kestrune_core
