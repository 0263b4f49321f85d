/*
 * Checks how JSON text becomes typed values, comparing failures as whole strings, so their
 * wording, line and column are under test too. Text goes first through Document::parse with a
 * simdjson parser; once that succeeds, read_record or read_record_array fills a struct by a
 * RecordFields table, and either step can end with a reason. The typed tests wrap one raw value in
 * a one-field record, the record tests share Sample and its table, and the last two look up names
 * without parsing. Parsers and documents are local to a call or test, so the tests can run in any
 * order.
 */
#include "model/json_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kestrune_core {
namespace {

using quorvel_common::Err;
using quorvel_common::Result;

// The smallest record that can carry a T, so one value goes through the same read_record path as a
// full struct.
template <class T>
struct One {
  // Value-initialised, so a number or bool starts at zero rather than indeterminate.
  T v{};
};

// Reads `{"v": raw}` into a one-field record of type T.
template <class T>
Result<T, std::string> read_one(const std::string& raw) {
  // One table exists for each T, since the member pointer's type depends on it. The field is
  // required, so a value that isn't read cannot pass for the default in One.
  static constexpr json::RecordFields fields{"One", json::required("v", &One<T>::v)};
  // simdjson keeps a parsed DOM tree inside its parser, so the parser has to live until the record
  // has been read.
  simdjson::dom::parser parser;
  const std::string text = "{\"v\":" + raw + "}";
  json::Document document;
  if (auto parsed = document.parse(text, parser); !parsed) return Err{parsed.error()};
  One<T> out;
  if (auto read = json::read_record(document.root(), fields, out); !read) return Err{read.error()};
  return out.v;
}

// T is named at each call rather than deduced, which lets callers pass `{}`, std::nullopt or a
// plain 7 as the expected value.
template <class T>
void expect_value(const std::string& raw, const T& expected) {
  auto read = read_one<T>(raw);
  // Guards the dereference below. ASSERT leaves only this helper, so the calling test goes on with
  // its next case.
  ASSERT_TRUE(read) << raw << ": " << read.error();
  EXPECT_EQ(*read, expected) << raw;
}

// Takes the full reason, position included; a failure with the right cause but the wrong column
// does not pass.
template <class T>
void expect_failure(const std::string& raw, const std::string& reason) {
  auto read = read_one<T>(raw);
  ASSERT_FALSE(read) << raw;
  EXPECT_EQ(read.error(), reason) << raw;
}

// The wrapper text `{"v":` takes five characters, so the raw value starts at column 6. A failure
// inside a list stands further right and spells out its own position.
const std::string AT_VALUE = " at line 1 column 6";

TEST(JsonTypedReaders, IntegersAcceptOnlyJsonIntegersInRange) {
  expect_value<std::int64_t>("-3", -3);
  expect_value<std::int64_t>("9223372036854775807", std::numeric_limits<std::int64_t>::max());
  expect_value<std::int64_t>("-9223372036854775808", std::numeric_limits<std::int64_t>::min());
  expect_value<std::uint32_t>("4294967295", 4294967295U);
  expect_value<std::int32_t>("-2147483648", std::numeric_limits<std::int32_t>::min());
  expect_value<std::uint64_t>("18446744073709551615", std::numeric_limits<std::uint64_t>::max());

  // A whole value is not enough: a fraction or an exponent makes the literal a float. The reason
  // shows the parsed number, not the source text, so 1e3 is reported as 1000.0.
  expect_failure<std::int64_t>("1500.0",
                               "invalid type: floating point `1500.0`, expected i64" + AT_VALUE);
  expect_failure<std::int64_t>("1e3",
                               "invalid type: floating point `1000.0`, expected i64" + AT_VALUE);
  expect_failure<std::int64_t>(
      "9223372036854775808",
      "invalid value: integer `9223372036854775808`, expected i64" + AT_VALUE);
  // Negative input is refused, not wrapped: -1 converted to 32 unsigned bits would be 4294967295,
  // which is accepted above as a valid value.
  expect_failure<std::uint32_t>("-1", "invalid value: integer `-1`, expected u32" + AT_VALUE);
  expect_failure<std::uint32_t>("4294967296",
                                "invalid value: integer `4294967296`, expected u32" + AT_VALUE);
  expect_failure<std::int32_t>("2147483648",
                               "invalid value: integer `2147483648`, expected i32" + AT_VALUE);
  expect_failure<std::uint64_t>("-1", "invalid value: integer `-1`, expected u64" + AT_VALUE);
  // Beyond 64 bits a literal is a float, as it would be for a float field.
  expect_failure<std::uint64_t>(
      "18446744073709551616",
      "invalid type: floating point `1.8446744073709552e+19`, expected u64" + AT_VALUE);
  expect_failure<std::int64_t>("\"5\"", "invalid type: string \"5\", expected i64" + AT_VALUE);
  expect_failure<std::int32_t>("null", "invalid type: null, expected i32" + AT_VALUE);
}

TEST(JsonTypedReaders, FloatsAcceptAnyJsonNumber) {
  expect_value<double>("12", 12.0);
  expect_value<double>("-0.5", -0.5);
  expect_value<double>("18446744073709551615", 18446744073709551615.0);
  // Thirty digits fit no 64-bit integer, so the literal is read as the nearest double.
  expect_value<double>("123456789012345678901234567890", 1.2345678901234568e29);
  expect_value<double>("-123456789012345678901234567890", -1.2345678901234568e29);
  expect_value<float>("1", 1.0F);
  expect_value<float>("0.1", 0.1F);
  // 16777217 is 2^24 + 1, which a float cannot hold; it lies halfway between two floats and rounds
  // to the even one, 16777216.
  expect_value<float>("16777217", 16777216.0F);
  // Beyond the range of float but within that of double, so it narrows to infinity instead of
  // failing. A literal too large for a double, such as 1e400, is refused earlier, by the parser.
  expect_value<float>("1e300", std::numeric_limits<float>::infinity());
  expect_value<float>("-1e300", -std::numeric_limits<float>::infinity());
  expect_failure<double>("true", "invalid type: boolean `true`, expected f64" + AT_VALUE);
  expect_failure<float>("\"1.5\"", "invalid type: string \"1.5\", expected f32" + AT_VALUE);
  expect_failure<double>("null", "invalid type: null, expected f64" + AT_VALUE);
}

TEST(JsonTypedReaders, TextsCharactersBooleansAndLists) {
  expect_value<std::string>(R"("a\"b\u00e9")", "a\"b\xC3\xA9");
  expect_value<char32_t>(R"("H")", U'H');
  expect_value<char32_t>(R"("\u00e9")", U'\u00e9');
  // Four raw UTF-8 bytes count as one character; the length that matters is in code points, not
  // bytes.
  expect_value<char32_t>("\"\xF0\x9F\x9A\x80\"", U'\U0001F680');
  expect_value<bool>("false", false);
  expect_value<std::vector<std::string>>("[]", {});
  expect_value<std::vector<std::string>>(R"(["b","a"])", {"b", "a"});
  // For an optional type null means no value, while the plain number and list types refuse it.
  expect_value<std::optional<std::string>>("null", std::nullopt);
  expect_value<std::optional<std::int64_t>>("7", 7);

