// Text forms, parsing and debug forms of the identifiers.
#include "base/ids.hpp"

#include <algorithm>
#include <cstring>

#include "base/text.hpp"

namespace tolv::base {
namespace {

// Both tables are indexed by a nibble's value: in kReverseHex 0 gives 'z', 3 gives 'w' and 15
// gives 'k'.
constexpr std::string_view kReverseHex = "zyxwvutsrqponmlk";
constexpr std::string_view kHex = "0123456789abcdef";

// A byte shown "as the character with that code": code points up to 0xFF in UTF-8.
void append_latin1(std::string& out, unsigned char c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else {
    // Codes from 0x80 on take two bytes, the top two bits in the first and the low six in the
    // second: 0xC3 becomes C3 83.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

template <size_t N>
std::optional<std::array<uint8_t, N>> fixed_bytes(std::span<const uint8_t> bytes) {
  // The array starts uninitialised; requiring exactly N bytes means the copy fills all of it and
  // never runs past its end.
  if (bytes.size() != N) return std::nullopt;
  std::array<uint8_t, N> a;
  std::copy(bytes.begin(), bytes.end(), a.begin());
  return a;
}

// The span borrows the bytes of `s` and is valid only as long as they are.
std::span<const uint8_t> byte_span(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

IdParseError IdParseError::invalid_character(unsigned char c) {
  IdParseError e(Kind::InvalidCharacter, c, 0, 0);
  append_latin1(e.shown_, c);
  return e;
}

IdParseError IdParseError::invalid_character_at(std::string_view text, size_t at) {
  char32_t cp = 0;
  const size_t n = decode_utf8(text, at, cp);
  // A length of 1 or less takes the single-byte form, which also covers bytes that start no
  // character. `at` must be a valid index into `text`.
  if (n <= 1) return invalid_character(static_cast<unsigned char>(text[at]));
  // character_ keeps just the first byte while shown_ gets the whole character: for é they are C3
  // and C3 A9.
  IdParseError e(Kind::InvalidCharacter, static_cast<unsigned char>(text[at]), 0, 0);
  e.shown_.assign(text.substr(at, n));
  return e;
}

std::string IdParseError::to_string() const {
  std::string out;
  if (kind_ == Kind::InvalidCharacter) {
    out = "invalid character: " + shown_;
  } else {
    out = "expected " + std::to_string(expected_) + " bytes, got " + std::to_string(got_);
  }
  return out;
}

void IdParseError::debug_fmt(DebugWriter& w) const {
  if (kind_ == Kind::InvalidCharacter) {
    std::string quoted;
    append_quoted(quoted, shown_);
    w.raw("InvalidCharacter('");
    // Cuts off the double quotes around the escaped text, so that it can stand between single
    // ones, as in InvalidCharacter('Z').
    w.raw(std::string_view(quoted).substr(1, quoted.size() - 2));
    w.raw("')");
  } else {
    w.record("WrongLength").field("expected", expected_).field("got", got_).finish();
  }
}

std::optional<ChangeId> ChangeId::from_bytes(std::span<const uint8_t> bytes) {
  if (auto a = fixed_bytes<kSize>(bytes)) return ChangeId(*a);
  return std::nullopt;
}
std::optional<ChangeId> ChangeId::from_bytes(std::string_view bytes) {
  return from_bytes(byte_span(bytes));
}

std::expected<ChangeId, IdParseError> ChangeId::parse(std::string_view text) {
  // Lengths are reported in bytes, two letters each, rounded down: 31 letters give "got 15".
  if (text.size() != 2 * kSize) return std::unexpected(IdParseError::wrong_length(kSize, text.size() / 2));
  for (size_t i = 0; i < text.size(); ++i) {
    // Stops at the first bad letter. Past this loop each 'z' - letter lies in 0 to 15, which the
    // decoding below needs to fit a nibble.
    if (text[i] < 'k' || text[i] > 'z') return std::unexpected(IdParseError::invalid_character_at(text, i));
  }
  Bytes b;
  for (size_t i = 0; i < kSize; ++i) {
    // The first letter of a pair is the high nibble: "zw" gives (0 << 4) | 3, which is 0x03.
    b[i] = static_cast<uint8_t>((('z' - text[2 * i]) << 4) | ('z' - text[2 * i + 1]));
  }
  return ChangeId(b);
}

std::string ChangeId::to_string() const {
  std::string s;
  s.reserve(2 * kSize);
  for (uint8_t b : bytes_) {
    s += kReverseHex[b >> 4];
    s += kReverseHex[b & 0xF];
  }
  return s;
}

void ChangeId::debug_fmt(DebugWriter& w) const { w.tuple("ChangeId").field(bytes_).finish(); }

std::optional<CommitId> CommitId::from_bytes(std::span<const uint8_t> bytes) {
  if (auto a = fixed_bytes<kSize>(bytes)) return CommitId(*a);
  return std::nullopt;
}
std::optional<CommitId> CommitId::from_bytes(std::string_view bytes) {
  return from_bytes(byte_span(bytes));
}

bool CommitId::is_zero() const {
  return std::all_of(bytes_.begin(), bytes_.end(), [](uint8_t b) { return b == 0; });
}

std::string CommitId::to_string() const { return hex_encode(as_string_view()); }

void CommitId::debug_fmt(DebugWriter& w) const { w.tuple("CommitId").field(bytes_).finish(); }

void RevTarget::debug_fmt(DebugWriter& w) const {
  if (is_change()) {
    w.tuple("Change").field(change_id()).finish();
  } else if (is_bookmark()) {
    w.tuple("Bookmark").field(bookmark_name()).finish();
  } else {
    w.raw("EmptyRoot");
  }
}

std::string hex_encode(std::string_view bytes) {
  std::string s;
  s.reserve(bytes.size() * 2);
  for (char c : bytes) {
    // Where char is signed, a byte from 0x80 on would be negative and index outside kHex without
    // this cast.
    const auto b = static_cast<unsigned char>(c);
    s += kHex[b >> 4];
    s += kHex[b & 0xF];
  }
  return s;
}

std::expected<std::string, HexDecodeError> hex_decode(std::string_view text) {
  // Refusing odd lengths first keeps text[i + 1] in range in the loop.
  if (text.size() % 2 != 0) return std::unexpected(HexDecodeError{});
  // Takes digits of either case, though hex_encode writes only lower case; -1 marks anything else.
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    // Has to come before the two are combined, since -1 would otherwise end up in the output byte.
    if (hi < 0 || lo < 0) return std::unexpected(HexDecodeError{});
    out += static_cast<char>((hi << 4) | lo);
  }
  return out;
}

}  // namespace tolv::base
