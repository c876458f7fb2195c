// The lib0 binary encoding that Yjs messages are built from: variable-length integers, texts,
// byte arrays, big-endian floats and the self-describing "any" values.
//
// `Encoder` appends to a growable buffer. `Decoder` reads from a borrowed byte span and throws
// `DecodeFailure` on malformed or truncated input; the public entry points of this layer catch
// it and return a `CrdtError`, so the exception never leaves the layer. Integers on the wire
// are limited to 2^53 - 1 (what a JavaScript peer can hold); larger ones are malformed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tolv::crdt {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::uint64_t kMaxSafeInteger = (std::uint64_t{1} << 53) - 1;

// JavaScript's `undefined`, distinct from null.
struct Undefined {
  bool operator==(const Undefined&) const = default;
};

// A value of the lib0 "any" encoding. Numbers are JavaScript numbers (doubles); `int64_t` is
// the BigInt kind. Objects keep their key order.
class Any {
 public:
  using Array = std::vector<Any>;
  using Object = std::vector<std::pair<std::string, Any>>;
  using Variant = std::variant<Undefined, std::nullptr_t, bool, double, std::int64_t, std::string,
                               Bytes, Array, Object>;

  Any() : value(Undefined{}) {}
  Any(std::nullptr_t) : value(nullptr) {}
  Any(bool b) : value(b) {}
  Any(double d) : value(d) {}
  Any(std::int64_t i) : value(i) {}
  Any(std::string s) : value(std::move(s)) {}
  Any(const char* s) : value(std::string(s)) {}
  Any(Bytes b) : value(std::move(b)) {}
  Any(Array a) : value(std::move(a)) {}
  Any(Object o) : value(std::move(o)) {}

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }

  bool operator==(const Any& other) const;
  // JSON-like text for tests and debugging: bytes as {"$bytes":"hex"}, BigInt as "123n".
  std::string to_debug_json() const;

  Variant value;
};

// Thrown by `Decoder` only; never escapes the crdt layer.
struct DecodeFailure {
  const char* what;
};

class Encoder {
 public:
  Encoder() { buf_.reserve(64); }
  explicit Encoder(std::size_t reserve) { buf_.reserve(reserve); }

  void write_u8(std::uint8_t b) { buf_.push_back(b); }
  void write_var_uint(std::uint64_t n);
  // lib0's signed variable integer: sign bit in the first byte; `negative` also encodes -0.
  void write_var_int(std::uint64_t magnitude, bool negative);
  void write_var_string(std::string_view s);
  void write_var_bytes(ByteView b);
  void write_raw(ByteView b) { buf_.insert(buf_.end(), b.begin(), b.end()); }
  void write_f32(float f);
  void write_f64(double d);
  void write_i64_be(std::int64_t i);
  void write_any(const Any& a);

  const Bytes& bytes() const { return buf_; }
  Bytes take() { return std::move(buf_); }
  std::size_t size() const { return buf_.size(); }

 private:
  Bytes buf_;
};

class Decoder {
 public:
  explicit Decoder(ByteView data) : data_(data) {}

  bool at_end() const { return pos_ >= data_.size(); }
  std::size_t remaining() const { return data_.size() - pos_; }
  std::size_t position() const { return pos_; }

  std::uint8_t read_u8();
  std::uint64_t read_var_uint();
  // Returns the value as a double (lib0 yields a JavaScript number, -0 included).
  double read_var_int();
  // Texts are decoded as JavaScript's TextDecoder does: invalid UTF-8 becomes U+FFFD.
  std::string read_var_string();
  // The text's bytes as they are, unchecked (see `is_ascii` and `sanitize_utf8`).
  std::string_view read_var_string_raw();
  ByteView read_var_bytes();
  float read_f32();
  double read_f64();
  std::int64_t read_i64_be();
  Any read_any();

 private:
  Any read_any_at(int depth);
  ByteView take(std::size_t n);

  ByteView data_;
  std::size_t pos_ = 0;
};

// UTF-8 helpers (texts are kept as UTF-8, lengths and offsets of Yjs strings count UTF-16 units).
std::string sanitize_utf8(std::string_view in);
bool is_ascii(std::string_view s);
std::uint64_t utf16_length(std::string_view utf8);
// Splits valid UTF-8 at a UTF-16 offset; a split inside a surrogate pair turns both halves'
// broken character into U+FFFD, as Yjs does.
std::pair<std::string, std::string> split_utf16(std::string_view utf8, std::uint64_t offset);

}  // namespace tolv::crdt
