/*
 * Checks the rendered text, the marker length and the line ending against tables of literal inputs
 * and results. The tables run through one loop each, with the `what` text naming the failing row.
 * Rendering goes through one helper that also fails the test on an error. Two further tests build
 * their input in code: a file of 100000 lines with conflicts at known places, and contents that
 * are not text.
 */
#include "conflicts/materialize.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolv::conflicts {
namespace {

// An error is recorded as a failure without stopping the test, and the placeholder then makes the
// comparison in the caller fail as well instead of reading a missing value.
std::string render(std::vector<std::string_view> sides, std::vector<std::string_view> bases) {
  auto r = materialize(sides, bases);
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return r.value_or("<error>");
}

// With no sides the first message is expected even when a base is given, because emptiness is
// tested before the counts are compared. The last two rows have one side too few and one too many
// for their bases.
TEST(Materialize, CountsAreCheckedBeforeAnyWork) {
  struct Case {
    std::vector<std::string_view> sides, bases;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {{}, {}, "must have at least one add"},
      {{}, {"b"}, "must have at least one add"},
      {{"a"}, {"b"}, "must have one more adds than removes"},
      {{"a", "b", "c"}, {"d"}, "must have one more adds than removes"},
  };
  for (const auto& c : cases) {
    auto r = materialize(c.sides, c.bases);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
    // Only the start of the long form is compared, since what follows "(at " depends on where the
    // error was raised.
    EXPECT_TRUE(r.error().to_string().starts_with("internal tolv bug: " + std::string(c.message) +
                                                  " (at "));
  }
}

// Each row fixes the exact bytes of the result. In the row where the bases cancel, A - A + B - B +
// A leaves A, so three differing sides still resolve. In the row with marker-like content a run of
// 7 makes every marker 11 long. An unterminated last line is named in its header, and the closing
// marker then ends without a line feed too.
TEST(Materialize, Goldens) {
  struct Case {
    const char* what;
    std::vector<std::string_view> sides, bases;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"one side is returned byte for byte",
       {"<<<<<<< x\nno newline"},
       {},
       "<<<<<<< x\nno newline"},
      {"all equal", {"a\nb\n", "a\nb\n"}, {"a\nb\n"}, "a\nb\n"},
      {"all empty", {"", ""}, {""}, ""},
      {"same change on both sides", {"a\nX\nc\n", "a\nX\nc\n"}, {"a\nb\nc\n"}, "a\nX\nc\n"},
      {"side 1 changed", {"a\nX\nc\n", "a\nb\nc\n"}, {"a\nb\nc\n"}, "a\nX\nc\n"},
      {"side 2 changed", {"a\nb\nc\n", "a\nb\nY\n"}, {"a\nb\nc\n"}, "a\nb\nY\n"},
      {"changes in different regions merge",
       {"X\nb\nc\nd\n", "a\nb\nc\nY\n"},
       {"a\nb\nc\nd\n"},
       "X\nb\nc\nY\n"},
      {"one side deletes a region", {"a\nc\n", "a\nb\nc\n"}, {"a\nb\nc\n"}, "a\nc\n"},
      {"conflict between merged regions",
       {"top\nX\nmid\nsame\nend\n", "TOP\nY\nmid\nsame\nend\n"},
       {"top\nb\nmid\nsame\nend\n"},
       "<<<<<<< conflict 1 of 1\n+++++++ side #1\ntop\nX\n------- base\ntop\nb\n+++++++ side #2\n"
       "TOP\nY\n>>>>>>> conflict 1 of 1 ends\nmid\nsame\nend\n"},
      {"two conflicts",
       {"k\nA1\nk2\nB1\nk3\n", "k\nA2\nk2\nB2\nk3\n"},
       {"k\nA\nk2\nB\nk3\n"},
       "k\n<<<<<<< conflict 1 of 2\n+++++++ side #1\nA1\n------- base\nA\n+++++++ side #2\nA2\n"
       ">>>>>>> conflict 1 of 2 ends\nk2\n<<<<<<< conflict 2 of 2\n+++++++ side #1\nB1\n"
       "------- base\nB\n+++++++ side #2\nB2\n>>>>>>> conflict 2 of 2 ends\nk3\n"},
      {"conflict at an unterminated end",
       {"k\nx", "k\ny"},
       {"k\nw"},
       "k\n<<<<<<< conflict 1 of 1\n+++++++ side #1 (no terminating newline)\nx\n"
       "------- base (no terminating newline)\nw\n+++++++ side #2 (no terminating newline)\ny\n"
       ">>>>>>> conflict 1 of 1 ends"},
      {"both sides add to an empty base",
       {"x", "y"},
       {""},
       "<<<<<<< conflict 1 of 1\n+++++++ side #1 (no terminating newline)\nx\n------- base\n\n"
       "+++++++ side #2 (no terminating newline)\ny\n>>>>>>> conflict 1 of 1 ends"},
      {"three sides two bases",
       {"k\ns1\n", "k\ns2\n", "k\ns3\n"},
       {"k\nb1\n", "k\nb2\n"},
       "k\n<<<<<<< conflict 1 of 1\n+++++++ side #1\ns1\n------- base #1\nb1\n+++++++ side #2\ns2\n"
       "------- base #2\nb2\n+++++++ side #3\ns3\n>>>>>>> conflict 1 of 1 ends\n"},
      {"three sides resolve when the bases cancel",
       {"k\nA\n", "k\nB\n", "k\nA\n"},
       {"k\nA\n", "k\nB\n"},
       "k\nA\n"},
      {"marker-like content lengthens the markers",
       {"<<<<<<< not a marker\nx\n", "y\n"},
       {"w\n"},
       "<<<<<<<<<<< conflict 1 of 1\n+++++++++++ side #1\n<<<<<<< not a marker\nx\n----------- "
       "base\n"
       "w\n+++++++++++ side #2\ny\n>>>>>>>>>>> conflict 1 of 1 ends\n"},
      {"crlf sides and a base without a line feed",
       {"a\r\nX\r\n", "a\r\nY\r\n"},
       {"a"},
       "<<<<<<< conflict 1 of 1\r\n+++++++ side #1\r\na\r\nX\r\n\r\n"
       "------- base (no terminating newline)\r\na\r\n+++++++ side #2\r\na\r\nY\r\n\r\n"
       ">>>>>>> conflict 1 of 1 ends"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.sides, c.bases), c.expected) << c.what;
}

