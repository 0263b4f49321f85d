// Text cells of the alert area: UTF-8 texts and whole screen lines measured, cut and padded in
// terminal cells.
//
// Everything here counts terminal cells, as the terminal draws them: a wide character (East
// Asian wide and full-width forms, most emoji) takes two, a combining mark or zero-width
// character none, an escape sequence or control character none, every other character one.
// The widths are utf8proc's. So a text of one-cell characters counts one per character, and
// a wide character or a stack of combining marks cannot push a border out of place. A pad
// width is a minimum: a longer text is kept whole. `feed_text` makes a text from outside safe to
// draw: every control character (C0, DEL, C1) becomes U+FFFD, so a feed cannot send the terminal
// escape sequences; malformed UTF-8 is replaced the same way, one U+FFFD per bad byte. All
// functions are pure.
//
//     pad_right(feed_text("ab\x1b[2J"), 8) == "ab\uFFFD[2J  "
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrune {

/// `text` with control characters and malformed bytes replaced by U+FFFD.
std::string feed_text(std::string_view text);

/// The number of Unicode scalar values in `text` (each malformed byte counts as one).
std::size_t scalar_count(std::string_view text);

/// The first `n` scalar values of `text` (all of it when shorter).
std::string_view first_scalars(std::string_view text, std::size_t n);

/// The longest start of `text` that takes at most `n` cells, with the combining marks of its
/// last character; a wide character that would straddle the limit is left out whole.
///
///     first_cells("ab⭐c", 3) == "ab"
std::string_view first_cells(std::string_view text, std::size_t n);

/// `text`, or the first `keep` cells of it followed by "..." when it takes more than `limit`.
std::string cut_with_ellipsis(std::string_view text, std::size_t limit, std::size_t keep);

/// `text` followed by spaces up to `width` cells.
std::string pad_right(std::string_view text, std::size_t width);

/// Spaces followed by `text` up to `width` cells.
std::string pad_left(std::string_view text, std::size_t width);

/// Terminal cells that the printable character `c` takes (utf8proc's width): 0 for combining
/// marks and zero-width characters, 2 for wide ones, 1 for every other.
int cell_width(char32_t c);

/// Terminal cells that `line` takes; escape sequences and control characters take none.
std::size_t visible_cells(std::string_view line);

/// `line` with every character that would end beyond `columns` cells left out; escape
/// sequences and control characters are all kept, so attributes switched off after the cut
/// are still switched off.
///
///     cut_to_cells("ab\x1b[0m", 1) == "a\x1b[0m"
std::string cut_to_cells(std::string_view line, std::size_t columns);

/// `text` without colour in its SGR sequences: foreground and background parameters (30-49,
/// 90-107, and the extended 38/48 forms) are removed, a sequence left without parameters is
/// dropped; bold, dim, reverse and reset stay. Everything else is kept byte for byte.
std::string without_colour(std::string_view text);

}  // namespace kestrune
