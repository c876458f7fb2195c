// UTF-8 decoding, the quoted path form and ASCII case folding.
#include "base/text.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace tolv::base {

// On failure `cp` may hold a partly assembled value, so callers must look at the returned length
// before they use it.
size_t decode_utf8(std::string_view s, size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len;
  char32_t min;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    // `min` is the smallest code point that needs this many bytes. The bytes C0 AF assemble to
    // 0x2F, below 0x80, so the check at the end rejects them as overlong.
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Has to come before the loop, which indexes up to s[i + len - 1]: a sequence cut off by the end
  // of the text is invalid.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six low bits: E2 80 AE goes from 0x2 to 0x80 to 0x202E.
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

size_t utf8_char_count(std::string_view text) {
  size_t n = 0;
  for (char c : text) {
    // Nothing is validated here: a stray continuation byte adds nothing, and a truncated sequence
    // still counts once for its lead byte.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

bool is_unprintable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) return true;
  switch (cp) {
    case 0x00AD:
    case 0x061C:
    case 0x180E:
    case 0xFEFF:
      return true;
    default:
      break;
  }
  // The 0xFFFE mask ignores the lowest bit and everything above bit 15, so it matches the last two
  // code points of every plane, such as 0x1FFFE and 0x1FFFF.
  return (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
         (cp >= 0x2060 && cp <= 0x206F) || (cp >= 0xFFF9 && cp <= 0xFFFB) ||
         (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE ||
         (cp >= 0xE0000 && cp <= 0xE007F);
}

namespace {

// The characters of `text` as the quoted path form writes them; `"` and `\` are escaped only
// when `quoting`.
void append_escapes(std::string& out, std::string_view text, bool quoting) {
  size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    const size_t len = decode_utf8(text, i, cp);
    if (len == 0) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[i]));
      // Moves on by one byte only, so decoding resumes at the very next byte: ED A0 80 becomes
      // three \x escapes, and valid text after a bad byte is kept.
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += quoting ? "\\\"" : "\"";
        break;
      case '\\':
        out += quoting ? "\\\\" : "\\";
        break;
      case '\0':
        out += "\\0";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // NUL, tab, line feed and carriage return are unprintable too, but the cases above catch
        // them first and give them their short forms.
        if (is_unprintable(cp)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
}

}  // namespace

void append_quoted_path(std::string& out, std::string_view path) {
  out += '"';
  append_escapes(out, path, true);
  out += '"';
}

void append_escaped(std::string& out, std::string_view text) { append_escapes(out, text, false); }

std::string quoted_path(std::string_view path) {
  std::string s;
  append_quoted_path(s, path);
  return s;
}

namespace {
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // The lead byte carries the bits above the low six: 0xE9 gives 0xC0 | 3 = C3, then 0x80 | 0x29
    // = A9.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const size_t n = decode_utf8(s, i, cp);
    if (n == 0) return false;
    // n is at least 1 here, so the loop always advances.
    i += n;
  }
  return true;
}

}  // namespace tolv::base
