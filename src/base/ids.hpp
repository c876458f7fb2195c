// Change and object identifiers, the revision reference, and their text forms.
//
// A `ChangeId` (16 bytes) names a change; its text is 32 letters of reverse hex, each nibble n
// written as 'z' - n. A `CommitId` (20 bytes) names a commit, tree or blob; its text is 40
// lower-case hex digits and it is never parsed from text. Both are plain values.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/debug_form.hpp"

namespace tolv::base {

// Failure of parsing a change-id text.
class IdParseError {
 public:
  enum class Kind { InvalidCharacter, WrongLength };

  static IdParseError invalid_character(unsigned char c);
  // The character of `text` that starts at byte `at`: a whole UTF-8 character when one starts
  // there, else the byte alone.
  static IdParseError invalid_character_at(std::string_view text, size_t at);
  static IdParseError wrong_length(size_t expected, size_t got) {
    return {Kind::WrongLength, 0, expected, got};
  }

  Kind kind() const { return kind_; }
  unsigned char character() const { return character_; }
  size_t expected() const { return expected_; }
  size_t got() const { return got_; }

  // "invalid character: {c}" (the offending character; a byte that starts no UTF-8 character
  // as the character with that code) or "expected {expected} bytes, got {got}".
  std::string to_string() const;
  void debug_fmt(DebugWriter& w) const;
  bool operator==(const IdParseError&) const = default;

 private:
  IdParseError(Kind k, unsigned char c, size_t e, size_t g)
      : kind_(k), character_(c), expected_(e), got_(g) {}
  Kind kind_;
  unsigned char character_;  // the first byte of the character
  size_t expected_;
  size_t got_;
  std::string shown_;  // the character as UTF-8
};

// Failure of turning hex text into bytes; displayed "invalid hex string".
struct HexDecodeError {
  std::string to_string() const { return "invalid hex string"; }
  void debug_fmt(DebugWriter& w) const { w.raw("HexDecodeError"); }
  bool operator==(const HexDecodeError&) const = default;
};

class ChangeId {
 public:
  static constexpr size_t kSize = 16;
  using Bytes = std::array<uint8_t, kSize>;

  constexpr ChangeId() : bytes_{} {}
  constexpr explicit ChangeId(const Bytes& b) : bytes_(b) {}
  // The id held in `bytes`, or nothing when it is not exactly 16 bytes long.
  static std::optional<ChangeId> from_bytes(std::span<const uint8_t> bytes);
  static std::optional<ChangeId> from_bytes(std::string_view bytes);
  // Parses the 32-letter reverse-hex text. A wrong length is reported before any character.
  static std::expected<ChangeId, IdParseError> parse(std::string_view text);

  const Bytes& bytes() const { return bytes_; }
  std::string_view as_string_view() const {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }
  std::string to_string() const;
  void debug_fmt(DebugWriter& w) const;
  auto operator<=>(const ChangeId&) const = default;

 private:
  Bytes bytes_;
};

class CommitId {
 public:
  static constexpr size_t kSize = 20;
  using Bytes = std::array<uint8_t, kSize>;

  constexpr CommitId() : bytes_{} {}
  constexpr explicit CommitId(const Bytes& b) : bytes_(b) {}
  static std::optional<CommitId> from_bytes(std::span<const uint8_t> bytes);
  static std::optional<CommitId> from_bytes(std::string_view bytes);

  const Bytes& bytes() const { return bytes_; }
  std::string_view as_string_view() const {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }
  bool is_zero() const;
  // 40 lower-case hex digits.
  std::string to_string() const;
  void debug_fmt(DebugWriter& w) const;
  auto operator<=>(const CommitId&) const = default;

 private:
  Bytes bytes_;
};

// A revision reference: a change's current state, a bookmark, or the empty root revision.
class RevTarget {
 public:
  struct EmptyRootTag {
    bool operator==(const EmptyRootTag&) const = default;
  };

  static RevTarget change(ChangeId id) { return RevTarget(id); }
  static RevTarget bookmark(std::string name) { return RevTarget(std::move(name)); }
  static RevTarget empty_root() { return RevTarget(EmptyRootTag{}); }

  bool is_change() const { return std::holds_alternative<ChangeId>(v_); }
  bool is_bookmark() const { return std::holds_alternative<std::string>(v_); }
  bool is_empty_root() const { return std::holds_alternative<EmptyRootTag>(v_); }
  // REQUIRES: is_change().
  const ChangeId& change_id() const { return std::get<ChangeId>(v_); }
  // REQUIRES: is_bookmark().
  const std::string& bookmark_name() const { return std::get<std::string>(v_); }

  void debug_fmt(DebugWriter& w) const;
  bool operator==(const RevTarget&) const = default;

 private:
  template <class T>
  explicit RevTarget(T v) : v_(std::move(v)) {}
  std::variant<ChangeId, std::string, EmptyRootTag> v_;
};

// Lower-case hex of arbitrary bytes, and its inverse.
std::string hex_encode(std::string_view bytes);
std::expected<std::string, HexDecodeError> hex_decode(std::string_view text);

}  // namespace tolv::base

template <>
struct std::hash<tolv::base::ChangeId> {
  size_t operator()(const tolv::base::ChangeId& id) const noexcept {
    return std::hash<std::string_view>{}(id.as_string_view());
  }
};
template <>
struct std::hash<tolv::base::CommitId> {
  size_t operator()(const tolv::base::CommitId& id) const noexcept {
    // Object ids are content hashes: their leading bytes are already well mixed.
    size_t h;
    std::memcpy(&h, id.bytes().data(), sizeof h);
    return h;
  }
};
