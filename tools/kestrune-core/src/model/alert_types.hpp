// The shared enumerations of the alert model and their wire strings.
//
// Each enumeration travels as a JSON string compared exactly (case-sensitive). The order of the
// enumerators is their index: the display and the tier filter rely on it, so never reorder them.
// `EnumWire<E>::names` lists the wire strings in index order; `wire_string` and `from_wire`
// convert both ways. All of this is constexpr data, safe from any thread.
//
//     wire_string(QualityTier::B) == "B";
//     from_wire<AlertType>("squeeze") == AlertType::Squeeze;
//     fmt::format("{}", TradeRecommendation::Take) == "TAKE";
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

#include "model/text_equal.hpp"

namespace kestrune_core {

/// The kind of event that raised an alert; also the tag of `AlertDetails`.
enum class AlertType : std::uint8_t {
  HodBreak,
  LodBreak,
  VolumeAcceleration,
  TopReversal,
  BottomReversal,
  Squeeze,
  MicroSqueeze,
};

/// Quality grade: A high, B medium, C low.
enum class QualityTier : std::uint8_t { A, B, C };

/// The verdict of the evaluation.
enum class TradeRecommendation : std::uint8_t { Take, Caution, Pass };

/// The trading session in which an alert fired.
enum class TradingSession : std::uint8_t { Premarket, Regular, Afterhours, Unknown };

/// Wire strings of each enumeration, in index order.
template <class E>
struct EnumWire;

template <>
struct EnumWire<AlertType> {
  static constexpr std::array<std::string_view, 7> names = {
      "hod_break",       "lod_break", "volume_acceleration", "top_reversal",
      "bottom_reversal", "squeeze",   "micro_squeeze"};
};
template <>
struct EnumWire<QualityTier> {
  static constexpr std::array<std::string_view, 3> names = {"A", "B", "C"};
};
template <>
struct EnumWire<TradeRecommendation> {
  static constexpr std::array<std::string_view, 3> names = {"TAKE", "CAUTION", "PASS"};
};
template <>
struct EnumWire<TradingSession> {
  static constexpr std::array<std::string_view, 4> names = {"premarket", "regular", "afterhours",
                                                            "unknown"};
};

template <class E>
concept WireEnum = std::is_enum_v<E> && requires {
  EnumWire<E>::names;
};

/// The index of an enumerator (its position in the wire table).
template <WireEnum E>
constexpr std::size_t enum_index(E value) {
  return static_cast<std::size_t>(value);
}

/// The wire string of an enumerator.
template <WireEnum E>
constexpr std::string_view wire_string(E value) {
  return EnumWire<E>::names[enum_index(value)];
}

/// The enumerator whose wire string is exactly `text`, or nothing.
template <WireEnum E>
constexpr std::optional<E> from_wire(std::string_view text) {
  const auto& names = EnumWire<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (equal_text(names[i], text)) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace kestrune_core

/// Formats an enumerator as its wire string.
template <kestrune_core::WireEnum E>
struct fmt::formatter<E> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(E value, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(kestrune_core::wire_string(value), ctx);
  }
};
