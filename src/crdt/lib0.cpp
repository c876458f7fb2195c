// lib0 encoding and decoding; see lib0.hpp.
#include "crdt/lib0.hpp"

#include "base/text.hpp"

#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace tolv::crdt {
namespace {

// `read_any_at` recurses once per nesting level, so this bounds the stack that a decoded message
// can use. The outermost value has depth 0, and a value at depth 257 is refused.
constexpr int kMaxAnyDepth = 256;

// `DecodeFailure` stores only the pointer, so pass a string literal or other text that outlives
// the throw. Being noreturn lets value-returning functions end in a call to it.
[[noreturn]] void fail(const char* what) { throw DecodeFailure{what}; }

constexpr std::uint32_t kReplacement = 0xFFFD;

void hex_into(std::string& out, ByteView b) {
  static const char* digits = "0123456789abcdef";
  for (auto c : b) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
}

void json_string_into(std::string& out, std::string_view s) {
  out.push_back('"');
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

// Appends to one shared string and recurses for arrays and objects. The output is for reading:
// `undefined` and non-finite numbers come out as words that strict JSON does not have.
void debug_json_into(std::string& out, const Any& a) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Undefined>) {
          out += "undefined";
        } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          out += fmt::format("{}", v);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out += fmt::format("\"{}n\"", v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          json_string_into(out, v);
        } else if constexpr (std::is_same_v<T, Bytes>) {
          out += "{\"$bytes\":\"";
          hex_into(out, v);
          out += "\"}";
        } else if constexpr (std::is_same_v<T, Any::Array>) {
          out.push_back('[');
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out.push_back(',');
            debug_json_into(out, v[i]);
          }
          out.push_back(']');
        } else {
          out.push_back('{');
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out.push_back(',');
            json_string_into(out, v[i].first);
            out.push_back(':');
            debug_json_into(out, v[i].second);
          }
          out.push_back('}');
        }
      },
      a.value);
}

}  // namespace

// Compares the kind first, then the content, so the double 1 and the BigInt 1 differ. Objects are
// equal only with their keys in the same order, and NaN is not equal to itself.
bool Any::operator==(const Any& other) const { return value == other.value; }

std::string Any::to_debug_json() const {
  std::string out;
  debug_json_into(out, *this);
  return out;
}

// --- Encoder ---

void Encoder::write_var_uint(std::uint64_t n) {
  while (n > 0x7F) {
    buf_.push_back(static_cast<std::uint8_t>(0x80 | (n & 0x7F)));
    n >>= 7;
  }
  buf_.push_back(static_cast<std::uint8_t>(n));
}

// The first byte carries a continuation bit, the sign bit and only six bits of magnitude; later
// bytes carry seven. For -100 the first byte is 0x80 | 0x40 | 0x24 = 0xE4, and the remaining 100
// >> 6 = 1 follows as 0x01.
void Encoder::write_var_int(std::uint64_t n, bool negative) {
  buf_.push_back(
      static_cast<std::uint8_t>((n > 0x3F ? 0x80 : 0) | (negative ? 0x40 : 0) | (n & 0x3F)));
  n >>= 6;
  while (n > 0) {
    buf_.push_back(static_cast<std::uint8_t>((n > 0x7F ? 0x80 : 0) | (n & 0x7F)));
    n >>= 7;
  }
}

void Encoder::write_var_string(std::string_view s) {
  // The prefix counts UTF-8 bytes, not the UTF-16 units used for lengths and offsets of Yjs
  // strings.
  write_var_uint(s.size());
  buf_.insert(buf_.end(), s.begin(), s.end());
}

void Encoder::write_var_bytes(ByteView b) {
  write_var_uint(b.size());
  buf_.insert(buf_.end(), b.begin(), b.end());
}

void Encoder::write_f32(float f) {
  auto u = std::bit_cast<std::uint32_t>(f);
  for (int i = 3; i >= 0; --i) buf_.push_back(static_cast<std::uint8_t>(u >> (i * 8)));
}

void Encoder::write_f64(double d) {
  auto u = std::bit_cast<std::uint64_t>(d);
  for (int i = 7; i >= 0; --i) buf_.push_back(static_cast<std::uint8_t>(u >> (i * 8)));
}

void Encoder::write_i64_be(std::int64_t i) {
  // Shifted as unsigned two's complement, so -2 is written as seven 0xFF bytes and 0xFE;
  // `read_i64_be` casts the same bits back.
  auto u = static_cast<std::uint64_t>(i);
  for (int k = 7; k >= 0; --k) buf_.push_back(static_cast<std::uint8_t>(u >> (k * 8)));
}

