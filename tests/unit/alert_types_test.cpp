#include "model/alert_types.hpp"

#include <gtest/gtest.h>

namespace kestrune_core {
namespace {

template <class E>
void expect_round_trip() {
  const auto& names = EnumWire<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto value = from_wire<E>(names[i]);
    ASSERT_TRUE(value) << names[i];
    EXPECT_EQ(enum_index(*value), i);
    EXPECT_EQ(wire_string(*value), names[i]);
    EXPECT_EQ(fmt::format("{}", *value), names[i]);
  }
}

TEST(AlertTypes, WireStringsRoundTripInIndexOrder) {
  expect_round_trip<AlertType>();
  expect_round_trip<QualityTier>();
  expect_round_trip<TradeRecommendation>();
  expect_round_trip<TradingSession>();
  EXPECT_EQ(wire_string(AlertType::MicroSqueeze), "micro_squeeze");
  EXPECT_EQ(wire_string(TradeRecommendation::Caution), "CAUTION");
  EXPECT_EQ(wire_string(TradingSession::Afterhours), "afterhours");
  EXPECT_LT(QualityTier::A, QualityTier::C);
}

TEST(AlertTypes, MatchingIsExact) {
  EXPECT_FALSE(from_wire<QualityTier>("a"));
  EXPECT_FALSE(from_wire<AlertType>("HOD_BREAK"));
  EXPECT_FALSE(from_wire<TradeRecommendation>("TAKE "));
  EXPECT_FALSE(from_wire<TradingSession>("closed"));
  EXPECT_FALSE(from_wire<TradingSession>(""));
}

}  // namespace
}  // namespace kestrune_core
