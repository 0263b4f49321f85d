// Text cells of the alert area: UTF-8 texts measured, cut and padded in Unicode scalar values.
//
// Widths count scalar values (not bytes, not terminal columns), and a width is a minimum: a
// longer text is kept whole. `feed_text` makes a text from outside safe to draw: every control
// character (C0, DEL, C1) becomes U+FFFD, so a feed cannot send the terminal escape sequences;
// malformed UTF-8 is replaced the same way, one U+FFFD per bad byte. All functions are pure.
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

/// `text`, or its first `keep` scalar values followed by "..." when it has more than `limit`.
std::string cut_with_ellipsis(std::string_view text, std::size_t limit, std::size_t keep);

/// `text` followed by spaces up to `width` scalar values.
std::string pad_right(std::string_view text, std::size_t width);

/// Spaces followed by `text` up to `width` scalar values.
std::string pad_left(std::string_view text, std::size_t width);

}  // namespace kestrune
