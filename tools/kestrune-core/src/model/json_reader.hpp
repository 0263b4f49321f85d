// Typed reading of JSON documents on top of simdjson's DOM.
//
// The readers of outside input (alert rows, evaluated alerts, WebSocket server messages) are
// built from the pieces here:
//
// - `Document` parses one text with a parser that its owner reuses for every message. It
//   rejects anything that is not one valid JSON value, even in members nobody reads, and names
//   "trailing characters" when a valid value is followed by more than white space.
// - `Value` is one value of a document together with where it sits (the ordinals of the
//   members and elements leading to it). Walking members and elements is in document order.
//   Failure texts built from a value end with " at line L column C" when the place can be
//   found; the place is only looked for once a failure happens, so reading costs nothing extra.
// - `read_value(value, out)` overloads read one value by the rules of its C++ type: texts,
//   64- and 32-bit floats (any JSON number), integers (JSON integers in range only),
//   booleans, single characters, lists, the wire enumerations, date-times, and
//   `std::optional` (null or absence means no value).
// - `RecordFields` describes a record as a table of named fields (member pointer, required or
//   not); `read_record` reads an object into it with duplicate and missing-field tracking:
//   "duplicate field `x`", "missing field `x`" (the first missing required field in table
//   order).
//
// Everything here is pure and allocation-light: no I/O, no logging, no global state. A
// `Value` refers to its `Document` and to the value it was reached from, so keep those in place
// while the value is in use; a parser's DOM is only valid until the parser parses again.
//
//     simdjson::dom::parser parser;  // one per reader owner
//     json::Document doc;
//     if (auto parsed = doc.parse(text, parser); !parsed) return Err{parsed.error()};
//     AlertRow row;
//     if (auto read = json::read_record(doc.root(), ALERT_ROW_FIELDS, row); !read) ...
#pragma once

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "model/alert_types.hpp"
#include "model/date_time.hpp"
#include "result.hpp"

namespace kestrune_core::json {

using quorvel_common::Err;
using quorvel_common::Unit;
using Status = quorvel_common::Status<std::string>;

class Document;

/// Where a value sits: its ordinal among the members or elements of its parent, and the parent.
/// The root has no parent.
struct Location {
  const Location* parent = nullptr;
  std::uint32_t index = 0;
};

/// One value of a parsed document, with its place in the text for failure reasons.
class Value {
 public:
  Value(simdjson::dom::element element, const Document& document, Location location)
      : element_(element), document_(&document), location_(location) {}

  simdjson::dom::element element() const { return element_; }
  simdjson::dom::element_type type() const { return element_.type(); }
  bool is_null() const { return element_.is_null(); }
  bool is_object() const { return type() == simdjson::dom::element_type::OBJECT; }
  bool is_array() const { return type() == simdjson::dom::element_type::ARRAY; }
  const Document& document() const { return *document_; }

  /// The `ordinal`-th member value (of an object) or element (of an array) of this value.
  /// The child refers to this value: keep this value in place while the child is used.
  Value child(simdjson::dom::element element, std::uint32_t ordinal) const {
    return Value(element, *document_, Location{&location_, ordinal});
  }

  /// Calls `f(key, value)` for every member of this object in document order, stopping at the
  /// first failure, which it returns. Requires `is_object()`.
  template <class F>
  Status for_each_member(F&& f) const {
    std::uint32_t ordinal = 0;
    const simdjson::dom::object object = element_.get_object().value_unsafe();
    for (auto [key, element] : object) {
      const Value member = child(element, ordinal++);
      if (Status status = f(key, member); !status) return status;
    }
    return Unit{};
  }

  /// Number of members (object) or elements (array).
  std::size_t size() const {
    if (is_object()) {
      const simdjson::dom::object object = element_.get_object().value_unsafe();
      return object.size();
    }
    const simdjson::dom::array array = element_.get_array().value_unsafe();
    return array.size();
  }

  /// Calls `f(value)` for every element of this array in order, stopping at the first failure.
  /// Requires `is_array()`.
  template <class F>
  Status for_each_element(F&& f) const {
    std::uint32_t ordinal = 0;
    const simdjson::dom::array array = element_.get_array().value_unsafe();
    for (simdjson::dom::element element : array) {
      const Value item = child(element, ordinal++);
      if (Status status = f(item); !status) return status;
    }
    return Unit{};
  }

