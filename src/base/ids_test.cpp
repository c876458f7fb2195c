/*
 * Checks the text forms, parsing, length rules and debug forms of ChangeId, CommitId and
 * RevTarget, along with the plain hex functions. Ids are built from raw bytes, turned to text and,
 * for change ids, parsed back to an equal value. Tables of malformed input fix both the wording of
 * each error and which one wins when several apply: length goes before characters, and the first
 * bad character before later ones.
 */
#include "base/ids.hpp"

#include <gtest/gtest.h>

namespace tolv::base {
namespace {

ChangeId filled(uint8_t b) {
  ChangeId::Bytes bytes;
  bytes.fill(b);
  return ChangeId(bytes);
}

TEST(ChangeIdText, AllZeroAndAllOnes) {
  EXPECT_EQ(filled(0).to_string(), std::string(32, 'z'));
  EXPECT_EQ(filled(0xff).to_string(), std::string(32, 'k'));
  EXPECT_EQ(ChangeId::parse(std::string(32, 'z')).value(), filled(0));
}

TEST(ChangeIdText, RoundTripsEveryNibble) {
  ChangeId::Bytes b;
  // The low nibbles take all sixteen values: 3 to 15 for bytes 0 to 12, then 0, 1 and 2. The last
  // product, 258, wraps to 2 in the cast.
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 17 + 3);
  const ChangeId id(b);
  const std::string text = id.to_string();
  ASSERT_EQ(text.size(), 32u);
  EXPECT_EQ(ChangeId::parse(text).value(), id);
  // High nibble first: byte 0x03 -> 'z' - 0, 'z' - 3.
  EXPECT_EQ(text.substr(0, 2), "zw");
}

TEST(ChangeIdParse, ErrorTable) {
  std::string tenth_j(32, 'z');
  // 'j' is the letter just below 'k', the lowest one allowed, so this tests the edge of the range.
  tenth_j[9] = 'j';
  tenth_j[20] = 'A';  // a later bad character is not reported
  // Thirty letters and the two bytes of é make 32, so the text passes the length check and reaches
  // the character check.
  std::string multibyte(30, 'z');
  multibyte += "\xc3\xa9";  // é: refused at its first byte, shown whole
  std::string stray(31, 'z');
  stray += "\xc3";  // a byte that starts no character: shown as the character with its code
  // Lengths count bytes of the id, so 33 letters halve to 16 and the message shows the same number
  // twice. The '\0' is appended as a char, which makes it count as the 32nd byte.
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "expected 16 bytes, got 0"},
      {std::string(31, 'z'), "expected 16 bytes, got 15"},
      {std::string(33, 'z'), "expected 16 bytes, got 16"},
      {std::string(64, 'z'), "expected 16 bytes, got 32"},
      {std::string(33, '!'), "expected 16 bytes, got 16"},  // length before characters
      {std::string(32, 'Z'), "invalid character: Z"},
      {std::string(32, '0'), "invalid character: 0"},
      {tenth_j, "invalid character: j"},
      {multibyte, "invalid character: \xc3\xa9"},
      {stray, "invalid character: \xc3\x83"},
      {std::string(31, 'z') + '\0', "invalid character: " + std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    auto r = ChangeId::parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().to_string(), c.message);
  }
}

TEST(ChangeIdParse, NeverThrowsOnArbitraryBytes) {
  std::string s;
  // A byte is added before each parse, so lengths 1 to 70 are tried; only at 32 does parse get as
  // far as the characters.
  for (int len = 0; len < 70; ++len) {
    s.push_back(static_cast<char>(len * 37 + 101));
    EXPECT_NO_THROW((void)ChangeId::parse(s));
  }
}

TEST(CommitIdText, LowerHexOfFortyDigits) {
  // The braces clear the bytes, and the 36 zeros expected between the two set ones rely on that.
  CommitId::Bytes b{};
  b[0] = 0xab;
  b[19] = 0x0f;
  const std::string text = CommitId(b).to_string();
  EXPECT_EQ(text.size(), 40u);
  EXPECT_EQ(text, "ab" + std::string(36, '0') + "0f");
}

TEST(Ids, FromBytesRequiresExactLength) {
  EXPECT_TRUE(CommitId::from_bytes(std::string(20, 'a')).has_value());
  EXPECT_FALSE(CommitId::from_bytes(std::string(19, 'a')).has_value());
  EXPECT_FALSE(CommitId::from_bytes(std::string(21, 'a')).has_value());
  EXPECT_TRUE(ChangeId::from_bytes(std::string(16, 'a')).has_value());
  EXPECT_FALSE(ChangeId::from_bytes(std::string(20, 'a')).has_value());
}

TEST(IdDebugForms, Table) {
  ChangeId::Bytes cb{};
  cb[1] = 255;
  cb[2] = 7;
  // Bytes 3 to 15, the thirteen left after the three written out below.
  const std::string zeros13 = ", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0";
  EXPECT_EQ(debug_string(ChangeId(cb)), "ChangeId([0, 255, 7" + zeros13 + "])");
  std::string nineteen_zeros;
  for (int i = 0; i < 19; ++i) nineteen_zeros += ", 0";
  EXPECT_EQ(debug_string(CommitId()), "CommitId([0" + nineteen_zeros + "])");
  EXPECT_EQ(debug_string(RevTarget::bookmark("main")), "Bookmark(\"main\")");
  EXPECT_EQ(debug_string(RevTarget::empty_root()), "EmptyRoot");
  // Compares the first 20 characters, up to the space after the first byte, which is enough to
  // show the nesting.
  EXPECT_EQ(debug_string(RevTarget::change(filled(1))).substr(0, 20), "Change(ChangeId([1, ");
  EXPECT_EQ(debug_string(ChangeId::parse("").error()), "WrongLength { expected: 16, got: 0 }");
  EXPECT_EQ(debug_string(ChangeId::parse(std::string(32, 'Z')).error()), "InvalidCharacter('Z')");
}

TEST(IdDebugForms, AlternateFormPutsEachValueOnItsOwnLine) {
  const std::string s = debug_string(RevTarget::change(filled(9)), true);
  // Change, ChangeId and the byte list are three levels, so each byte is indented by twelve
  // spaces.
  std::string expected = "Change(\n    ChangeId(\n        [\n";
  for (int i = 0; i < 16; ++i) expected += "            9,\n";
  expected += "        ],\n    ),\n)";
  EXPECT_EQ(s, expected);
}

TEST(Hex, DecodeTable) {
  // The length 3 is needed because the expected bytes begin with a NUL.
  EXPECT_EQ(hex_decode("00ffAb").value(), std::string("\x00\xff\xab", 3));
  EXPECT_EQ(hex_decode("").value(), "");
  // "0" and "abc" fail for their odd length, "zz" and "0g" for their letters; in "0g" only the low
  // digit is bad.
  for (std::string_view bad : {"0", "zz", "0g", "abc"}) {
    ASSERT_FALSE(hex_decode(bad).has_value()) << bad;
    EXPECT_EQ(hex_decode(bad).error().to_string(), "invalid hex string");
  }
  EXPECT_EQ(hex_encode(std::string("\x01\xfe", 2)), "01fe");
}

}  // namespace
}  // namespace tolv::base
