// Typed reading of JSON values (model/json_document.hpp) into C++ records.
//
// The readers of outside input (alert rows, evaluated alerts, WebSocket server messages) are
// built from the pieces here:
//
// - `read_value(value, out)` overloads read one value by the rules of its C++ type: texts,
//   64- and 32-bit floats (any JSON number), integers (JSON integers in range only),
//   booleans, single characters, lists, the wire enumerations, date-times, and
//   `std::optional` (null or absence means no value).
// - `RecordFields` describes a record as a table of named fields (member pointer, required or
//   not); `read_record` reads an object into it with duplicate and missing-field tracking:
//   "duplicate field `x`", "missing field `x`" (the first missing required field in table
//   order).
//
// Everything here is pure: no I/O, no logging, no global state.
//
//     simdjson::dom::parser parser;  // one per reader owner
//     json::Document doc;
//     if (auto parsed = doc.parse(text, parser); !parsed) return Err{parsed.error()};
//     AlertRow row;
//     if (auto read = json::read_record(doc.root(), ALERT_ROW_FIELDS, row); !read) ...
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "model/alert_types.hpp"
#include "model/date_time.hpp"
#include "model/json_document.hpp"
#include "model/text_equal.hpp"

namespace kestrune_core::json {

/// "unknown variant `{value}`, expected {expected}" without position; `value` comes from the
/// peer and is escaped (see `append_escaped`), so it cannot break or forge a log line.
std::string unknown_variant(std::string_view value, std::string_view expected);
/// "unknown variant `{value}`, expected one of `a`, `b`, …" without position.
template <WireEnum E>
std::string unknown_variant(std::string_view value);
/// "one of `a`, `b`, …" listing an enumeration's wire strings in index order.
template <WireEnum E>
std::string one_of();

// ---- typed readers --------------------------------------------------------------------------

// The common readers are defined inline below, so a record's field readers compile into one
// function each; failures go through out-of-line code.
Status read_value(const Value& value, std::string& out);
Status read_value(const Value& value, double& out);
Status read_value(const Value& value, float& out);
Status read_value(const Value& value, std::int64_t& out);
Status read_value(const Value& value, std::int32_t& out);
Status read_value(const Value& value, std::uint64_t& out);
Status read_value(const Value& value, std::uint32_t& out);
Status read_value(const Value& value, bool& out);
/// Exactly one Unicode scalar value.
Status read_value(const Value& value, char32_t& out);
/// RFC 3339 text with an offset, held in UTC.
Status read_value(const Value& value, UtcDateTime& out);
/// RFC 3339 text with an offset, held with the machine's local offset at that instant.
Status read_value(const Value& value, LocalDateTime& out);

/// null means no value; anything else is a string.
Status read_value(const Value& value, std::optional<std::string>& out);

/// Reads an integer that is not a plain in-range int64, naming what is wrong when it fails.
template <class I>
Status read_integer(const Value& value, I& out, std::string_view expected);

inline Status read_value(const Value& value, std::string& out) {
  std::string_view text;
  if (value.element().get_string().get(text) != simdjson::SUCCESS) {
    return Err{value.invalid_type("a string")};
  }
  out.assign(text);
  return Unit{};
}

inline Status read_value(const Value& value, std::optional<std::string>& out) {
  std::string_view text;
  if (value.element().get_string().get(text) == simdjson::SUCCESS) {
    out.emplace(text);
    return Unit{};
  }
  if (!value.is_null()) return Err{value.invalid_type("a string")};
  out.reset();
  return Unit{};
}

inline Status read_value(const Value& value, double& out) {
  double number = 0;
  if (value.element().get_double().get(number) != simdjson::SUCCESS) {
    return Err{value.invalid_type("f64")};
  }
  out = number;
  return Unit{};
}

inline Status read_value(const Value& value, std::int64_t& out) {
  if (value.type() == simdjson::dom::element_type::INT64) {
    out = value.element().get_int64().value_unsafe();
    return Unit{};
  }
  return read_integer(value, out, "i64");
}

inline Status read_value(const Value& value, bool& out) {
  bool flag = false;
  if (value.element().get_bool().get(flag) != simdjson::SUCCESS) {
    return Err{value.invalid_type("a boolean")};
  }
  out = flag;
  return Unit{};
}
/// A JSON array of strings, in order.
Status read_value(const Value& value, std::vector<std::string>& out);

/// null means no value; anything else is read as a T.
template <class T>
Status read_value(const Value& value, std::optional<T>& out) {
  if (value.is_null()) {
    out.reset();
    return Unit{};
  }
  return read_value(value, out.emplace());
}

/// A JSON array whose elements are all read as T, in order.
template <class T>
Status read_value(const Value& value, std::vector<T>& out) {
  if (!value.is_array()) return Err{value.invalid_type("a sequence")};
  out.clear();
  out.reserve(value.size());
  return value.for_each_element(
      [&](const Value& item) { return read_value(item, out.emplace_back()); });
}

// ---- records --------------------------------------------------------------------------------

/// One named field of a record: where it goes and whether it must be present.
template <class Record, class T>
struct Field {
  std::string_view name;
  T Record::*member;
  bool required;
};

/// A field that must be present. (null is refused unless T is an optional.)
template <class Record, class T>
constexpr Field<Record, T> required(std::string_view name, T Record::*member) {
  return {name, member, true};
}
/// A field that may be absent; it then keeps the record's default (no value, empty, 0, false).
template <class Record, class T>
constexpr Field<Record, T> optional(std::string_view name, T Record::*member) {
  return {name, member, false};
}

/// A wire enumeration: one of its wire strings, exactly.
template <WireEnum E>
Status read_value(const Value& value, E& out) {
  if (value.type() != simdjson::dom::element_type::STRING) {
    return Err{value.invalid_type(one_of<E>())};
  }
  const std::string_view text = value.element().get_string().value_unsafe();
  const std::optional<E> found = from_wire<E>(text);
  if (!found) return Err{value.fail(unknown_variant<E>(text))};
  out = *found;
  return Unit{};
}

/// Position of `key` in `names`, or -1. Producers write members in declaration order, so the
/// name at `next` (the one after the previous match) is tried first.
constexpr int find_name(std::span<const std::string_view> names, std::string_view key,
                        std::size_t next = 0) {
  if (next < names.size() && equal_text(names[next], key)) return static_cast<int>(next);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (equal_text(names[i], key)) return static_cast<int>(i);
  }
  return -1;
}