  expect_failure<char32_t>(R"("HX")",
                           "invalid value: string \"HX\", expected a character" + AT_VALUE);
  expect_failure<char32_t>(R"("")", "invalid value: string \"\", expected a character" + AT_VALUE);
  expect_failure<char32_t>("5", "invalid type: integer `5`, expected a character" + AT_VALUE);
  expect_failure<std::string>(R"({"x":1})", "invalid type: map, expected a string" + AT_VALUE);
  expect_failure<bool>("1", "invalid type: integer `1`, expected a boolean" + AT_VALUE);
  // The position is that of the bad element, not of the list: after `{"v":["a", ` the 1 stands at
  // column 12.
  expect_failure<std::vector<std::string>>(
      R"(["a", 1])", "invalid type: integer `1`, expected a string at line 1 column 12");
  expect_failure<std::vector<std::string>>("null",
                                           "invalid type: null, expected a sequence" + AT_VALUE);
  expect_failure<std::vector<std::string>>(
      R"("a")", "invalid type: string \"a\", expected a sequence" + AT_VALUE);
  // Text from the document cannot break the reason into lines or reach a terminal raw.
  expect_failure<bool>(
      R"("a\"\\\n\r\t\u0000\u007f\u0085\u009f\u00a0")",
      "invalid type: string \"a\\\"\\\\\\n\\r\\t\\u{0}\\u{7f}\\u{85}\\u{9f}\xC2\xA0\", "
      "expected a boolean" +
          AT_VALUE);
}