void Encoder::write_any(const Any& a) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Undefined>) {
          write_u8(127);
        } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
          write_u8(126);
        } else if constexpr (std::is_same_v<T, bool>) {
          write_u8(v ? 120 : 121);
        } else if constexpr (std::is_same_v<T, double>) {
          // The choice lib0 makes for a JavaScript number: small integers as varint, then the
          // narrowest float that holds the value exactly.
          if (std::isfinite(v) && std::trunc(v) == v && std::fabs(v) <= 2147483647.0) {
            write_u8(125);
            // The sign comes from `signbit` because -0 also reaches this branch and `v < 0` would
            // lose it; -0 is written as magnitude 0 with the sign bit set.
            write_var_int(static_cast<std::uint64_t>(std::fabs(v)), std::signbit(v));
          } else if (static_cast<double>(static_cast<float>(v)) == v) {
            write_u8(124);
            // 0.5 and the infinities survive the round trip through float and land here. 0.1 does
            // not, and NaN never equals itself, so both take the eight-byte form below.
            write_f32(static_cast<float>(v));
          } else {
            write_u8(123);
            write_f64(v);
          }
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          write_u8(122);
          write_i64_be(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          write_u8(119);
          write_var_string(v);
        } else if constexpr (std::is_same_v<T, Bytes>) {
          write_u8(116);
          write_var_bytes(v);
        } else if constexpr (std::is_same_v<T, Any::Array>) {
          write_u8(117);
          write_var_uint(v.size());
          for (const auto& e : v) write_any(e);
        } else {
          write_u8(118);
          write_var_uint(v.size());
          for (const auto& [k, e] : v) {
            write_var_string(k);
            write_any(e);
          }
        }
      },
      a.value);
}

// --- Decoder ---

