// Text encodings of the text methods (readText, writeText, appendText): conversions between
// the UTF-8 text that JavaScript strings arrive as and the bytes of a file.
//
// Names are matched byte for byte: absent, "utf8" and "utf-8" (UTF-8), "hex", "ascii",
// "latin1" and "binary" (one byte per character up to U+00FF), "base64" (standard alphabet,
// padded, canonical input only). Every other name, the empty one included, is unsupported.
// Every failure is a "GenericFailure" whose message names the encoding problem; the file system
// never sees an encoding.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "napi/napi_error.hpp"

namespace tolv::napi::encoding {

// The supported encodings; UTF-8 stands for an absent name too.
enum class Encoding { Utf8, Hex, Ascii, Latin1, Base64 };

// The encoding called `name` (absent: UTF-8), or the "unsupported encoding: '{name}'" error.
NapiResult<Encoding> resolve(const std::optional<std::string>& name);

// The bytes that `text` stands for in `name`'s encoding (the write direction).
NapiResult<std::vector<uint8_t>> string_to_bytes(std::string_view text,
                                                 const std::optional<std::string>& name);

// The text that `bytes` stand for in `encoding` (the read direction). The name is resolved by
// the caller first, before the file is read, so that an unsupported name costs no read.
NapiResult<std::string> bytes_to_string(std::span<const uint8_t> bytes, Encoding encoding);

// The "latin1"/"binary" write conversion: one byte per character, or nothing as soon as a
// character above U+00FF is met.
std::optional<std::vector<uint8_t>> encode_latin1(std::string_view text);

// Two lower-case hex digits per byte, high nibble first.
std::string to_hex(std::span<const uint8_t> bytes);

// Standard base64 with padding.
std::string to_base64(std::span<const uint8_t> bytes);

// Canonical standard base64 (length a multiple of four, exact padding, zero trailing bits), or
// nothing.
std::optional<std::vector<uint8_t>> from_base64(std::string_view text);

// Where strict UTF-8 decoding of `bytes` fails: the number of leading valid bytes and the length
// of the invalid sequence found there (1 to 3), or no length when the data ends inside a
// sequence. Nothing when the bytes are valid UTF-8.
struct Utf8Failure {
  size_t valid_up_to;
  std::optional<size_t> invalid_len;
  // "invalid utf-8 sequence of {n} bytes from index {i}" or
  // "incomplete utf-8 byte sequence from index {i}".
  std::string to_string() const;
};
std::optional<Utf8Failure> check_utf8(std::span<const uint8_t> bytes);

}  // namespace tolv::napi::encoding