TEST(JsonTypedReaders, EnumerationsAndDateTimes) {
  expect_value<QualityTier>(R"("B")", QualityTier::B);
  // Variant names are matched with case, so `a` is not taken for `A`.
  expect_failure<QualityTier>(R"("a")",
                              "unknown variant `a`, expected one of `A`, `B`, `C`" + AT_VALUE);
  expect_failure<QualityTier>(
      "1", "invalid type: integer `1`, expected one of `A`, `B`, `C`" + AT_VALUE);
  // The offset is applied on reading: 14:30 at +02:00 is 12:30 UTC.
  expect_value<UtcDateTime>(R"("2024-03-05T14:30:00+02:00")",
                            UtcDateTime::from_civil({2024, 3, 5, 12, 30, 0, 0}));
  expect_failure<UtcDateTime>(R"("2024-03-05T14:30:00")",
                              "invalid value: string \"2024-03-05T14:30:00\", expected an RFC "
                              "3339 date-time with offset (premature end of input)" +
                                  AT_VALUE);
  expect_failure<UtcDateTime>(
      "0", "invalid type: integer `0`, expected an RFC 3339 date-time string" + AT_VALUE);
}

// ---- documents and positions ----------------------------------------------------------------

std::string parse_failure(const std::string& text) {
  simdjson::dom::parser parser;
  json::Document document;
  auto parsed = document.parse(text, parser);
  // Success gets a word of its own, so accepted and refused texts fit in one table.
  return parsed ? std::string("parsed") : parsed.error();
}

TEST(JsonDocument, RefusesAnythingButOneValidValue) {
  // Trailing text is reported at its first character after any white space, even when it is not
  // valid JSON itself: in `{"a":1} {oops` the first value ends at column 7 and the brace stands at
  // column 9. An error inside the first value is reported without a position.
  const std::pair<const char*, const char*> cases[] = {
      {"{\"a\":1}", "parsed"},
      {" \t\r\n{\"a\":1}\n \t", "parsed"},
      {"{\"a\":1}{\"b\":2}", "trailing characters at line 1 column 8"},
      {"{\"a\":1}\n  x", "trailing characters at line 2 column 3"},
      {"[1, 2] 3", "trailing characters at line 1 column 8"},
      {"123abc", "trailing characters at line 1 column 4"},
      {"\"s\" \"t\"", "trailing characters at line 1 column 5"},
      {"{\"a\":123456789012345678901234567890} x", "trailing characters at line 1 column 38"},
      {"{\"a\":1} {oops", "trailing characters at line 1 column 9"},
      // A literal or number ends where the grammar says.
      {"truex", "trailing characters at line 1 column 5"},
      {"null null", "trailing characters at line 1 column 6"},
      {"1.5.3", "trailing characters at line 1 column 4"},
      {"-0.5e+3x", "trailing characters at line 1 column 8"},
      {"1.", "invalid JSON: Problem while parsing a number"},
      {"tru", "invalid JSON: Problem while parsing an atom starting with the letter 't'"},
      {"", "invalid JSON: Empty: no JSON found"},
      {"{\"ignored\": [1, tru], \"a\":1}",
       "invalid JSON: Problem while parsing an atom starting with the letter 't'"},
      {"{\"a\":1,}",
       "invalid JSON: The JSON document has an improper structure: missing or superfluous "
       "commas, braces, missing keys, etc."},
      {"{\"a\":1e400}", "invalid JSON: Problem while parsing a number"},
      {"{\"a\":\"\xFF\"}", "invalid JSON: The input is not valid UTF-8"},
  };
  for (const auto& [text, reason] : cases) EXPECT_EQ(parse_failure(text), reason) << text;
}

