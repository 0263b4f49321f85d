// Text from a peer made safe to put into a failure reason or a log line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrune_core {

/// Appends `text` to `out` with `"` and `\` backslash-escaped, line feed, carriage return and
/// tab as `\n`, `\r`, `\t`, and every other control character (C0, DEL, and C1 as UTF-8
/// U+0080 to U+009F) as `\u{hex}`. Nothing added can end a line or start a terminal escape
/// sequence. Other bytes, including bytes that are not valid UTF-8, are kept as they are.
void append_escaped(std::string& out, std::string_view text);

/// `text` escaped as `append_escaped` does, without quotes around it.
std::string escaped(std::string_view text);

/// The most of a received text that a log line shows.
inline constexpr std::size_t kLoggedTextLimit = 64 * 1024;

/// A text received from a peer as a log line shows it: as received, quotes and backslashes
/// included, so a document can be copied out of the log, except that control characters are
/// written `\u00XX` (C0, DEL and C1, the last as U+0080 to U+009F) and each byte of malformed
/// UTF-8 `\xNN`: nothing can end the line or reach a terminal as an escape sequence. A text
/// longer than kLoggedTextLimit bytes is cut after its last whole character within the limit,
/// followed by "… ({N} bytes)", N being its whole length.
///
///     text_for_log("{\"a\":\"\x1b[2J\"}\n") == R"({"a":"\u001B[2J"}\u000A)"
std::string text_for_log(std::string_view text);

}  // namespace kestrune_core