ByteView Decoder::take(std::size_t n) {
  // Compared with what is left rather than by adding to `pos_`, since a huge length from the wire
  // could overflow the sum. The returned view points into the input and is valid only as long as
  // that is.
  if (n > remaining()) fail("unexpected end of data");
  auto out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

std::uint8_t Decoder::read_u8() {
  if (at_end()) fail("unexpected end of data");
  return data_[pos_++];
}

std::uint64_t Decoder::read_var_uint() {
  std::uint64_t num = 0;
  for (int shift = 0;; shift += 7) {
    std::uint8_t r = read_u8();
    // Byte eight arrives with shift 49, where only 53 - 49 = 4 of its 7 bits still fit; a higher
    // bit set means a value above 2^53 - 1.
    if (shift + 7 > 53 && ((r & 0x7F) >> (53 - shift)) != 0) fail("integer out of range");
    num |= static_cast<std::uint64_t>(r & 0x7F) << shift;
    if (r < 0x80) return num;
    // Byte eight must be the last. This also ends an endless run of continuation bytes before the
    // shift could reach the width of the integer.
    if (shift + 7 >= 53) fail("integer out of range");
  }
}

double Decoder::read_var_int() {
  std::uint8_t r = read_u8();
  std::uint64_t num = r & 0x3F;
  bool negative = (r & 0x40) != 0;
  if (r & 0x80) {
    // Starts at 6 because the first byte gave six bits. The last byte allowed here has shift 48
    // and may use its low five bits, which again makes 53.
    for (int shift = 6;; shift += 7) {
      r = read_u8();
      if (shift + 7 > 53 && ((r & 0x7F) >> (53 - shift)) != 0) fail("integer out of range");
      num |= static_cast<std::uint64_t>(r & 0x7F) << shift;
      if (r < 0x80) break;
      if (shift + 7 >= 53) fail("integer out of range");
    }
  }
  // The conversion is exact for 53 bits. Negating the double rather than the integer keeps the
  // sign of zero: the single byte 0x40 gives -0.
  double d = static_cast<double>(num);
  return negative ? -d : d;
}

std::string Decoder::read_var_string() {
  auto len = read_var_uint();
  auto raw = take(len);
  return sanitize_utf8(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

// Unlike `read_var_string` this copies nothing: the result borrows from the decoder's input and
// may hold invalid UTF-8.
std::string_view Decoder::read_var_string_raw() {
  auto len = read_var_uint();
  auto raw = take(len);
  return std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size());
}

ByteView Decoder::read_var_bytes() { return take(read_var_uint()); }

float Decoder::read_f32() {
  auto b = take(4);
  std::uint32_t u = 0;
  for (auto c : b) u = (u << 8) | c;
  return std::bit_cast<float>(u);
}

double Decoder::read_f64() {
  auto b = take(8);
  std::uint64_t u = 0;
  for (auto c : b) u = (u << 8) | c;
  return std::bit_cast<double>(u);
}

std::int64_t Decoder::read_i64_be() {
  auto b = take(8);
  std::uint64_t u = 0;
  for (auto c : b) u = (u << 8) | c;
  return static_cast<std::int64_t>(u);
}

Any Decoder::read_any() { return read_any_at(0); }

Any Decoder::read_any_at(int depth) {
  // Checked before the tag is read, for nested arrays and objects alike, since both pass `depth +
  // 1`.
  if (depth > kMaxAnyDepth) fail("value nested too deeply");
  switch (read_u8()) {
    case 127:
      return Any{};
    case 126:
      return Any{nullptr};
    case 125:
      return Any{read_var_int()};
    case 124:
      return Any{static_cast<double>(read_f32())};
    case 123:
      return Any{read_f64()};
    case 122:
      return Any{read_i64_be()};
    case 121:
      return Any{false};
    case 120:
      return Any{true};
    case 119:
      return Any{read_var_string()};
    case 118: {
      auto n = read_var_uint();
      Any::Object obj;
      // The count is not used to reserve memory. Each entry consumes input, so an exaggerated
      // count ends in `DecodeFailure` once the data runs out.
      for (std::uint64_t i = 0; i < n; ++i) {
        auto key = read_var_string();
        auto v = read_any_at(depth + 1);
        // A JavaScript object keeps one entry per key, the last one written.
        bool replaced = false;
        for (auto& [k, old] : obj) {
          if (k == key) {
            // The new value takes the old one's place: a=1, b=2, a=3 decodes to a=3, b=2.
            old = std::move(v);
            replaced = true;
            break;
          }
        }
        if (!replaced) obj.emplace_back(std::move(key), std::move(v));
      }
      return Any{std::move(obj)};
    }
    case 117: {
      auto n = read_var_uint();
      Any::Array arr;
      for (std::uint64_t i = 0; i < n; ++i) arr.push_back(read_any_at(depth + 1));
      return Any{std::move(arr)};
    }
    case 116: {
      auto b = read_var_bytes();
      // Copied out of the borrowed input, so the value may outlive the message.
      return Any{Bytes(b.begin(), b.end())};
    }
    default:
      fail("unknown value tag");
  }
}

// --- UTF-8 ---

bool is_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

std::string sanitize_utf8(std::string_view in) {
  // Fast path: plain ASCII.
  std::size_t i = 0;
  while (i < in.size() && static_cast<unsigned char>(in[i]) < 0x80) ++i;
  if (i == in.size()) return std::string(in);
  // The WHATWG decoder: one U+FFFD per maximal invalid subsequence.
  std::string out(in.substr(0, i));
  std::uint32_t cp = 0;
  int needed = 0, seen = 0;
  unsigned lower = 0x80, upper = 0xBF;
  while (i < in.size()) {
    unsigned b = static_cast<unsigned char>(in[i]);
    if (needed == 0) {
      ++i;
      if (b < 0x80) {
        out.push_back(static_cast<char>(b));
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
        cp = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        // Some lead bytes narrow the range of the next byte only. After 0xE0 a byte below 0xA0
        // would be an overlong form, and after 0xED one above 0x9F would encode a surrogate.
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
        needed = 2;
        cp = b & 0xF;
      } else if (b >= 0xF0 && b <= 0xF4) {
        // Likewise, 0xF0 followed by less than 0x90 is overlong, and 0xF4 followed by more than
        // 0x8F lies beyond U+10FFFF.
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
        needed = 3;
        cp = b & 0x7;
      } else {
        // A stray continuation byte, or a byte that can start no valid sequence: 0xC0, 0xC1 and
        // 0xF5 upwards.
        base::append_utf8(out, kReplacement);
      }
      continue;
    }
    if (b < lower || b > upper) {
      // Do not consume b: it starts the next sequence.
      cp = 0;
      // With `needed` back at 0 the next round takes b as a first byte, so the loop still
      // advances: E2 82 41 gives one U+FFFD and then "A".
      needed = seen = 0;
      lower = 0x80;
      upper = 0xBF;
      base::append_utf8(out, kReplacement);
      continue;
    }
    ++i;
    // The narrowed range held for the first continuation byte only; the rest may be anything from
    // 0x80 to 0xBF.
    lower = 0x80;
    upper = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    if (++seen == needed) {
      base::append_utf8(out, cp);
      cp = 0;
      needed = seen = 0;
    }
  }
  // Input that stops inside a character gets one replacement for the whole unfinished sequence.
  if (needed != 0) base::append_utf8(out, kReplacement);
  return out;
}

std::uint64_t utf16_length(std::string_view s) {
  std::uint64_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) n += 1;  // a lead byte starts one character
    if ((c & 0xF8) == 0xF0) n += 1;  // four-byte characters are surrogate pairs
  }
  return n;
}

// Expects valid UTF-8, as each character's size is taken from its lead byte alone. An offset at or
// past the end gives the whole text and an empty right half.
std::pair<std::string, std::string> split_utf16(std::string_view s, std::uint64_t offset) {
  std::uint64_t units = 0;
  std::size_t i = 0;
  while (i < s.size() && units < offset) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    if (len == 4 && units + 1 == offset) {
      std::string left(s.substr(0, i));
      base::append_utf8(left, kReplacement);
      std::string right;
      base::append_utf8(right, kReplacement);
      right.append(s.substr(i + len));
      return {std::move(left), std::move(right)};
    }
    units += len == 4 ? 2 : 1;
    i += len;
  }
  return {std::string(s.substr(0, i)), std::string(s.substr(i))};
}

}  // namespace tolv::crdt
