#include "base/text.hpp"

#include <gtest/gtest.h>

namespace tolv::base {
namespace {

TEST(QuotedPath, Escapes) {
  struct Case {
    std::string path;
    std::string quoted;
  };
  // The path with a NUL is given its length, 5, because a string built from the bare literal would
  // end at the NUL.
  const Case cases[] = {
      {"/acme/web/main.c", "\"/acme/web/main.c\""},
      {"/a/say \"hi\".txt", "\"/a/say \\\"hi\\\".txt\""},
      {"/a/back\\slash", "\"/a/back\\\\slash\""},
      {"/a/it's", "\"/a/it's\""},
      {std::string("/a/\0b", 5), "\"/a/\\0b\""},
      {"/a/\t\n\r", "\"/a/\\t\\n\\r\""},
      {"/a/\x01\x1b\x7f", "\"/a/\\u{1}\\u{1b}\\u{7f}\""},
      {"/a/\xc2\x85", "\"/a/\\u{85}\""},        // NEL, a C1 control
      {"/a/\xe2\x80\xae", "\"/a/\\u{202e}\""},  // right-to-left override
      {"/a/caf\xc3\xa9/\xe6\x97\xa5", "\"/a/caf\xc3\xa9/\xe6\x97\xa5\""},
      {"/a/\xff", "\"/a/\\xFF\""},
      {"/a/\xc3", "\"/a/\\xC3\""},                    // truncated sequence
      {"/a/\xed\xa0\x80", "\"/a/\\xED\\xA0\\x80\""},  // a surrogate is not UTF-8
      {"/a/\xc0\xaf", "\"/a/\\xC0\\xAF\""},           // overlong "/"
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_path(c.path), c.quoted) << c.quoted;
}

TEST(Utf8, CharacterCount) {
  EXPECT_EQ(utf8_char_count(""), 0u);
  EXPECT_EQ(utf8_char_count("acme"), 4u);
  EXPECT_EQ(utf8_char_count("\xc3\xa9"), 1u);
  // F0 counts once for its four-byte sequence, and the x makes two.
  EXPECT_EQ(utf8_char_count("\xf0\x9f\x98\x80x"), 2u);
}

TEST(AsciiIequals, FoldsOnlyAsciiLetters) {
  EXPECT_TRUE(ascii_iequals("", ""));
  EXPECT_TRUE(ascii_iequals("HTTPS", "https"));
  EXPECT_TRUE(ascii_iequals("Content-Type", "content-type"));
  EXPECT_FALSE(ascii_iequals("http", "https"));
  EXPECT_FALSE(ascii_iequals("http", "htpt"));
  EXPECT_FALSE(ascii_iequals("@", "`"));                // the case bit apart, but not letters
  EXPECT_FALSE(ascii_iequals("\xc3\x89", "\xc3\xa9"));  // no folding beyond ASCII
}

}  // namespace
}  // namespace tolv::base
