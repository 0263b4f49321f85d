#include "view/text_cells.hpp"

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

TEST(TextCells, ScalarValuesForThePrompt) {
  EXPECT_EQ(scalar_count("μSqueeze"), 8u);
  EXPECT_EQ(scalar_count("😀a"), 2u);
  EXPECT_EQ(scalar_count("\xff\xfe"), 2u);
  EXPECT_EQ(first_scalars("éèêë", 2), "éè");
  EXPECT_EQ(first_scalars("ab", 5), "ab");
}

TEST(TextCells, WidthsAreTheTerminals) {
  const std::pair<char32_t, int> cases[] = {
      {U'a', 1},      {U'é', 1},      {U'μ', 1},      {U'│', 1},      {U'\u00A0', 1},
      {U'株', 2},     {U'ｆ', 2},     {U'😀', 2},      {U'⭐', 2},      {U'✅', 2},
      {U'⚡', 2},      {U'🟢', 2},   {U'🫠', 2},   {U'🈁', 2},      {U'\u0301', 0},
      {U'\u0489', 0}, {U'\u200B', 0}, {U'\uFE0F', 0}, {U'\uFFFD', 1},
  };
  for (const auto& [c, cells] : cases) {
    EXPECT_EQ(cell_width(c), cells) << static_cast<std::uint32_t>(c);
  }
}

TEST(TextCells, CutAndPadInCells) {
  struct Case {
    std::string text;
    std::size_t cells;
    std::string padded8;   // pad_right to 8
    std::string cut3;      // first_cells 3
    std::string ellipsis;  // cut_with_ellipsis 4, 2
  };
  const std::string zalgo = "Z\u0301\u0302\u0303\u0304a\u0308\u0308l";
  const Case cases[] = {
      {"abcd", 4, "abcd    ", "abc", "abcd"},
      {"abcdefg", 7, "abcdefg ", "abc", "ab..."},
      {"ééééé", 5, "ééééé   ", "ééé", "éé..."},
      {"⭐ok", 4, "⭐ok    ", "⭐o", "⭐ok"},
      {"a⭐✅b", 6, "a⭐✅b  ", "a⭐", "a..."},  // ✅ would straddle the cut: left out
      {"🟢🫠🈁⚡", 8, "🟢🫠🈁⚡", "🟢", "🟢..."},
      {zalgo, 3, zalgo + "     ", zalgo, zalgo},  // combining marks stay with their letter
      {"toolongtext", 11, "toolongtext", "too", "to..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(visible_cells(c.text), c.cells) << c.text;
    EXPECT_EQ(pad_right(c.text, 8), c.padded8) << c.text;
    EXPECT_EQ(first_cells(c.text, 3), c.cut3) << c.text;
    EXPECT_EQ(cut_with_ellipsis(c.text, 4, 2), c.ellipsis) << c.text;
    EXPECT_EQ(visible_cells(pad_left(c.text, 8)), std::max<std::size_t>(c.cells, 8)) << c.text;
  }
  EXPECT_EQ(pad_left("é", 3), "  é");
  EXPECT_EQ(pad_left("⭐", 3), " ⭐");
  EXPECT_EQ(pad_left("toolong", 3), "toolong");
  EXPECT_EQ(first_cells("e\u0301\u0302x", 1), "e\u0301\u0302");
  EXPECT_EQ(first_cells("⭐", 1), "");
}

TEST(ScreenLine, CellsAndCutsCountWideCharactersTwiceAndEscapesNever) {
  struct Case {
    std::string line;
    std::size_t cells;
    std::size_t columns;
    std::string cut;
  };
  const Case cases[] = {
      {"abcdef", 6, 4, "abcd"},
      {"\x1b[36mab\x1b[0mcd", 4, 3, "\x1b[36mab\x1b[0mc"},
      {"ab\x1b[92mcd\x1b[0m", 4, 2, "ab\x1b[92m\x1b[0m"},  // attributes after the cut stay
      {"\r\x1b[Kxy", 2, 1, "\r\x1b[Kx"},
      {"a株b", 4, 2, "a"},  // the wide character does not fit whole: nothing after it either
      {"a株b", 4, 3, "a株"},
      {"😀x", 3, 2, "😀"},
      {"e\u0301x", 2, 1, "e\u0301"},  // a combining mark stays with its character
      {"ｆｕｌｌ", 8, 5, "ｆｕ"},
      {"│─┐μ", 4, 4, "│─┐μ"},
      {"\xff"
       "a",
       2, 1, "\xff"},  // a malformed byte counts one, as its U+FFFD would
  };
  for (const auto& c : cases) {
    EXPECT_EQ(visible_cells(c.line), c.cells) << c.line;
    EXPECT_EQ(cut_to_cells(c.line, c.columns), c.cut) << c.line;
  }
}

TEST(ScreenLine, WithoutColourKeepsBoldDimReverseAndReset) {
  const std::pair<std::string, std::string> cases[] = {
      {"\x1b[36m│\x1b[0m", "│\x1b[0m"},
      {"\x1b[1mK\x1b[0m \x1b[2md\x1b[0m \x1b[7mr", "\x1b[1mK\x1b[0m \x1b[2md\x1b[0m \x1b[7mr"},
      {"\x1b[1;91mx", "\x1b[1mx"},
      {"\x1b[38;5;200;1mx\x1b[48;2;1;2;3mx",
       "\x1b[1mx"
       "x"},
      {"\x1b[39;49m\x1b[100m\x1b[107m", ""},
      {"\x1b[10A\r\x1b[K", "\x1b[10A\r\x1b[K"},  // not SGR: kept
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(without_colour(in), out) << in;
}

}  // namespace
}  // namespace kestrune