/// The names of several lists, one after the other (for records read from one object).
template <std::size_t... Ns>
constexpr std::array<std::string_view, (Ns + ...)> concat_names(
    const std::array<std::string_view, Ns>&... lists) {
  std::array<std::string_view, (Ns + ...)> out{};
  std::size_t i = 0;
  ((std::copy(lists.begin(), lists.end(), out.begin() + i), i += Ns), ...);
  return out;
}

/// The set of fields of one record seen so far while walking an object.
class SeenFields {
 public:
  /// Marks field `index`; false when it was already seen.
  bool insert(std::size_t index) {
    const std::uint64_t bit = std::uint64_t{1} << index;
    const bool fresh = (bits_ & bit) == 0;
    bits_ |= bit;
    return fresh;
  }
  bool contains(std::size_t index) const { return (bits_ >> index) & 1U; }
  std::uint64_t bits() const { return bits_; }

 private:
  std::uint64_t bits_ = 0;
};

/// A record's fields in declaration order, with lookup by name and typed reading by index.
template <class Record, class... Ts>
class RecordFields {
 public:
  static constexpr std::size_t size = sizeof...(Ts);

  constexpr RecordFields(std::string_view record_name, Field<Record, Ts>... fields)
      : record_name_(record_name), fields_(fields...), names_{fields.name...} {
    std::size_t i = 0;
    ((required_ |= fields.required ? std::uint64_t{1} << i : 0, ++i), ...);
  }

  /// "struct Name", as failure texts name the record.
  std::string_view record_name() const { return record_name_; }
  constexpr std::string_view name(std::size_t index) const { return names_[index]; }
  constexpr const std::array<std::string_view, size>& names() const { return names_; }

  /// Index of the field called `key`, trying field `next` first (see `find_name`), or -1.
  constexpr int find(std::string_view key, std::size_t next = 0) const {
    return find_name(names_, key, next);
  }

  /// Reads `value` into field `index` of `out`.
  template <class Target>
  Status read_field(std::size_t index, const Value& value, Target& out) const {
    static constexpr auto readers = field_readers<Target>(std::index_sequence_for<Ts...>{});
    return readers[index](*this, value, out);
  }

