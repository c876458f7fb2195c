/*
 * Converts between UTF-8 text and file bytes in both directions. string_to_bytes resolves the
 * encoding name itself, while bytes_to_string takes an Encoding that resolve has already produced.
 * Each switches to one branch per encoding; the text decoders answer an empty optional for input
 * they refuse, and the switch turns that into an error message. check_utf8 works the other way
 * round: an empty result means the bytes are good. Apart from constant tables, nothing is shared
 * between calls.
 */
#include "napi/encoding.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>

namespace tolv::napi::encoding {

namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of a base64 symbol, or -1.
constexpr std::array<int8_t, 256> base64_values() {
  // Indexed by the unsigned byte, so any char value is a valid index. Symbols outside the
  // alphabet, '=' included, must hold -1 rather than 0, because 0 is the value of 'A'.
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < kBase64Alphabet.size(); ++i) {
    t[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<int8_t>(i);
  }
  return t;
}
constexpr auto kBase64Values = base64_values();

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Accepts both letter cases, so "0aFf" gives 0A FF. One bad digit discards the whole result, and
// empty text gives an empty vector, which differs from the nullopt of a failure.
std::optional<std::vector<uint8_t>> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_value(text[i]);
    const int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Shift binds tighter than |, so digits 0 and a give 0 << 4 | 10 = 0x0A.
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::vector<uint8_t> copy_bytes(std::string_view text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

}  // namespace

NapiResult<Encoding> resolve(const std::optional<std::string>& name) {
  if (!name || *name == "utf8" || *name == "utf-8") return Encoding::Utf8;
  if (*name == "hex") return Encoding::Hex;
  if (*name == "ascii") return Encoding::Ascii;
  if (*name == "latin1" || *name == "binary") return Encoding::Latin1;
  if (*name == "base64") return Encoding::Base64;
  return std::unexpected(NapiError::generic("unsupported encoding: '" + *name + "'"));
}

NapiResult<std::vector<uint8_t>> string_to_bytes(std::string_view text,
                                                 const std::optional<std::string>& name) {
  auto encoding = resolve(name);
  if (!encoding) return std::unexpected(std::move(encoding.error()));
  switch (*encoding) {
    case Encoding::Utf8:
      return copy_bytes(text);
    case Encoding::Hex:
      // An empty vector still counts as success here: the test is on the optional, not on its
      // size.
      if (auto bytes = decode_hex(text)) return std::move(*bytes);
      return std::unexpected(NapiError::generic("invalid hex: invalid hex string"));
    case Encoding::Ascii:
      for (char c : text) {
        // A plain char may be signed, in which case bytes from 0x80 up would compare as negative
        // without the cast.
        if (static_cast<unsigned char>(c) >= 0x80) {
          return std::unexpected(
              NapiError::generic("invalid ascii: string contains non-ASCII characters"));
        }
      }
      return copy_bytes(text);
    case Encoding::Latin1:
      if (auto bytes = encode_latin1(text)) return std::move(*bytes);
      return std::unexpected(
          NapiError::generic("invalid latin1: string contains characters outside Latin-1 range"));
    case Encoding::Base64:
      if (auto bytes = from_base64(text)) return std::move(*bytes);
      return std::unexpected(NapiError::generic("invalid base64: invalid base64 string"));
  }
  // Every enumerator returns above, so this is reached only by a value outside the enumeration.
  return std::unexpected(NapiError::generic("unsupported encoding"));
}

NapiResult<std::string> bytes_to_string(std::span<const uint8_t> bytes, Encoding encoding) {
  // A view without ownership; the branches that return it copy it into a new string first.
  const std::string_view as_text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  switch (encoding) {
    case Encoding::Utf8:
      if (auto failure = check_utf8(bytes)) {
        return std::unexpected(NapiError::generic(failure->to_string()));
      }
      return std::string(as_text);
    case Encoding::Hex:
      return to_hex(bytes);
    case Encoding::Ascii:
      // UTF-8 is checked before the ASCII range, so malformed bytes report where decoding failed,
      // while well-formed characters above 0x7F, such as C3 A9, get the plain non-ASCII message.
      if (auto failure = check_utf8(bytes)) {
        return std::unexpected(NapiError::generic("invalid ascii: " + failure->to_string()));
      }
      for (uint8_t b : bytes) {
        if (b >= 0x80) {
          return std::unexpected(
              NapiError::generic("invalid ascii: string contains non-ASCII characters"));
        }
      }
      return std::string(as_text);
    case Encoding::Latin1: {
      std::string out;
      // A lower bound: each byte from 0x80 up becomes two, so the string may still grow.
      out.reserve(bytes.size());
      for (uint8_t b : bytes) {
        if (b < 0x80) {
          out += static_cast<char>(b);
        } else {
          // E9 becomes C3 A9: 0xC0 | 3, then 0x80 | 0x29. The top two bits of such a byte are 2 or
          // 3, so the lead is always C2 or C3, the pair encode_latin1 accepts.
          out += static_cast<char>(0xC0 | b >> 6);
          out += static_cast<char>(0x80 | (b & 0x3F));
        }
      }
      return out;
    }
    case Encoding::Base64:
      return to_base64(bytes);
  }
  return std::unexpected(NapiError::generic("unsupported encoding"));
}

std::optional<std::vector<uint8_t>> encode_latin1(std::string_view text) {
  // The text comes from a JavaScript string and is valid UTF-8, so a lead byte tells the
  // length of its character: only the two-byte forms C2 and C3 stay within U+00FF.
  std::vector<uint8_t> out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(b);
    } else if ((b == 0xC2 || b == 0xC3) && i + 1 < text.size()) {
      // Undoes the split made when reading: C3 A9 gives 3 << 6 | 0x29 = E9. The increment consumes
      // the continuation byte, so the loop does not see it as a character of its own.
      out.push_back(static_cast<uint8_t>((b & 0x03) << 6 | (text[++i] & 0x3F)));
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::string to_hex(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0x0F];
  }
  return out;
}

