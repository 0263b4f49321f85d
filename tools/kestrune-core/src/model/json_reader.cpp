/*
 * Turns parsed JSON values into typed C++ results and builds the failure texts for that step. Each
 * reader checks the JSON type first, then the range or format, and returns a Status whose error is
 * a finished sentence with a position when one can be found. A wrong JSON type gives "invalid
 * type", while the right type with unusable content gives "invalid value". The integer overloads
 * share one template, and the local date-time reader builds on the UTC one.
 */
#include "model/json_reader.hpp"

#include <fmt/format.h>

#include <cfloat>
#include <cmath>
#include <limits>

#include "model/escaped_text.hpp"
#include "model/utf8.hpp"

namespace kestrune_core::json {

namespace {

using simdjson::dom::element_type;

// Any JSON number as a double (integers rounded to the nearest double).
std::optional<double> number_value(const Value& value) {
  double number = 0;
  if (value.element().get_double().get(number) != simdjson::SUCCESS) return std::nullopt;
  return number;
}

// A double rounded to the nearest float; beyond the float range that is an infinity, as a
// correctly rounding conversion gives (a plain cast would be undefined there).
float to_nearest_float(double d) {
  constexpr double max = FLT_MAX;
  // This is 2^128 - 2^103, the midpoint between FLT_MAX and 2^128. A tie rounds to even, which
  // here means infinity, hence the >= below. Values between FLT_MAX and this midpoint round back
  // to FLT_MAX.
  constexpr double overflow = max + 0x1p103;  // half a unit in the last place above FLT_MAX
  if (std::fabs(d) >= overflow) {
    return std::signbit(d) ? -std::numeric_limits<float>::infinity()
                           : std::numeric_limits<float>::infinity();
  }
  if (std::fabs(d) > max) return std::signbit(d) ? -FLT_MAX : FLT_MAX;
  return static_cast<float>(d);
}

// The single Unicode scalar value of `s` (valid UTF-8), or nothing when it holds more or none.
std::optional<char32_t> single_scalar(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const Utf8Step step = decode_utf8(s);
  // The first decoded step must cover the whole text. "é" as one code point takes 2 bytes and
  // passes, but "e" plus a combining accent decodes 1 byte of 3 and is refused.
  if (step.status != Utf8Status::Ok || step.length != s.size()) return std::nullopt;
  return step.scalar;
}

}  // namespace

// Carries no position, because only the text is known here.
std::string unknown_variant(std::string_view value, std::string_view expected) {
  std::string text = "unknown variant `";
  append_escaped(text, value);
  return text.append("`, expected ").append(expected);
}

std::string missing_field(const Value& object, std::string_view name) {
  // An absent member has no place of its own, so the object's closing bracket is reported.
  return object.fail_at_end(fmt::format("missing field `{}`", name));
}

std::string duplicate_field(const Value& member, std::string_view name) {
  return member.fail_at_key(fmt::format("duplicate field `{}`", name));
}

// ---- typed readers --------------------------------------------------------------------------

template <class I>
Status read_integer(const Value& value, I& out, std::string_view expected) {
  // Nothing is coerced: 5.0 is a DOUBLE and fails as an invalid type, as does an integer literal
  // too large for 64 bits, which the document reads as a float.
  const simdjson::dom::element e = value.element();
  switch (value.type()) {
    case element_type::INT64: {
      const std::int64_t v = e.get_int64().value_unsafe();
      // Compares by mathematical value whatever the signedness, so -1 read as u32 is refused
      // instead of wrapping to 4294967295.
      if (!std::in_range<I>(v)) return Err{value.invalid_value(expected)};
      out = static_cast<I>(v);
      return Unit{};
    }
    // The parser uses this type only for integers above the int64 maximum, so of the four
    // instantiated types only uint64_t can accept one.
    case element_type::UINT64: {
      const std::uint64_t v = e.get_uint64().value_unsafe();
      if (!std::in_range<I>(v)) return Err{value.invalid_value(expected)};
      out = static_cast<I>(v);
      return Unit{};
    }
    default:
      return Err{value.invalid_type(expected)};
  }
}

template Status read_integer(const Value&, std::int64_t&, std::string_view);
template Status read_integer(const Value&, std::int32_t&, std::string_view);
template Status read_integer(const Value&, std::uint64_t&, std::string_view);
template Status read_integer(const Value&, std::uint32_t&, std::string_view);

Status read_value(const Value& value, std::vector<std::string>& out) {
  if (!value.is_array()) return Err{value.invalid_type("a sequence")};
  // A value that is no array leaves the old contents alone; a bad element later on leaves the
  // elements read before it.
  out.clear();
  out.reserve(value.size());
  return value.for_each_element([&](const Value& item) -> Status {
    if (item.type() != element_type::STRING) return Err{item.invalid_type("a string")};
    out.emplace_back(item.element().get_string().value_unsafe());
    return Unit{};
  });
}

Status read_value(const Value& value, float& out) {
  // For example 9007199791611905 becomes 9007200328482816 directly, but going through double would
  // first drop the final 1 and then round down to 9007199254740992.
  if (value.type() == element_type::INT64) {
    // Straight from the integer, so it is rounded once.
    out = static_cast<float>(value.element().get_int64().value_unsafe());
    return Unit{};
  }
  if (value.type() == element_type::UINT64) {
    out = static_cast<float>(value.element().get_uint64().value_unsafe());
    return Unit{};
  }
  const std::optional<double> number = number_value(value);
  if (!number) return Err{value.invalid_type("f32")};
  out = to_nearest_float(*number);
  return Unit{};
}

Status read_value(const Value& value, std::int32_t& out) {
  return read_integer(value, out, "i32");
}
Status read_value(const Value& value, std::uint64_t& out) {
  return read_integer(value, out, "u64");
}
Status read_value(const Value& value, std::uint32_t& out) {
  return read_integer(value, out, "u32");
}

Status read_value(const Value& value, char32_t& out) {
  if (value.type() != element_type::STRING) return Err{value.invalid_type("a character")};
  const std::optional<char32_t> scalar = single_scalar(value.element().get_string().value_unsafe());
  if (!scalar) return Err{value.invalid_value("a character")};
  out = *scalar;
  return Unit{};
}

Status read_value(const Value& value, UtcDateTime& out) {
  if (value.type() != element_type::STRING) {
    return Err{value.invalid_type("an RFC 3339 date-time string")};
  }
  const std::string_view text = value.element().get_string().value_unsafe();
  auto parsed = parse_rfc3339(text);
  if (!parsed) {
    return Err{
        value.invalid_value(fmt::format("an RFC 3339 date-time with offset ({})", parsed.error()))};
  }
  out = *parsed;
  return Unit{};
}

Status read_value(const Value& value, LocalDateTime& out) {
  // Read into a temporary, so a failure leaves the caller's value untouched.
  UtcDateTime utc;
  if (Status status = read_value(value, utc); !status) return status;
  out = to_local(utc);
  return Unit{};
}

}  // namespace kestrune_core::json
