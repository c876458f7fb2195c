/*
 * Compares the conflict writer's output with complete expected texts. The helpers build resolved
 * and conflicting hunks from plain strings, and write collects the output in a fresh string. A
 * table of cases varies the number of terms, the marker length, the line ending and whether terms
 * end with a line feed.
 */
#include "conflicts/conflict_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolv::conflicts {
namespace {

Merge<std::string> text(std::string t) { return Merge<std::string>::resolved(std::move(t)); }
// Takes sides first, while from_removes_adds takes the bases first. Its result is dereferenced
// unchecked, so pass one more side than bases.
Merge<std::string> conflict(std::vector<std::string> sides, std::vector<std::string> bases) {
  return *Merge<std::string>::from_removes_adds(bases, sides);
}

std::string write(const std::vector<Merge<std::string>>& hunks, std::uint64_t length = 7,
                  std::string_view eol = "\n") {
  std::string out;
  write_conflict_hunks(hunks, length, eol, out);
  return out;
}

TEST(WriteMarker, RepeatsTheCharacterAndAddsTheLabel) {
  std::string out;
  write_marker(out, '<', 7, "conflict 1 of 1");
  write_marker(out, '|', 3, "");
  // The empty label leaves no trailing blank, and the second marker follows directly because
  // write_marker adds no line ending.
  EXPECT_EQ(out, "<<<<<<< conflict 1 of 1|||");
}

TEST(WriteConflictHunks, Goldens) {
  struct Case {
    const char* what;
    std::vector<Merge<std::string>> hunks;
    std::uint64_t length;
    std::string_view eol;
    std::string expected;
  };
  // In the case with one side terminated, "y" lacks its line feed, so all three terms get an extra
  // one: "x\n" and "w\n" are followed by a blank line, and only the label of "y" carries the note.
  // An empty base gets the extra line ending too, which shows as a blank line, but no note. In the
  // CRLF case with terminated terms, "y\n" keeps its plain line feed, since term text is not
  // converted.
  const std::vector<Case> cases = {
      {"one conflict of three terms",
       {conflict({"x\n", "y\n"}, {"w\n"})},
       7,
       "\n",
       "<<<<<<< conflict 1 of 1\n+++++++ side #1\nx\n------- base\nw\n+++++++ side #2\ny\n"
       ">>>>>>> conflict 1 of 1 ends\n"},
      {"two conflicts around merged text",
       {text("top\n"), conflict({"a\n", "b\n"}, {"c\n"}), text("mid\n"),
        conflict({"d\n", "e\n"}, {"f\n"}), text("end\n")},
       7,
       "\n",
       "top\n<<<<<<< conflict 1 of 2\n+++++++ side #1\na\n------- base\nc\n+++++++ side #2\nb\n"
       ">>>>>>> conflict 1 of 2 ends\nmid\n<<<<<<< conflict 2 of 2\n+++++++ side #1\nd\n"
       "------- base\nf\n+++++++ side #2\ne\n>>>>>>> conflict 2 of 2 ends\nend\n"},
      {"five terms number their bases",
       {conflict({"s1\n", "s2\n", "s3\n"}, {"b1\n", "b2\n"})},
       7,
       "\n",
       "<<<<<<< conflict 1 of 1\n+++++++ side #1\ns1\n------- base #1\nb1\n+++++++ side #2\ns2\n"
       "------- base #2\nb2\n+++++++ side #3\ns3\n>>>>>>> conflict 1 of 1 ends\n"},
      {"sides without a final line feed",
       {text("k\n"), conflict({"x", "y"}, {"w"})},
       7,
       "\n",
       "k\n<<<<<<< conflict 1 of 1\n+++++++ side #1 (no terminating newline)\nx\n"
       "------- base (no terminating newline)\nw\n+++++++ side #2 (no terminating newline)\ny\n"
       ">>>>>>> conflict 1 of 1 ends"},
      {"empty base next to unterminated sides",
       {conflict({"x", "y"}, {""})},
       7,
       "\n",
       "<<<<<<< conflict 1 of 1\n+++++++ side #1 (no terminating newline)\nx\n------- base\n\n"
       "+++++++ side #2 (no terminating newline)\ny\n>>>>>>> conflict 1 of 1 ends"},
      {"one side terminated, one not",
       {conflict({"x\n", "y"}, {"w\n"})},
       7,
       "\n",
       "<<<<<<< conflict 1 of 1\n+++++++ side #1\nx\n\n------- base\nw\n\n"
       "+++++++ side #2 (no terminating newline)\ny\n>>>>>>> conflict 1 of 1 ends"},
      {"marker length 11",
       {conflict({"x\n", "y\n"}, {"w\n"})},
       11,
       "\n",
       "<<<<<<<<<<< conflict 1 of 1\n+++++++++++ side #1\nx\n----------- base\nw\n"
       "+++++++++++ side #2\ny\n>>>>>>>>>>> conflict 1 of 1 ends\n"},
      {"crlf line ending only on marker lines",
       {conflict({"x\r\n", "y\n"}, {"w\r\n"})},
       7,
       "\r\n",
       "<<<<<<< conflict 1 of 1\r\n+++++++ side #1\r\nx\r\n------- base\r\nw\r\n+++++++ side #2\r\n"
       "y\n>>>>>>> conflict 1 of 1 ends\r\n"},
      {"crlf after unterminated terms",
       {conflict({"x", "y"}, {"w"})},
       7,
       "\r\n",
       "<<<<<<< conflict 1 of 1\r\n+++++++ side #1 (no terminating newline)\r\nx\r\n"
       "------- base (no terminating newline)\r\nw\r\n+++++++ side #2 (no terminating newline)\r\n"
       "y\r\n>>>>>>> conflict 1 of 1 ends"},
      {"only resolved text", {text("plain\n")}, 7, "\n", "plain\n"},
  };
  // The case name is printed on failure, as the expected texts alone are hard to tell apart.
  for (const auto& c : cases) EXPECT_EQ(write(c.hunks, c.length, c.eol), c.expected) << c.what;
}

}  // namespace
}  // namespace tolv::conflicts
