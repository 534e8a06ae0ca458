// Received text made safe to echo inside one log line. Pure function; safe to
// call from any number of threads.
#pragma once

#include <string>
#include <string_view>

namespace harbrook::sync::shopify_projection {

// `text` as one line shows it: printable text exactly as received, and
//   - line feed, carriage return and tab as "\n", "\r" and "\t";
//   - every other C0 control, DEL, the C1 controls U+0080 to U+009F (next
//     line U+0085 among them) and the line and paragraph separators U+2028
//     and U+2029 as "\u{XXXX}", four or more upper-case hex digits;
//   - each byte that does not start well-formed UTF-8 (stray continuation
//     bytes, truncated, overlong or surrogate encodings, values above
//     U+10FFFF) as "\x{HH}", one byte at a time, so the bytes stay known;
//   - a backslash as "\\" only where what follows it would otherwise read as
//     an escape: before "n", "r", "t", "u", "x", another backslash, or an
//     escaped character. Every other backslash is kept, so text without a
//     control character or such a pair is echoed byte for byte, and the
//     result reads back to exactly the received bytes.
// The result never holds a line break, a control character or invalid UTF-8.
[[nodiscard]] std::string escape_for_log_line(std::string_view text);

}  // namespace harbrook::sync::shopify_projection
