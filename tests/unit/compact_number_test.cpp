#include "model/compact_number.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kestrune_core {
namespace {

TEST(FormatVolume, StepsAtThousandsAndMillionsWithTiesToEven) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0"},
      {-5, "-5"},
      {-2'000'000, "-2000000"},
      {999, "999"},
      {1'000, "1K"},
      {1'500, "2K"},
      {2'500, "2K"},
      {3'500, "4K"},
      {999'499, "999K"},
      {999'999, "1000K"},
      {1'000'000, "1.0M"},
      {1'250'000, "1.2M"},
      {1'350'000, "1.4M"},
      {2'500'000'000, "2500.0M"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854.8M"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(format_volume(v), text) << v;
}

TEST(FormatCount, StepsAtThousandsMillionsAndBillions) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {950, "950"},
      {-1'000'000, "-1000000"},
      {999, "999"},
      {1'000, "1K"},
      {2'500, "2K"},
      {999'999, "1000K"},
      {1'000'000, "1.0M"},
      {12'500'000, "12.5M"},
      {999'999'999, "1000.0M"},
      {1'000'000'000, "1.0B"},
      {2'345'678'901, "2.3B"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(format_count(n), text) << n;
}

TEST(FormatDollars, StepsWithOneDecimalOnlyForBillions) {
  const std::pair<double, const char*> cases[] = {
      {500.0, "$500"},
      {0.5, "$0"},
      {1.5, "$2"},
      {-2'500'000.0, "$-2500000"},
      {999.5, "$1000"},
      {1'000.0, "$1K"},
      {2'500.0, "$2K"},
      {999'999.0, "$1000K"},
      {1'000'000.0, "$1M"},
      {45'600'000.0, "$46M"},
      {2'500'000.0, "$2M"},
      {1'000'000'000.0, "$1.0B"},
      {2'345'678'901.0, "$2.3B"},
      {1'250'000'000.0, "$1.2B"},
  };
  for (const auto& [x, text] : cases) EXPECT_EQ(format_dollars(x), text) << x;
}

}  // namespace
}  // namespace kestrune_core
