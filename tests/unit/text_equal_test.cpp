#include "model/text_equal.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrune_core {
namespace {

// Every length from 0 to 40 crosses the byte, 4-byte and 8-byte paths and their seams; a
// difference at any single position must be seen, and so must equal texts at other addresses.
TEST(EqualText, SeesADifferenceAtEveryPositionOfEveryLength) {
  const std::string source = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
  for (std::size_t n = 0; n <= source.size(); ++n) {
    const std::string text = source.substr(0, n);
    const std::string copy = " " + text;  // same bytes, other alignment
    EXPECT_TRUE(equal_text(text, std::string_view(copy).substr(1))) << n;
    for (std::size_t i = 0; i < n; ++i) {
      std::string changed = text;
      changed[i] = '#';
      EXPECT_FALSE(equal_text(text, changed)) << n << " at " << i;
    }
    EXPECT_FALSE(equal_text(text, text + "x")) << n;
    EXPECT_FALSE(equal_text(text + "x", text)) << n;
  }
}

static_assert(equal_text("type", "type") && !equal_text("type", "typo"));

}  // namespace
}  // namespace kestrune_core
