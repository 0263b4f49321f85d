#include "model/json_document.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "model/escaped_text.hpp"

namespace kestrune_core::json {

namespace {

using simdjson::dom::element_type;

constexpr std::size_t npos = std::string_view::npos;

// ---- a small scanner over text the parser has already accepted ------------------------------
//
// It is only used once something has failed, to find where: the DOM keeps no positions. Every
// step checks its bounds, so a text it does not expect yields "no position", never a crash.

constexpr bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::size_t skip_space(std::string_view t, std::size_t p) {
  while (p < t.size() && is_space(t[p])) ++p;
  return p;
}

// `p` at an opening quote; the position after the closing quote.
std::size_t skip_string(std::string_view t, std::size_t p) {
  for (++p; p < t.size(); ++p) {
    if (t[p] == '\\') {
      ++p;
    } else if (t[p] == '"') {
      return p + 1;
    }
  }
  return npos;
}

constexpr bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

constexpr bool is_number_char(char c) {
  return is_digit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// `p` at a character that may start a number; the position after the run of characters that
// numbers are made of, whether or not they form one.
std::size_t skip_number_chars(std::string_view t, std::size_t p) {
  while (p < t.size() && is_number_char(t[p])) ++p;
  return p;
}

// `p` at the first character of a number; the position after the longest number the JSON
// grammar allows there ("1.5" of "1.5.3"), or npos when none starts there ("1.", "-", "01").
std::size_t skip_number(std::string_view t, std::size_t p) {
  const auto digits = [&](std::size_t q) {
    while (q < t.size() && is_digit(t[q])) ++q;
    return q;
  };
  if (p < t.size() && t[p] == '-') ++p;
  if (p >= t.size() || !is_digit(t[p])) return npos;
  if (t[p] == '0') {
    if (++p < t.size() && is_digit(t[p])) return npos;
  } else {
    p = digits(p);
  }
  if (p < t.size() && t[p] == '.') {
    const std::size_t end = digits(p + 1);
    if (end == p + 1) return npos;
    p = end;
  }
  if (p < t.size() && (t[p] == 'e' || t[p] == 'E')) {
    std::size_t start = p + 1;
    if (start < t.size() && (t[start] == '+' || t[start] == '-')) ++start;
    const std::size_t end = digits(start);
    if (end == start) return npos;
    p = end;
  }
  return p;
}

// `p` at the first character of a value; the position after it. A literal or number ends
// where the grammar says ("true" of "truex"), so what follows counts as trailing text.
std::size_t skip_value(std::string_view t, std::size_t p) {
  if (p >= t.size()) return npos;
  const char c = t[p];
  if (c == '"') return skip_string(t, p);
  if (c == '{' || c == '[') {
    std::size_t depth = 0;
    while (p < t.size()) {
      const char d = t[p];
      if (d == '"') {
        p = skip_string(t, p);
        if (p == npos) return npos;
        continue;
      }
      if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return p + 1;
      }
      ++p;
    }
    return npos;
  }
  if (is_digit(c) || c == '-') return skip_number(t, p);
  for (const std::string_view literal : {"true", "false", "null"}) {
    if (t.substr(p, literal.size()) == literal) return p + literal.size();
  }
  return npos;
}

// The offset that `anchor` names for the value reached by `path` (member or element ordinals
// from the root).
std::optional<std::size_t> locate(std::string_view t, const std::vector<std::uint32_t>& path,
                                  Document::Anchor anchor) {
  std::size_t p = skip_space(t, 0);
  std::size_t key = npos;
  for (const std::uint32_t ordinal : path) {
    if (p >= t.size() || (t[p] != '{' && t[p] != '[')) return std::nullopt;
    const bool object = t[p] == '{';
    const char close = object ? '}' : ']';
    ++p;
    for (std::uint32_t i = 0;; ++i) {
      p = skip_space(t, p);
      if (p >= t.size() || t[p] == close) return std::nullopt;
      if (object) {
        key = p;
        p = skip_space(t, skip_string(t, p));
        if (p >= t.size() || t[p] != ':') return std::nullopt;
        p = skip_space(t, p + 1);
      }
      if (i == ordinal) break;
      p = skip_value(t, p);
      if (p == npos) return std::nullopt;
      p = skip_space(t, p);
      if (p < t.size() && t[p] == ',') ++p;
    }
  }
  switch (anchor) {
    case Document::Anchor::ValueStart:
      return p < t.size() ? std::optional(p) : std::nullopt;
    case Document::Anchor::Key:
      return path.empty() || key == npos ? std::nullopt : std::optional(key);
    case Document::Anchor::ContainerEnd: {
      const std::size_t end = skip_value(t, p);
      return end == npos ? std::nullopt : std::optional(end - 1);
    }
  }
  return std::nullopt;
}

// " at line L column C", counting lines from 1 and columns in characters from 1.
std::string line_column(std::string_view t, std::size_t offset) {
  offset = std::min(offset, t.size());
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    if (t[i] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(t[i]) & 0xC0) != 0x80) {
      ++column;
    }
  }
  return fmt::format(" at line {} column {}", line, column);
}

// Whether the integer literal `digits` (without its sign) fits in 64 bits.
bool fits_64_bits(std::string_view digits, bool negative) {
  const std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
  return digits.size() < limit.size() || (digits.size() == limit.size() && digits <= limit);
}