  /// `reason` with the position of this value appended.
  std::string fail(std::string_view reason) const;
  /// `reason` with the position of this member's name appended (for duplicate members).
  std::string fail_at_key(std::string_view reason) const;
  /// `reason` with the position of this container's closing bracket (for missing members).
  std::string fail_at_end(std::string_view reason) const;
  /// "invalid type: {found}, expected {expected}" at this value.
  std::string invalid_type(std::string_view expected) const;
  /// "invalid value: {found}, expected {expected}" at this value.
  std::string invalid_value(std::string_view expected) const;
  /// What this value is, as failure texts name it: `string "x"`, "integer `5`",
  /// "floating point `1.5`", "boolean `true`", "null", "sequence", "map".
  std::string describe() const;

 private:
  simdjson::dom::element element_;
  const Document* document_;
  Location location_;
};

/// One JSON text parsed into the DOM of a borrowed parser. Not copyable or movable: values
/// refer to it.
class Document {
 public:
  Document() = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  /// Parses `text` (one JSON value, white space around it allowed) with `parser`. On failure
  /// the reason is "trailing characters at line L column C" when a valid value is followed by
  /// something else, otherwise "invalid JSON: …" with the parser's description.
  Status parse(std::string_view text, simdjson::dom::parser& parser);

  /// The document's value. Only after a successful `parse`.
  Value root() const { return Value(root_, *this, Location{}); }

  /// " at line L column C" for the value at `location`, or "" when it cannot be placed.
  enum class Anchor { ValueStart, Key, ContainerEnd };
  std::string position_suffix(const Location& location, Anchor anchor) const;

 private:
  std::string_view text_;
  // Integer literals beyond 64 bits are read as floats, as for any number with a fraction:
  // the parser only takes them in that form, so such texts are parsed from a copy with ".0"
  // appended to each of them. `insertions_` keeps where, to report positions in `text_`.
  std::string widened_;
  std::vector<std::size_t> insertions_;
  simdjson::dom::element root_;
};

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

/// A small hash of field names, cheap enough for every member of every message: the length and
/// three characters.
constexpr std::uint32_t field_hash(std::string_view name) {
  std::uint32_t h = static_cast<std::uint32_t>(name.size()) * 0x9E3779B1u;
  if (!name.empty()) {
    h ^= static_cast<std::uint8_t>(name.front()) * 0x85EBCA77u;
    h ^= static_cast<std::uint8_t>(name.back()) * 0xC2B2AE3Du;
    h ^= static_cast<std::uint8_t>(name[name.size() / 2]) * 0x27D4EB2Fu;
  }
  return h ^ (h >> 13);
}

/// Whether two names are equal; compares with a few word loads instead of a library call.
constexpr bool same_name(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  if (std::is_constant_evaluated() || n < 4) return a == b;
  const auto load = [](const char* p, auto word) {
    std::memcpy(&word, p, sizeof word);
    return word;
  };
  if (n < 8) {
    return load(a.data(), std::uint32_t{}) == load(b.data(), std::uint32_t{}) &&
           load(a.data() + n - 4, std::uint32_t{}) == load(b.data() + n - 4, std::uint32_t{});
  }
  for (std::size_t i = 0; i + 8 < n; i += 8) {
    if (load(a.data() + i, std::uint64_t{}) != load(b.data() + i, std::uint64_t{})) return false;
  }
  // The last eight bytes, overlapping what was compared already.
  return load(a.data() + n - 8, std::uint64_t{}) == load(b.data() + n - 8, std::uint64_t{});
}

/// A wire enumeration: one of its wire strings, exactly.
template <WireEnum E>
Status read_value(const Value& value, E& out) {
  if (value.type() != simdjson::dom::element_type::STRING) {
    return Err{value.invalid_type(one_of<E>())};
  }
  const std::string_view text = value.element().get_string().value_unsafe();
  const auto& names = EnumWire<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (same_name(names[i], text)) {
      out = static_cast<E>(i);
      return Unit{};
    }
  }
  return Err{value.fail(unknown_variant<E>(text))};
}

/// Names looked up by hash: the position of a name in the list the table was built from.
template <std::size_t N>
class NameTable {
 public:
  static_assert(N > 0 && N <= 64, "a name table holds 1 to 64 names");

