// Text from a peer made safe to put into a failure reason or a log line.
#pragma once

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

}  // namespace kestrune_core
