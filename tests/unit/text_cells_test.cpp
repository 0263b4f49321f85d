#include "text_cells.hpp"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

TEST(FeedText, ReplacesControlCharactersAndMalformedBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain AAPL", "plain AAPL"},
      {"é€😀", "é€😀"},
      {"a\x1b[2Jb", "a\uFFFD[2Jb"},              // ESC (C0)
      {"tab\tnl\nnul", "tab\uFFFDnl\uFFFDnul"},  // C0
      {std::string("z\0z", 3), "z\uFFFDz"},      // NUL
      {"del\x7f", "del\uFFFD"},                  // DEL
      {"csi\xc2\x9b"
       "31m",
       "csi\uFFFD31m"},                    // C1 CSI as UTF-8
      {"nel\xc2\x85", "nel\uFFFD"},        // C1
      {"nbsp\xc2\xa0", "nbsp\xc2\xa0"},    // just past C1: kept
      {"bad\xff\xfe", "bad\uFFFD\uFFFD"},  // malformed bytes
      {"cut\xe2\x82", "cut\uFFFD\uFFFD"},  // truncated sequence
      {"surrogate\xed\xa0\x80", "surrogate\uFFFD\uFFFD\uFFFD"},
      {"overlong\xc0\xaf", "overlong\uFFFD\uFFFD"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(feed_text(in), out) << in;
}

TEST(TextCells, CountCutAndPadInScalarValues) {
  EXPECT_EQ(scalar_count("μSqueeze"), 8u);
  EXPECT_EQ(scalar_count("😀a"), 2u);
  EXPECT_EQ(scalar_count("\xff\xfe"), 2u);
  EXPECT_EQ(first_scalars("éèêë", 2), "éè");
  EXPECT_EQ(first_scalars("ab", 5), "ab");
  EXPECT_EQ(cut_with_ellipsis("abcdef", 6, 3), "abcdef");
  EXPECT_EQ(cut_with_ellipsis("abcdefg", 6, 3), "abc...");
  EXPECT_EQ(cut_with_ellipsis("ééééééé", 6, 3), "ééé...");
  EXPECT_EQ(pad_right("é", 3), "é  ");
  EXPECT_EQ(pad_left("é", 3), "  é");
  EXPECT_EQ(pad_left("toolong", 3), "toolong");
  EXPECT_EQ(pad_right("toolong", 3), "toolong");
}

}  // namespace
}  // namespace kestrune