// Mixes a plain string, an optional number, a list and a bool with a default, so that a missing
// field and a null one can be told apart.
struct Sample {
  std::string name;
  // May be absent or null; both leave it empty.
  std::optional<std::int32_t> count;
  std::vector<std::string> tags;
  // May be absent, which keeps false, but null is refused because the type is a plain bool.
  bool flag = false;
};

// The order counts: it decides which missing field is named first, which array element fills which
// member, and the index that find returns.
constexpr json::RecordFields SAMPLE_FIELDS{
    "Sample",
    json::required("name", &Sample::name),
    json::optional("count", &Sample::count),
    json::required("tags", &Sample::tags),
    json::optional("flag", &Sample::flag),
};

Result<Sample, std::string> read_sample(const std::string& text) {
  simdjson::dom::parser parser;
  json::Document document;
  if (auto parsed = document.parse(text, parser); !parsed) return Err{parsed.error()};
  Sample out;
  if (auto read = json::read_record(document.root(), SAMPLE_FIELDS, out); !read) {
    return Err{read.error()};
  }
  return out;
}

TEST(JsonRecord, ReadsFieldsInAnyOrderAndKeepsDefaults) {
  // Tags come before name, against table order, and the nested value of the unknown member `other`
  // has to be skipped whole.
  auto sample = read_sample(R"({"tags":["x"],"other":{"deep":[1,2]},"name":"n"})");
  ASSERT_TRUE(sample) << sample.error();
  EXPECT_EQ(sample->name, "n");
  EXPECT_EQ(sample->tags, std::vector<std::string>{"x"});
  EXPECT_FALSE(sample->count);
  EXPECT_FALSE(sample->flag);
}

TEST(JsonRecord, FailuresNameTheFieldAndWhereItStands) {
  // Columns count characters, not bytes: each of the two accented letters takes two bytes, so the
  // value of count stands at column 34 where a byte count would give 36. An array is refused here,
  // since only read_record_array takes that form.
  const std::pair<const char*, const char*> cases[] = {
      // The first missing required field in table order, at the closing brace.
      {"{\"flag\":true}", "missing field `name` at line 1 column 13"},
      {"{\"name\":\"n\",\n \"count\":1\n}", "missing field `tags` at line 3 column 1"},
      // A repeated field, at its second name.
      {"{\"name\":\"n\",\"tags\":[],\n\"name\":\"m\"}",
       "duplicate field `name` at line 2 column 1"},
      // A wrong type, at the value, columns counted in characters.
      {"{\"name\":\"\xC3\xA9\xC3\xA9\", \"tags\":[], \"count\":\"3\"}",
       "invalid type: string \"3\", expected i32 at line 1 column 34"},
      {"{\"name\":\"n\",\"tags\":[\"a\",\n  [\"b\"]]}",
       "invalid type: sequence, expected a string at line 2 column 3"},
      // Positions stay right after a literal too long for 64 bits.
      {"{\"big\":123456789012345678901234567890,\"name\":5,\"tags\":[]}",
       "invalid type: integer `5`, expected a string at line 1 column 46"},
      {"[\"n\",null,[],false]",
       "invalid type: sequence, expected struct Sample at line 1 column 1"},
      // Members that are not fields are skipped, duplicates included.
      {"{\"x\":1,\"x\":2,\"name\":\"n\",\"tags\":[],\"flag\":null}",
       "invalid type: null, expected a boolean at line 1 column 42"},
  };
  for (const auto& [text, reason] : cases) {
    auto sample = read_sample(text);
    // Ends the whole test at the first text that is wrongly accepted, since there is no error to
    // compare.
    ASSERT_FALSE(sample) << text;
    EXPECT_EQ(sample.error(), reason) << text;
  }
}