  constexpr explicit NameTable(const std::array<std::string_view, N>& names) : names_(names) {
    for (std::size_t i = 0; i < N; ++i) {
      std::size_t slot = field_hash(names_[i]) & (SLOTS - 1);
      while (slots_[slot] != 0) slot = (slot + 1) & (SLOTS - 1);
      slots_[slot] = static_cast<std::uint8_t>(i + 1);
    }
  }

  /// Position of `key`, given `hash == field_hash(key)`, or -1.
  constexpr int find(std::string_view key, std::uint32_t hash) const {
    for (std::size_t slot = hash & (SLOTS - 1);; slot = (slot + 1) & (SLOTS - 1)) {
      const std::uint8_t entry = slots_[slot];
      if (entry == 0) return -1;
      if (same_name(names_[entry - 1], key)) return entry - 1;
    }
  }
  constexpr int find(std::string_view key) const { return find(key, field_hash(key)); }

  /// Position of `key`, trying `expected` first: producers write members in declaration
  /// order, so the name after position p is most often p + 1.
  constexpr int find_expecting(std::string_view key, std::size_t expected) const {
    if (expected < N && same_name(names_[expected], key)) return static_cast<int>(expected);
    return find(key);
  }

  constexpr std::string_view name(std::size_t index) const { return names_[index]; }
  constexpr const std::array<std::string_view, N>& names() const { return names_; }

 private:
  // Sparse enough that most lookups hit at once.
  static constexpr std::size_t SLOTS = std::bit_ceil(N * 4);

  std::array<std::string_view, N> names_;
  std::array<std::uint8_t, SLOTS> slots_{};
};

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
      : record_name_(record_name),
        fields_(fields...),
        names_(std::array<std::string_view, size>{fields.name...}) {
    std::size_t i = 0;
    ((required_ |= fields.required ? std::uint64_t{1} << i : 0, ++i), ...);
  }

  /// "struct Name", as failure texts name the record.
  std::string_view record_name() const { return record_name_; }
  constexpr std::string_view name(std::size_t index) const { return names_.name(index); }
  constexpr const std::array<std::string_view, size>& names() const { return names_.names(); }

  /// Index of the field called `key` (with `hash == field_hash(key)`), or -1.
  constexpr int find(std::string_view key, std::uint32_t hash) const {
    return names_.find(key, hash);
  }
  constexpr int find(std::string_view key) const { return names_.find(key); }
  constexpr int find_expecting(std::string_view key, std::size_t expected) const {
    return names_.find_expecting(key, expected);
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
  NameTable<size> names_;
  std::uint64_t required_ = 0;  // bit i: field i must be present
};

template <class Record, class... Ts>
RecordFields(std::string_view, Field<Record, Ts>...) -> RecordFields<Record, Ts...>;

/// "missing field `{name}`" at the end of `object`.
std::string missing_field(const Value& object, std::string_view name);
/// "duplicate field `{name}`" at the name of `member`.
std::string duplicate_field(const Value& member, std::string_view name);

/// Reads the object `object` into `out` by `fields`: members in order, unknown members ignored
/// (and `skip_key`, if given, too), a repeated field refused, then the first missing required
/// field refused. A value that is not an object is "invalid type: …, expected struct Name".
template <class Fields, class Target>
Status read_record(const Value& object, const Fields& fields, Target& out,
                   std::string_view skip_key = {}) {
  if (!object.is_object()) {
    return Err{object.invalid_type(std::string("struct ").append(fields.record_name()))};
  }
  SeenFields seen;
  std::size_t expected = 0;
  Status walked = object.for_each_member([&](std::string_view key, const Value& member) -> Status {
    const int index = fields.find_expecting(key, expected);
    if (index < 0 || (!skip_key.empty() && key == skip_key)) return Unit{};
    expected = static_cast<std::size_t>(index) + 1;
    if (!seen.insert(static_cast<std::size_t>(index))) {
      return Err{duplicate_field(member, key)};
    }
    return fields.read_field(static_cast<std::size_t>(index), member, out);
  });
  if (!walked) return walked;
  if (const auto missing = fields.first_missing(seen)) {
    return Err{missing_field(object, fields.name(*missing))};
  }
  return Unit{};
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