std::string to_base64(std::span<const uint8_t> bytes) {
  std::string out;
  // Rounds up to whole groups of three: 4 bytes need (4 + 2) / 3 * 4 = 8 symbols.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    out += kBase64Alphabet[n >> 18 & 63];
    out += kBase64Alphabet[n >> 12 & 63];
    out += kBase64Alphabet[n >> 6 & 63];
    out += kBase64Alphabet[n & 63];
  }
  // The loop leaves 0, 1 or 2 bytes. One byte needs two symbols and two bytes need three, with the
  // unused low bits zero: 41 gives "QQ==", and 41 42 gives "QUI=".
  const size_t rest = bytes.size() - i;
  if (rest == 1) {
    const uint32_t n = uint32_t{bytes[i]} << 16;
    out += kBase64Alphabet[n >> 18 & 63];
    out += kBase64Alphabet[n >> 12 & 63];
    out += "==";
  } else if (rest == 2) {
    const uint32_t n = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8;
    out += kBase64Alphabet[n >> 18 & 63];
    out += kBase64Alphabet[n >> 12 & 63];
    out += kBase64Alphabet[n >> 6 & 63];
    out += '=';
  }
  return out;
}

std::optional<std::vector<uint8_t>> from_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Padding may stand only in the last group, as its last one or two symbols.
    size_t pad = 0;
    // Any other '=' goes through the value table and is refused there, as in "=QQQ" or "Q===".
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    uint32_t n = 0;
    for (size_t k = 0; k < 4; ++k) {
      int v = 0;
      if (k < 4 - pad) {
        v = kBase64Values[static_cast<unsigned char>(text[i + k])];
        if (v < 0) return std::nullopt;
      }
      // Padding positions shift in zeros, so n always holds 24 bits and the data bytes sit at the
      // same place whatever the padding.
      n = n << 6 | static_cast<uint32_t>(v);
    }
    out.push_back(static_cast<uint8_t>(n >> 16));
    if (pad == 2) {
      // "QR==" gives n = 0x411000, whose low 16 bits are not zero, so it is refused although its
      // first byte equals that of "QQ==". Each byte sequence thus has a single accepted spelling.
      if ((n & 0xFFFF) != 0) return std::nullopt;  // bits that carry no data must be zero
      break;
    }
    out.push_back(static_cast<uint8_t>(n >> 8));
    if (pad == 1) {
      if ((n & 0xFF) != 0) return std::nullopt;
      break;
    }
    out.push_back(static_cast<uint8_t>(n));
  }
  return out;
}

