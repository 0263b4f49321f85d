#include "model/escaped_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kestrune_core {
namespace {

TEST(TextForLog, KeepsTheTextButEscapesControlCharactersAndMalformedBytes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"a":"b\"c\\d"})", R"({"a":"b\"c\\d"})"},  // quotes and backslashes as received
      {"line\nbreak\r\ttab", R"(line\u000Abreak\u000D\u0009tab)"},
      {std::string_view("nul\0end", 7), R"(nul\u0000end)"},
      {"\x1b[2J\x7f", R"(\u001B[2J\u007F)"},
      {"c1 \xc2\x85 \xc2\x9b \xc2\x9f, not c1 \xc2\xa0",
       "c1 \\u0085 \\u009B \\u009F, not c1 \xc2\xa0"},
      {"é€😀", "é€😀"},
      {"bad \xff \xc0\xaf", R"(bad \xFF \xC0\xAF)"},  // invalid byte, overlong form
      {"cut at the end \xe2\x82", R"(cut at the end \xE2\x82)"},
      {"", ""},
  };
  for (auto [text, shown] : cases) EXPECT_EQ(text_for_log(text), shown) << text;
}

TEST(TextForLog, LongTextIsCutAtTheLastWholeCharacterWithinTheLimit) {
  const std::string full(kLoggedTextLimit, 'a');
  EXPECT_EQ(text_for_log(full), full) << "at the limit: whole";

  EXPECT_EQ(text_for_log(full + "b"), full + "… (65537 bytes)");

  // A three-byte character across the limit is left out whole.
  const std::string before(kLoggedTextLimit - 1, 'a');
  EXPECT_EQ(text_for_log(before + "€x"), before + "… (65539 bytes)");

  // The limit counts received bytes, not the escaped ones.
  const std::string controls(kLoggedTextLimit + 1, '\n');
  std::string escaped_controls;
  for (std::size_t i = 0; i < kLoggedTextLimit; ++i) escaped_controls += "\\u000A";
  EXPECT_EQ(text_for_log(controls), escaped_controls + "… (65537 bytes)");
}

}  // namespace
}  // namespace kestrune_core
