#include "model/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrune_core {
namespace {

TEST(Utf8, DecodesStepByStep) {
  struct Case {
    std::string bytes;
    Utf8Status status;
    char32_t scalar;
    std::size_t length;
  };
  const Case cases[] = {
      {"a", Utf8Status::Ok, U'a', 1},
      {"\xc3\xa9", Utf8Status::Ok, U'é', 2},
      {"\xf0\x9f\x98\x80", Utf8Status::Ok, U'😀', 4},
      {"\xf4\x8f\xbf\xbf", Utf8Status::Ok, U'\U0010FFFF', 4},
      {"\xf4\x90\x80\x80", Utf8Status::Invalid, U'\uFFFD', 1},  // beyond U+10FFFF
      {"\xe0\x80\x80", Utf8Status::Invalid, U'\uFFFD', 1},      // overlong
      {"\x80", Utf8Status::Invalid, U'\uFFFD', 1},              // lone continuation
      {"\xf0\x9f\x98", Utf8Status::Incomplete, U'\uFFFD', 3},
  };
  for (const auto& c : cases) {
    const Utf8Step step = decode_utf8(c.bytes);
    EXPECT_EQ(step.status, c.status) << c.bytes;
    EXPECT_EQ(step.scalar, c.scalar) << c.bytes;
    EXPECT_EQ(step.length, c.length) << c.bytes;
  }
}

TEST(Utf8Encode, WritesEachLength) {
  EXPECT_EQ(encode_utf8(U'H'), "H");
  EXPECT_EQ(encode_utf8(U'\u00e9'), "\xC3\xA9");
  EXPECT_EQ(encode_utf8(U'\u20ac'), "\xE2\x82\xAC");
  EXPECT_EQ(encode_utf8(U'\U0001F680'), "\xF0\x9F\x9A\x80");
}

}  // namespace
}  // namespace kestrune_core