// Expected lengths are the longest counted run plus 4, with 7 as the floor: a run of 3 gives 7, of
// 4 gives 8, of 9 gives 13. In "<<<<>>>> x" the first run is followed by another marker character
// instead of whitespace, so it does not count.
TEST(ConflictMarkerLength, CountsMarkerRunsFollowedByWhitespaceOrLineEnd) {
  struct Case {
    const char* what;
    std::vector<std::string_view> terms;
    std::uint64_t length;
  };
  const std::vector<Case> cases = {
      {"no marker-like line", {"a\nb\n", ""}, 7},
      {"seven < and text", {"x\n<<<<<<< text\n"}, 11},
      {"seven = ending the term", {"x\n======="}, 11},
      {"eight < and a letter", {"<<<<<<<<a\n"}, 7},
      {"seven | and a line feed", {"|||||||\n"}, 11},
      {"run of 3", {"+++ x\n"}, 7},
      {"run of 4", {"---- x\n"}, 8},
      {"vertical tab is no whitespace", {"%%%%%%%%\v\n"}, 7},
      {"backslash and tab", {"\\\\\\\\\\\\\\\\\\\t\n"}, 13},
      {"carriage return", {">>>>>>>>\r\n"}, 12},
      {"a base counts too", {"a\n", "=========== x", "b\n"}, 15},
      {"the run is only the same character", {"<<<<>>>> x\n"}, 7},
  };
  for (const auto& c : cases) EXPECT_EQ(conflict_marker_length(c.terms), c.length) << c.what;
}

// Terms without a line feed have no say, and later lines are not looked at: "a\r\nb\n" still
// yields "\r\n" because its first line does.
TEST(ConflictLineEnding, CrlfOnlyWhenEveryTermWithALineFeedStartsWithOne) {
  struct Case {
    const char* what;
    std::vector<std::string_view> terms;
    std::string_view ending;
  };
  const std::vector<Case> cases = {
      {"crlf sides, base without line feed", {"a\r\nb\n", "w", "c\r\n"}, "\r\n"},
      {"one bare line feed", {"a\r\n", "w\n", "c\r\n"}, "\n"},
      {"line feed first in a term", {"\nx\r\n", "a\r\n"}, "\n"},
      {"no line feed anywhere", {"a", "b", "c"}, "\n"},
      {"only the first line ending counts", {"a\r\nb\n"}, "\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(conflict_line_ending(c.terms), c.ending) << c.what;
}

TEST(Materialize, LargeFilesWithScatteredConflicts) {
  std::string base, side1, side2;
  for (int i = 0; i < 100000; ++i) {
    const std::string line = "line " + std::to_string(i) + "\n";
    base += line;
    side1 += i % 10000 == 5 ? "one " + line : line;
    side2 += i % 10000 == 5 ? "two " + line : (i % 777 == 3 ? "" : line);
  }
  const std::string out = render({side1, side2}, {base});
  std::size_t openings = 0;
  // The pattern begins with a line feed, so only markers that open a line are counted. Stepping by
  // one after each hit keeps the search from finding the same place again.
  for (std::size_t pos = 0; (pos = out.find("\n<<<<<<< conflict ", pos)) != std::string::npos;
       ++pos) {
    ++openings;
  }
  EXPECT_EQ(openings, 10u);
  // The last conflict must carry the right number and the right line, which shows that the hunks
  // stayed aligned to the end of the file.
  EXPECT_NE(out.find("<<<<<<< conflict 10 of 10\n+++++++ side #1\none line 90005\n"),
            std::string::npos);
  EXPECT_EQ(out.find("line 3\n"), std::string::npos);  // side 2 deleted it, side 1 kept it
}

TEST(Materialize, BinaryBytesAndNoLineFeeds) {
  // The lengths are given because the contents start with a zero byte, at which a plain literal
  // would end.
  const std::string a("\0\x01\xff\xfe", 4), b("\0\x01\xff\xfd", 4), w("\0\x01", 2);
  EXPECT_EQ(render({a, b}, {w}),
            "<<<<<<< conflict 1 of 1\n+++++++ side #1 (no terminating newline)\n" + a +
                "\n------- base (no terminating newline)\n" + w +
                "\n+++++++ side #2 (no terminating newline)\n" + b +
                "\n>>>>>>> conflict 1 of 1 ends");
  // Side 2 equals the base, so side 1 wins and comes back without an added line feed.
  EXPECT_EQ(render({a, w}, {w}), a);
}

}  // namespace
}  // namespace tolv::conflicts
