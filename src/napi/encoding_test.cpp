/*
 * Pins down the encoding names, the conversions both ways and the exact error messages. The
 * helpers go through string_to_bytes for the write direction and through resolve followed by
 * bytes_to_string for the read direction, as a caller would. Failure helpers flatten an error to
 * "status: reason", so a test compares one string.
 */
#include "napi/encoding.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tolv::napi::encoding {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Expects a failure. An unexpected success is recorded and gives an empty string, so the caller's
// comparison fails too instead of reading an error that is not there.
std::string write_error(std::string_view text, std::optional<std::string> name) {
  auto r = string_to_bytes(text, name);
  EXPECT_FALSE(r.has_value()) << text;
  return r ? std::string() : r.error().status + ": " + r.error().reason;
}

std::string read_error(const Bytes& data, std::optional<std::string> name) {
  auto enc = resolve(name);
  // An unsupported name ends here with resolve's own error, before any bytes are converted.
  if (!enc) return enc.error().status + ": " + enc.error().reason;
  auto r = bytes_to_string(data, *enc);
  EXPECT_FALSE(r.has_value());
  return r ? std::string() : r.error().status + ": " + r.error().reason;
}

// The name must be a supported one, since the result of resolve is dereferenced unchecked.
std::string read(const Bytes& data, std::optional<std::string> name) {
  auto r = bytes_to_string(data, *resolve(name));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().reason);
  return r.value_or("");
}

TEST(Encoding, NamesAreMatchedExactly) {
  for (const char* ok : {"utf8", "utf-8", "hex", "ascii", "latin1", "binary", "base64"}) {
    EXPECT_TRUE(resolve(std::string(ok)).has_value()) << ok;
  }
  EXPECT_EQ(*resolve(std::nullopt), Encoding::Utf8);
  // Covers wrong case, near misses, a leading space and the empty name, which is not treated as
  // absent.
  for (const char* bad : {"HEX", "Base64", "UTF8", "latin-1", "utf16le", "base64url", "", " hex"}) {
    auto r = resolve(std::string(bad));
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), NapiError::generic(std::string("unsupported encoding: '") + bad + "'"));
  }
}

TEST(Encoding, EmptyTextGivesNoBytesInEverySupportedEncoding) {
  for (const char* name : {"utf8", "utf-8", "hex", "ascii", "latin1", "binary", "base64"}) {
    auto r = string_to_bytes("", std::string(name));
    ASSERT_TRUE(r.has_value()) << name;
    EXPECT_TRUE(r->empty()) << name;
    // Empty data must read back as empty text as well, with no padding or error.
    EXPECT_EQ(read({}, std::string(name)), "") << name;
  }
}