  /// The first required field, in table order, that `seen` lacks.
  std::optional<std::size_t> first_missing(const SeenFields& seen) const {
    const std::uint64_t missing = required_ & ~seen.bits();
    if (missing == 0) return std::nullopt;
    return static_cast<std::size_t>(std::countr_zero(missing));
  }

 private:
  template <class Target, std::size_t I>
  static Status read_at(const RecordFields& record, const Value& value, Target& out) {
    return read_value(value, out.*(std::get<I>(record.fields_).member));
  }

  template <class Target, std::size_t... I>
  static constexpr auto field_readers(std::index_sequence<I...>) {
    using Reader = Status (*)(const RecordFields&, const Value&, Target&);
    return std::array<Reader, size>{&read_at<Target, I>...};
  }

  std::string_view record_name_;
  std::tuple<Field<Record, Ts>...> fields_;
  std::array<std::string_view, size> names_;
  std::uint64_t required_ = 0;  // bit i: field i must be present
};

template <class Record, class... Ts>
RecordFields(std::string_view, Field<Record, Ts>...) -> RecordFields<Record, Ts...>;

/// "missing field `{name}`" at the end of `object`.
std::string missing_field(const Value& object, std::string_view name);
/// "duplicate field `{name}`" at the name of `member`.
std::string duplicate_field(const Value& member, std::string_view name);

/// The walk over an object's members that reads them into `out` by `fields`: a member named
/// like a field is read by its type, a repeated field is refused, other members are ignored;
/// `finish` then refuses the first missing required field. For readers that look at some
/// members themselves; `read_record` is the whole walk.
template <class Fields, class Target>
class RecordWalk {
 public:
  RecordWalk(const Fields& fields, Target& out) : fields_(fields), out_(out) {}

  Status member(std::string_view key, const Value& value) {
    const int index = fields_.find(key, expected_);
    if (index < 0) return Unit{};
    const auto field = static_cast<std::size_t>(index);
    expected_ = field + 1;
    if (!seen_.insert(field)) return Err{duplicate_field(value, key)};
    return fields_.read_field(field, value, out_);
  }

  /// Once every member has been seen; `object` is the object walked.
  Status finish(const Value& object) const {
    if (const auto missing = fields_.first_missing(seen_)) {
      return Err{missing_field(object, fields_.name(*missing))};
    }
    return Unit{};
  }

 private:
  const Fields& fields_;
  Target& out_;
  SeenFields seen_;
  std::size_t expected_ = 0;  // the field most likely to come next
};

/// Reads the object `object` into `out` by `fields` (see `RecordWalk`). A value that is not an
/// object is "invalid type: …, expected struct Name".
template <class Fields, class Target>
Status read_record(const Value& object, const Fields& fields, Target& out) {
  if (!object.is_object()) {
    return Err{object.invalid_type(std::string("struct ").append(fields.record_name()))};
  }
  RecordWalk walk(fields, out);
  Status walked = object.for_each_member(
      [&](std::string_view key, const Value& member) { return walk.member(key, member); });
  if (!walked) return walked;
  return walk.finish(object);
}

/// Reads the array form of a record: every field's value in declaration order, optional ones
/// included (null for no value). Too few or too many elements is "invalid length …".
template <class Fields, class Target>
Status read_record_array(const Value& array, const Fields& fields, Target& out) {
  if (!array.is_array()) {
    return Err{array.invalid_type(std::string("struct ").append(fields.record_name()))};
  }
  const std::size_t count = array.size();
  if (count != Fields::size) {
    return Err{array.fail(std::string("invalid length ")
                              .append(std::to_string(count))
                              .append(", expected struct ")
                              .append(fields.record_name())
                              .append(" with ")
                              .append(std::to_string(Fields::size))
                              .append(" elements"))};
  }
  std::size_t index = 0;
  return array.for_each_element(
      [&](const Value& item) { return fields.read_field(index++, item, out); });
}

// ---- enumeration texts ----------------------------------------------------------------------

template <WireEnum E>
std::string one_of() {
  std::string text = "one of ";
  bool first = true;
  for (std::string_view name : EnumWire<E>::names) {
    if (!first) text += ", ";
    first = false;
    text.append("`").append(name).append("`");
  }
  return text;
}

template <WireEnum E>
std::string unknown_variant(std::string_view value) {
  return unknown_variant(value, one_of<E>());
}

}  // namespace kestrune_core::json