TEST(JsonRecord, ArrayFormTakesEveryFieldInOrder) {
  simdjson::dom::parser parser;
  json::Document document;
  // Null fills the place of count, because an element cannot be left out the way a named member
  // can.
  const std::string text = R"(["n", null, ["t"], true])";
  ASSERT_TRUE(document.parse(text, parser));
  Sample out;
  ASSERT_TRUE(json::read_record_array(document.root(), SAMPLE_FIELDS, out));
  EXPECT_EQ(out.name, "n");
  EXPECT_FALSE(out.count);
  EXPECT_EQ(out.tags, std::vector<std::string>{"t"});
  EXPECT_TRUE(out.flag);

  // Two elements are too few even though count and flag are optional by name; the length has to
  // match the four table entries.
  const std::string short_text = R"(["n", 1])";
  ASSERT_TRUE(document.parse(short_text, parser));
  auto read = json::read_record_array(document.root(), SAMPLE_FIELDS, out);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(),
            "invalid length 2, expected struct Sample with 4 elements at line 1 column 1");
}

TEST(JsonRecord, FieldTableFindsEveryNameAndNothingElse) {
  EXPECT_EQ(SAMPLE_FIELDS.find("name"), 0);
  EXPECT_EQ(SAMPLE_FIELDS.find("flag"), 3);
  EXPECT_EQ(SAMPLE_FIELDS.find("flags"), -1);
  EXPECT_EQ(SAMPLE_FIELDS.find(""), -1);
  EXPECT_EQ(SAMPLE_FIELDS.find("Name"), -1);
}

// Names of every length from 1 to 30 sharing one prefix: the hint for the next name must not
// change what is found.
constexpr std::string_view ALPHABET = "abcdefghijklmnopqrstuvwxyz0123";
// Entry i holds the first i + 1 letters, so entry 0 is "a" and entry 29 the full thirty
// characters. Each name begins with the one before it, so comparing only a common prefix would
// find the wrong entry.
constexpr std::array<std::string_view, 30> prefixes() {
  std::array<std::string_view, 30> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = ALPHABET.substr(0, i + 1);
  return names;
}

TEST(JsonRecord, FindNameWithAnyHintFindsExactlyThatName) {
  static constexpr std::array<std::string_view, 30> names = prefixes();
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string name(names[i]);
    // Tries a right hint, a wrong one seven places on (wrapping round, so 25 gives 2), and 30, one
    // past the last index, which must not be used to read the array.
    for (const std::size_t next : {i, (i + 7) % 30, std::size_t{30}}) {
      EXPECT_EQ(json::find_name(names, name, next), static_cast<int>(i)) << name << " " << next;
    }
    std::string changed = name;
    // Same length and same prefix as a real name, differing only in the last character, and looked
    // up with the hint that points at that name.
    changed.back() = '#';
    EXPECT_EQ(json::find_name(names, changed, i), -1) << changed;
  }
  // Lengths just outside the table: 0 is below the shortest name and 31 above the longest.
  EXPECT_EQ(json::find_name(names, ""), -1);
  EXPECT_EQ(json::find_name(names, std::string(ALPHABET) + "4"), -1);
}

}  // namespace
}  // namespace kestrune_core