std::string Utf8Failure::to_string() const {
  if (invalid_len) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *invalid_len,
                       valid_up_to);
  }
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::optional<Utf8Failure> check_utf8(std::span<const uint8_t> bytes) {
  // The lengths of invalid sequences follow the "maximal subpart" rule: a sequence ends at the
  // first byte that cannot continue it, and the data ending inside a sequence that could still
  // be valid is "incomplete" rather than invalid.
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time: most text is ASCII, and byte by byte this loop was most of
    // what a cached read of a text file cost in instructions.
    while (i + 8 <= n) {
      uint64_t word;
      // memcpy reads the word without requiring aligned data. The mask tests the top bit of each
      // byte, so byte order does not matter.
      std::memcpy(&word, bytes.data() + i, sizeof word);
      if ((word & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    // The word loop may end exactly at the end of the data, for instance after 16 ASCII bytes;
    // without this check the next read would be out of range.
    if (i >= n) break;
    const uint8_t first = bytes[i];
    if (first < 0x80) {
      ++i;
      continue;
    }
    // i moves on only past a complete character, so at a failure it is the number of valid leading
    // bytes. The length leaves out the byte that broke the sequence.
    const auto fail = [&](size_t len) { return Utf8Failure{i, len}; };
    const auto incomplete = [&] { return Utf8Failure{i, std::nullopt}; };
    const auto cont = [](uint8_t b) { return (b & 0xC0) == 0x80; };
    // C0 and C1 could only start overlong forms, so two-byte leads begin at C2.
    if (first >= 0xC2 && first <= 0xDF) {
      if (i + 1 >= n) return incomplete();
      if (!cont(bytes[i + 1])) return fail(1);
      i += 2;
    } else if (first >= 0xE0 && first <= 0xEF) {
      if (i + 1 >= n) return incomplete();
      const uint8_t b1 = bytes[i + 1];
      // The second byte is narrowed after two leads: E0 needs A0 or more, which excludes overlong
      // forms, and ED allows at most 9F, which excludes the surrogates U+D800 to U+DFFF.
      const bool ok1 = (first == 0xE0 && b1 >= 0xA0 && b1 <= 0xBF) ||
                       (first == 0xED && b1 >= 0x80 && b1 <= 0x9F) ||
                       (first != 0xE0 && first != 0xED && cont(b1));
      if (!ok1) return fail(1);
      // Tested after the second byte, so that ED A0 at the end of the data is invalid with length
      // 1, not incomplete.
      if (i + 2 >= n) return incomplete();
      if (!cont(bytes[i + 2])) return fail(2);
      i += 3;
    } else if (first >= 0xF0 && first <= 0xF4) {
      if (i + 1 >= n) return incomplete();
      const uint8_t b1 = bytes[i + 1];
      // F0 needs 90 or more to exclude overlong forms; F4 allows at most 8F, which keeps the value
      // within U+10FFFF.
      const bool ok1 = (first == 0xF0 && b1 >= 0x90 && b1 <= 0xBF) ||
                       (first == 0xF4 && b1 >= 0x80 && b1 <= 0x8F) ||
                       (first != 0xF0 && first != 0xF4 && cont(b1));
      if (!ok1) return fail(1);
      if (i + 2 >= n) return incomplete();
      if (!cont(bytes[i + 2])) return fail(2);
      if (i + 3 >= n) return incomplete();
      if (!cont(bytes[i + 3])) return fail(3);
      i += 4;
    } else {
      // Stray continuation bytes 80 to BF, and C0, C1 and F5 to FF, which start no valid sequence.
      return fail(1);
    }
  }
  return std::nullopt;
}

}  // namespace tolv::napi::encoding