TEST(Encoding, WriteConversions) {
  struct Case {
    std::string text;
    std::optional<std::string> name;
    Bytes want;
  };
  // The three "QU" and "QQ" cases cover two, one and no padding symbols; "+/+/" reaches the last
  // two symbols of the alphabet.
  const Case cases[] = {
      {"h\xc3\xa9", std::nullopt, bytes("h\xc3\xa9")},
      {"h\xc3\xa9", "utf-8", bytes("h\xc3\xa9")},
      {"0aFf", "hex", {0x0a, 0xff}},
      {"plain", "ascii", bytes("plain")},
      {"\xc3\xa9", "latin1", {0xe9}},
      {"a\xc3\xbf\x7f", "binary", {0x61, 0xff, 0x7f}},
      {"QQ==", "base64", {0x41}},
      {"QUI=", "base64", {0x41, 0x42}},
      {"QUJD", "base64", {0x41, 0x42, 0x43}},
      {"+/+/", "base64", {0xfb, 0xff, 0xbf}},
  };
  for (const auto& c : cases) {
    auto r = string_to_bytes(c.text, c.name);
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

TEST(Encoding, WriteFailures) {
  const std::string hex = "GenericFailure: invalid hex: invalid hex string";
  const std::string b64 = "GenericFailure: invalid base64: invalid base64 string";
  EXPECT_EQ(write_error("abc", "hex"), hex);
  EXPECT_EQ(write_error("zz", "hex"), hex);
  // A "0x" prefix is not skipped: 'x' is simply no hex digit.
  EXPECT_EQ(write_error("0x", "hex"), hex);
  // Covers missing or misplaced padding, nonzero unused bits ("QR==", "QUJ="), whitespace, the
  // URL-safe symbols '-' and '_', and padding before the last group.
  for (const char* bad :
       {"QQ", "QQ=", "QR==", "QQ==\n", "Q Q==", "QQ-_", "=QQQ", "Q===", "QQ==QQ==", "QUJ="}) {
    EXPECT_EQ(write_error(bad, "base64"), b64) << bad;
  }
  EXPECT_EQ(write_error("caf\xc3\xa9", "ascii"),
            "GenericFailure: invalid ascii: string contains non-ASCII characters");
  // E2 82 AC is U+20AC, whose three-byte lead lies beyond what Latin-1 can hold.
  EXPECT_EQ(write_error("\xe2\x82\xac", "latin1"),
            "GenericFailure: invalid latin1: string contains characters outside Latin-1 range");
  EXPECT_EQ(write_error("x", ""), "GenericFailure: unsupported encoding: ''");
}

TEST(Encoding, ReadConversions) {
  EXPECT_EQ(read({0x0a, 0xff}, "hex"), "0aff");
  EXPECT_EQ(read({0x41}, "base64"), "QQ==");
  EXPECT_EQ(read({0x41, 0x42}, "base64"), "QUI=");
  EXPECT_EQ(read({0xe9}, "latin1"), "\xc3\xa9");
  // The explicit length 6 is needed because the expected text starts with a NUL byte, at which a
  // plain C string would end.
  EXPECT_EQ(read({0x00, 0x7f, 0x80, 0xff}, "binary"), std::string("\x00\x7f\xc2\x80\xc3\xbf", 6));
  EXPECT_EQ(read(bytes("abc"), "ascii"), "abc");
  EXPECT_EQ(read(bytes("\xf0\x9f\x98\x80"), std::nullopt), "\xf0\x9f\x98\x80");
}

TEST(Encoding, ReadFailuresNameTheOffendingSequence) {
  struct Case {
    Bytes data;
    std::optional<std::string> name;
    std::string want;
  };
  // ED A0 80 encodes a surrogate, C0 80 is an overlong NUL and F4 90 80 80 lies above U+10FFFF.
  // Each is rejected at its second byte or earlier, hence length 1. The two "ascii" rows show
  // which message wins: valid UTF-8 gets the non-ASCII one, malformed bytes the UTF-8 one.
  const Case cases[] = {
      {{0x61, 0xff}, std::nullopt, "invalid utf-8 sequence of 1 bytes from index 1"},
      {{0x61, 0xe2, 0x82}, std::nullopt, "incomplete utf-8 byte sequence from index 1"},
      {{0xe2, 0x82, 0x41}, "utf8", "invalid utf-8 sequence of 2 bytes from index 0"},
      {{0xf0, 0x9f, 0x98, 0x41}, "utf8", "invalid utf-8 sequence of 3 bytes from index 0"},
      {{0xed, 0xa0, 0x80}, "utf8", "invalid utf-8 sequence of 1 bytes from index 0"},
      {{0xc0, 0x80}, "utf8", "invalid utf-8 sequence of 1 bytes from index 0"},
      {{0xf4, 0x90, 0x80, 0x80}, "utf8", "invalid utf-8 sequence of 1 bytes from index 0"},
      {{0x41, 0xf0}, "utf-8", "incomplete utf-8 byte sequence from index 1"},
      {{0xc3, 0xa9}, "ascii", "invalid ascii: string contains non-ASCII characters"},
      {{0xff}, "ascii", "invalid ascii: invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_error(c.data, c.name), "GenericFailure: " + c.want) << c.want;
  }
}

TEST(Encoding, RoundTripsEveryByteThroughTheByteEncodings) {
  // 256 is 85 * 3 + 1, so base64 also passes through its one-byte remainder. "utf8" and "ascii"
  // are left out because they cannot represent all byte values.
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  for (const char* name : {"hex", "latin1", "binary", "base64"}) {
    const std::string text = read(all, std::string(name));
    EXPECT_EQ(*string_to_bytes(text, std::string(name)), all) << name;
  }
}

}  // namespace
}  // namespace tolv::napi::encoding