// Copies `t` to `out` with ".0" after every integer literal too large for 64 bits, recording
// where each insertion starts in `out`. False when there was none.
bool widen_big_integers(std::string_view t, std::string& out, std::vector<std::size_t>& inserted) {
  out.clear();
  inserted.clear();
  out.reserve(t.size() + 16);
  std::size_t p = 0;
  while (p < t.size()) {
    const char c = t[p];
    if (c == '"') {
      const std::size_t end = std::min(skip_string(t, p), t.size());
      out.append(t.substr(p, end - p));
      p = end;
      continue;
    }
    if (is_digit(c) || c == '-') {
      const std::size_t end = skip_number_chars(t, p);
      const std::string_view token = t.substr(p, end - p);
      out.append(token);
      p = end;
      const bool negative = token.front() == '-';
      const std::string_view digits = token.substr(negative ? 1 : 0);
      const bool integer = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char d) {
        return d >= '0' && d <= '9';
      });
      if (integer && !fits_64_bits(digits, negative)) {
        inserted.push_back(out.size());
        out.append(".0");
      }
      continue;
    }
    out.push_back(c);
    ++p;
  }
  return !inserted.empty();
}

// The text of a string value quoted for a failure reason, control characters escaped.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  append_escaped(out, s);
  out += '"';
  return out;
}

// A double as failure texts show it: always with a fraction or exponent.
std::string float_text(double d) {
  std::string text = fmt::format("{}", d);
  if (text.find_first_of(".eEni") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

// ---- Document -------------------------------------------------------------------------------

Status Document::parse(std::string_view text, simdjson::dom::parser& parser) {
  text_ = text;
  widened_.clear();
  insertions_.clear();
  auto parsed = parser.parse(text.data(), text.size());
  if (!parsed.error()) {
    root_ = parsed.value_unsafe();
    return Unit{};
  }
  simdjson::error_code error = parsed.error();
  if (widen_big_integers(text, widened_, insertions_)) {
    auto reparsed = parser.parse(widened_.data(), widened_.size());
    if (!reparsed.error()) {
      root_ = reparsed.value_unsafe();
      return Unit{};
    }
    error = reparsed.error();
  } else {
    widened_.clear();
    insertions_.clear();
  }

  // A valid value followed by something else is named as such.
  const std::string_view scanned = widened_.empty() ? text_ : std::string_view(widened_);
  const std::size_t end = skip_value(scanned, skip_space(scanned, 0));
  if (end != npos) {
    const std::size_t rest = skip_space(scanned, end);
    if (rest < scanned.size() && !parser.parse(scanned.data(), end).error()) {
      std::size_t offset = rest;
      for (const std::size_t at : insertions_) {
        if (at < rest) offset -= 2;
      }
      return Err{"trailing characters" + line_column(text_, offset)};
    }
  }
  return Err{std::string("invalid JSON: ").append(simdjson::error_message(error))};
}

std::string Document::position_suffix(const Location& location, Anchor anchor) const {
  std::vector<std::uint32_t> path;
  for (const Location* at = &location; at->parent != nullptr; at = at->parent) {
    path.push_back(at->index);
  }
  std::reverse(path.begin(), path.end());
  const std::string_view scanned = widened_.empty() ? text_ : std::string_view(widened_);
  const std::optional<std::size_t> found = locate(scanned, path, anchor);
  if (!found) return {};
  std::size_t offset = *found;
  for (const std::size_t at : insertions_) {
    if (at < *found) offset -= std::min<std::size_t>(2, *found - at);
  }
  return line_column(text_, offset);
}

// ---- Value ----------------------------------------------------------------------------------

std::string Value::fail(std::string_view reason) const {
  return std::string(reason).append(
      document_->position_suffix(location_, Document::Anchor::ValueStart));
}

std::string Value::fail_at_key(std::string_view reason) const {
  return std::string(reason).append(document_->position_suffix(location_, Document::Anchor::Key));
}

std::string Value::fail_at_end(std::string_view reason) const {
  return std::string(reason).append(
      document_->position_suffix(location_, Document::Anchor::ContainerEnd));
}

std::string Value::invalid_type(std::string_view expected) const {
  return fail(fmt::format("invalid type: {}, expected {}", describe(), expected));
}

std::string Value::invalid_value(std::string_view expected) const {
  return fail(fmt::format("invalid value: {}, expected {}", describe(), expected));
}

std::string Value::describe() const {
  const simdjson::dom::element e = element_;
  switch (type()) {
    case element_type::STRING:
      return "string " + quoted(e.get_string().value_unsafe());
    case element_type::INT64:
      return fmt::format("integer `{}`", e.get_int64().value_unsafe());
    case element_type::UINT64:
      return fmt::format("integer `{}`", e.get_uint64().value_unsafe());
    case element_type::DOUBLE:
      return fmt::format("floating point `{}`", float_text(e.get_double().value_unsafe()));
    case element_type::BOOL:
      return fmt::format("boolean `{}`", e.get_bool().value_unsafe());
    case element_type::NULL_VALUE:
      return "null";
    case element_type::ARRAY:
      return "sequence";
    case element_type::OBJECT:
      return "map";
  }
  return "value";
}

}  // namespace kestrune_core::json
