// Text helpers shared by the error types and the service clients: UTF-8 decoding, character
// counting, the quoted form of file-system paths and ASCII case-insensitive comparison.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolv::base {

// Length of the valid UTF-8 sequence starting at s[i] (1 to 4), storing its code point in `cp`;
// 0 when the bytes there are not valid UTF-8 (overlong forms and surrogates included).
// REQUIRES: i < s.size().
size_t decode_utf8(std::string_view s, size_t i, char32_t& cp);
// Appends the UTF-8 form of `cp` (up to 0x10FFFF); a surrogate, which a JSON escape can name
// alone, in three bytes like any other code point below 0x10000.
void append_utf8(std::string& out, char32_t cp);
// True when every byte of `s` belongs to a valid UTF-8 sequence.
bool is_valid_utf8(std::string_view s);

// The number of Unicode characters of UTF-8 text: every byte that is not a continuation byte
// counts once.
size_t utf8_char_count(std::string_view text);

// Whether a character is shown as an escape rather than as itself in quoted texts: control
// characters and the invisible format and separator characters (zero-width characters, bidi
// controls, line and paragraph separators, the byte-order mark).
bool is_unprintable(char32_t cp);

// Appends the quoted form of a file-system path (any bytes): a double quote, the path, a double
// quote. Inside, `"` and `\` are escaped by a backslash; NUL, tab, line feed and carriage return
// are written \0 \t \n \r; other unprintable characters \u{…} with lower-case hex digits; a byte
// that is not part of valid UTF-8 \x with two upper-case hex digits; everything else (single
// quotes and printable non-ASCII characters included) unchanged.
void append_quoted_path(std::string& out, std::string_view path);
std::string quoted_path(std::string_view path);

// Appends text of another party (any bytes) to a message, unquoted: its characters written as
// the quoted path form writes them, except that `"` and `\` stand as they are. Nothing of it
// can end the message's line, move the terminal's cursor or colours, or turn the text around.
void append_escaped(std::string& out, std::string_view text);

// Whether two texts are equal ignoring the case of ASCII letters (URL schemes, HTTP header
// names); other bytes must match exactly, whatever the locale.
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace tolv::base
