// A JSON document and its values, on top of simdjson's DOM.
//
// - `Document` parses one text with a parser that its owner reuses for every message. It
//   rejects anything that is not one valid JSON value, even in members nobody reads, and names
//   "trailing characters" when a valid value is followed by more than white space. Integer
//   literals too large for 64 bits are read as floats.
// - `Value` is one value of a document together with where it sits (the ordinals of the
//   members and elements leading to it). Walking members and elements is in document order.
//   Failure texts built from a value end with " at line L column C" when the place can be
//   found; the place is only looked for once a failure happens, so reading costs nothing extra.
//
// The typed reading of values into records is in model/json_reader.hpp. Everything here is
// pure: no I/O, no logging, no global state. A `Value` refers to its `Document` and to the
// value it was reached from, so keep those in place while the value is in use; a parser's DOM
// is only valid until the parser parses again.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace kestrune_core::json {

using quorvel_common::Err;
using quorvel_common::Unit;
using Status = quorvel_common::Status<std::string>;

class Document;
struct Member;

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

  /// The first member of this object, if it has one. Requires `is_object()`. The member's
  /// value refers to this value (see `child`).
  std::optional<Member> first_member() const;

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

/// A member of an object: its name and its value.
struct Member {
  std::string_view key;
  Value value;
};

inline std::optional<Member> Value::first_member() const {
  const simdjson::dom::object object = element_.get_object().value_unsafe();
  const auto first = object.begin();
  if (first == object.end()) return std::nullopt;
  return Member{first.key(), child(first.value(), 0)};
}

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

}  // namespace kestrune_core::json
