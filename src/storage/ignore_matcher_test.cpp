// The gitignore-style matcher on hand-picked cases: the line syntax, the wildcard forms, the
// order of the decision, rejected lines and the root. (ignore_matcher_git_test.cpp compares
// each single pattern with git itself.)
#include "storage/ignore_matcher.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/ignore_test_support.hpp"

namespace tolv::storage {

namespace {

using enum IgnoreMatch;

// Compiles rules that are all expected to be valid. A rejected line is reported with its text and
// the loop goes on, so one run names every bad line. The default root is the one the table's
// relative paths are joined to.
IgnoreMatcher compile(const std::vector<std::string>& lines, std::string root = "/tolv/") {
  IgnoreMatcherBuilder b(std::move(root));
  for (const auto& l : lines) {
    auto added = b.add_line(l);
    EXPECT_TRUE(added.has_value()) << "rejected: " << l;
  }
  auto m = b.build();
  EXPECT_TRUE(m.has_value());
  return std::move(*m);
}

// One row of the table: `rules` are added in order, and the order matters, since a later matching
// rule overrides an earlier one.
struct Case {
  std::vector<std::string> rules;
  std::string path;  // relative to "/tolv/"
  // Describes the path itself, not its parents, which count as directories anyway. With the rule
  // "out/", the path "out" gives None when this is false, yet "out/a.o" gives Ignore because its
  // parent "out" matches.
  bool is_dir;
  IgnoreMatch want;
};

// Each row states one rule of the syntax, often next to a near miss that must give the opposite
// answer. Every line here has to be accepted by the builder, including "!" and "/", which compile
// but match nothing.
TEST(IgnoreMatcher, DecidesTheTableOfCases) {
  const std::vector<Case> cases = {
      // Comments, blank lines and trailing spaces.
      {{"# foo"}, "# foo", false, None},
      {{"\\#foo"}, "#foo", false, Ignore},
      {{"   "}, "   ", false, None},
      {{"foo   "}, "foo", false, Ignore},
      {{"foo   "}, "foo   ", false, None},
      {{"foo\\ "}, "foo ", false, Ignore},
      {{"foo\\ "}, "foo", false, None},
      {{"foo\\  \\ "}, "foo   ", false, Ignore},
      {{"foo\\  \\ "}, "foo  ", false, None},
      {{" foo"}, " foo", false, Ignore},
      {{"foo\t"}, "foo\t", false, Ignore},
      // Negation and its escape.
      {{"!foo"}, "foo", false, Whitelist},
      {{"\\!foo"}, "!foo", false, Ignore},
      {{"*.log", "!keep.log"}, "keep.log", false, Whitelist},
      {{"*.log", "!keep.log"}, "other.log", false, Ignore},
      {{"!keep.log", "*.log"}, "keep.log", false, Ignore},
      // Directory-only rules: the path itself only when it is a directory; parents always are.
      {{"out/"}, "out", true, Ignore},
      {{"out/"}, "out", false, None},
      {{"out/"}, "out/a.o", false, Ignore},
      {{"out/"}, "src/out", true, Ignore},
      {{"out/"}, "src/out/x/y", false, Ignore},
      // Anchoring by a leading or an inner slash.
      {{"/x"}, "x", false, Ignore},
      {{"/x"}, "a/x", false, None},
      {{"x"}, "a/b/x", false, Ignore},
      {{"b/x"}, "b/x", false, Ignore},
      {{"b/x"}, "a/b/x", false, None},
      {{"b/x"}, "b/x/deeper", false, Ignore},
      {{".idea/workspace.xml"}, "sub/.idea/workspace.xml", false, None},
      // "*" and "?" never cross "/".
      {{"a/*.c"}, "a/x.c", false, Ignore},
      {{"a/*.c"}, "a/b/x.c", false, None},
      {{"a*b"}, "a/b", false, None},
      {{"a?b"}, "axb", false, Ignore},
      {{"a?b"}, "a/b", false, None},
      {{"*"}, "anything/at/all", false, Ignore},
      // "**" in its positions.
      {{"**/foo"}, "foo", false, Ignore},
      {{"**/foo"}, "a/b/foo", false, Ignore},
      {{"**/foo/bar"}, "x/foo/bar", false, Ignore},
      {{"**/foo/bar"}, "foo/bar", false, Ignore},
      {{"abc/**"}, "abc/x/y", false, Ignore},
      {{"abc/**"}, "abc", true, None},
      {{"a/**/b"}, "a/b", false, Ignore},
      {{"a/**/b"}, "a/x/y/b", false, Ignore},
      {{"a/**/b"}, "a/xb", false, None},
      {{"a**b"}, "axyb", false, Ignore},
      {{"foo**/bar"}, "foo/a/b/bar", false, Ignore},  // git compares the plain prefix first
      // Classes.
      {{"[abc].txt"}, "b.txt", false, Ignore},
      {{"[a-c].txt"}, "d.txt", false, None},
      {{"[!a-c].txt"}, "d.txt", false, Ignore},
      {{"[^a-c].txt"}, "a.txt", false, None},
      {{"[]].txt"}, "].txt", false, Ignore},
      {{"[!]].txt"}, "].txt", false, None},
      {{"[a-].txt"}, "-.txt", false, Ignore},
      {{"core.[0-9]*"}, "core.12", false, Ignore},
      {{"core.[0-9]*"}, "core.x", false, None},
      {{"[[:digit:]]x"}, "7x", false, Ignore},
      {{"[[:upper:][:digit:]]x"}, "Qx", false, Ignore},
      {{"[[:upper:]]x"}, "qx", false, None},
      {{"[[:al]x"}, ":x", false, Ignore},
      {{"a[/]b"}, "a/b", false, None},
      {{"?"}, "\xc3\xa9", false, None},  // one byte, as git
      // Escapes.
      {{"\\*"}, "*", false, Ignore},
      {{"\\*"}, "x", false, None},
      {{"\\[a]"}, "[a]", false, Ignore},
      {{"a\\?"}, "ab", false, None},
      // Case-sensitive.
      {{"Makefile"}, "makefile", false, None},
      // The path is tested before its parents: a rule naming the file wins.
      {{"build/", "!build/keep.txt"}, "build/keep.txt", false, Whitelist},
      {{"build/", "!build/keep.txt"}, "build/other.txt", false, Ignore},
      {{"!important.txt", "logs/"}, "logs/important.txt", false, Whitelist},
      // Rules that can match nothing.
      {{"!"}, "x", false, None},
      {{"/"}, "x", true, None},
  };
  // A fresh matcher for each row keeps the rules of one row from deciding another. EXPECT rather
  // than ASSERT lets the remaining rows run after a mismatch, and the message prints the rules
  // because the line number is the same for all rows.
  for (const Case& c : cases) {
    const IgnoreMatcher m = compile(c.rules);
    EXPECT_EQ(m.matched("/tolv/" + c.path, c.is_dir), c.want)
        << "rules " << ::testing::PrintToString(c.rules) << " path \"" << c.path << "\" is_dir "
        << c.is_dir;
  }
}

// Anchored rules start at the matcher's root, not at the file system's root, and paths that are
// not below the root get None even when a rule would fit their name.
TEST(IgnoreMatcher, RulesActRelativeToTheRoot) {
  const IgnoreMatcher m = compile({"/top", "b/x", "any"}, "/tolv/a/");
  EXPECT_EQ(m.root(), "/tolv/a/");
  EXPECT_EQ(m.matched("/tolv/a/top", false), Ignore);
  EXPECT_EQ(m.matched("/tolv/top", false), None);
  EXPECT_EQ(m.matched("/tolv/a/b/x", false), Ignore);
  // The inner slash anchors "b/x" to the root, so it does not match one level further down. "any"
  // has no slash and therefore matches at every depth.
  EXPECT_EQ(m.matched("/tolv/a/c/b/x", false), None);
  EXPECT_EQ(m.matched("/tolv/a/c/any", false), Ignore);
  EXPECT_EQ(m.matched("/tolv/any", false), None);     // outside the root
  EXPECT_EQ(m.matched("/tolv/a", true), None);        // the root itself
  EXPECT_EQ(m.matched("/tolv/ab/any", false), None);  // a sibling sharing the prefix
  // The trailing "/" is supplied.
  const IgnoreMatcher n = compile({"x"}, "/tolv/a");
  EXPECT_EQ(n.root(), "/tolv/a/");
  EXPECT_EQ(n.matched("/tolv/a/x", false), Ignore);
}

// A refused line must leave no trace: the rules added before and after it still count and still
// decide.
TEST(IgnoreMatcher, RejectedLinesLeaveTheBuilderUsable) {
  IgnoreMatcherBuilder b("/tolv/");
  ASSERT_TRUE(b.add_line("*.o").has_value());
  struct Bad {
    std::string line;
    IgnoreRuleError::Kind kind;
  };
  // In "[]" the bracket right after the opening one is a member of the class, so nothing closes
  // it. In "[[:alpha:]" the only "]" ends the named class and the outer one stays open. A named
  // class that is complete but unknown is a different kind of error.
  const std::vector<Bad> bad = {
      {"a[b", IgnoreRuleError::Kind::UnclosedCharacterClass},
      {"[]", IgnoreRuleError::Kind::UnclosedCharacterClass},
      {"x[\\", IgnoreRuleError::Kind::UnclosedCharacterClass},
      {"[[:alpha:]", IgnoreRuleError::Kind::UnclosedCharacterClass},
      {"[[:nope:]]", IgnoreRuleError::Kind::UnknownCharacterClass},
      {"foo\\", IgnoreRuleError::Kind::DanglingEscape},
      {"!bar\\", IgnoreRuleError::Kind::DanglingEscape},
  };
  for (const Bad& l : bad) {
    auto r = b.add_line(l.line);
    // ASSERT stops here on an accepted line, because the checks below read the error, which exists
    // only on failure.
    ASSERT_FALSE(r.has_value()) << l.line;
    EXPECT_EQ(r.error().kind(), l.kind) << l.line;
    // The error keeps the line as it was given, so "!bar\" is reported with its "!" although the
    // fault lies in the pattern after it.
    EXPECT_EQ(r.error().line(), l.line);
  }
  ASSERT_TRUE(b.add_line("!keep.o").has_value());
  auto m = b.build();
  ASSERT_TRUE(m.has_value());
  // One rule of each sort: "*.o" from before the refused lines and "!keep.o" from after them.
  EXPECT_EQ(m->num_ignores(), 1u);
  EXPECT_EQ(m->num_whitelists(), 1u);
  EXPECT_EQ(m->matched("/tolv/x.o", false), Ignore);
  EXPECT_EQ(m->matched("/tolv/keep.o", false), Whitelist);
}

// Pins the exact texts of both error forms, so a change of wording shows up here.
TEST(IgnoreMatcher, ErrorsRenderTheirLine) {
  IgnoreMatcherBuilder b("/tolv/");
  auto r = b.add_line("a[b");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(base::debug_string(r.error()), "UnclosedCharacterClass { line: \"a[b\" }");
  EXPECT_EQ(r.error().to_string(), "unclosed character class in ignore rule \"a[b\"");

  // A constructor has no result to return an error in, so a relative root is reported by build(),
  // with the root as it was given. An empty root fails in the same way.
  auto bad_root = IgnoreMatcherBuilder("tolv/").build();
  ASSERT_FALSE(bad_root.has_value());
  EXPECT_EQ(base::debug_string(bad_root.error()), "RelativeRoot { root: \"tolv/\" }");
  EXPECT_FALSE(IgnoreMatcherBuilder("").build().has_value());
}

TEST(IgnoreMatcher, CountsRulesButNotCommentsOrBlankLines) {
  // Ignores are "a", "c/" and "\#f", whose escape makes it a rule and not a comment. Whitelists
  // are "!b" and "!d/e". The first three lines add nothing.
  const IgnoreMatcher m = compile({"# c", "", "  ", "a", "!b", "c/", "!d/e", "\\#f"});
  EXPECT_EQ(m.num_ignores(), 3u);
  EXPECT_EQ(m.num_whitelists(), 2u);
  EXPECT_FALSE(m.empty());
  const IgnoreMatcher none = compile({"# only a comment"});
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.matched("/tolv/x", false), None);
}

TEST(IgnoreMatcher, LaterRulesWinAcrossRuleShapes) {
  // The index answers some shapes by lookup and scans the others; the order must still be the
  // order of the lines whatever the shapes involved.
  const std::vector<std::string> ignore_forms = {"x.txt",  "*.txt",    "x.*", "x?txt",
                                                 "/x.txt", "**/x.txt", "*t",  "[x].txt"};
  // All eight forms match "x.txt", so in each of the 64 ordered pairs both rules apply and only
  // their order can decide. Swapping the negation checks both outcomes; an index that preferred
  // its lookups to its scans would fail for some pair.
  for (const auto& a : ignore_forms) {
    for (const auto& b : ignore_forms) {
      EXPECT_EQ(compile({a, "!" + b}).matched("/tolv/x.txt", false), Whitelist) << a << " " << b;
      EXPECT_EQ(compile({"!" + a, b}).matched("/tolv/x.txt", false), Ignore) << a << " " << b;
    }
  }
}

// For the file "x" the last rule by name is "x/", but it does not apply to a file, so the search
// must go back to "!x". For a directory "x/" wins. The "*.c" pair repeats this with a wildcard and
// the signs reversed.
TEST(IgnoreMatcher, DirectoryOnlyRulesDoNotHideEarlierFileRules) {
  // A later rule restricted to directories must not shadow an earlier one for a file.
  const IgnoreMatcher m = compile({"!x", "x/", "*.c", "!*.c/"});
  EXPECT_EQ(m.matched("/tolv/x", false), Whitelist);
  EXPECT_EQ(m.matched("/tolv/x", true), Ignore);
  EXPECT_EQ(m.matched("/tolv/a.c", false), Ignore);
  EXPECT_EQ(m.matched("/tolv/a.c", true), Whitelist);
}

// A line feed ends a line rather than separating two, so "a\n" is one line and "\n\n" is two empty
// ones. A carriage return stays in the line unless a line feed follows directly, even at the end
// of the text.
TEST(SplitIgnoreLines, SplitsAtLineFeedsAndDropsTheCarriageReturnBeforeThem) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_ignore_lines(""), V{});
  EXPECT_EQ(split_ignore_lines("a"), V{"a"});
  EXPECT_EQ(split_ignore_lines("a\n"), V{"a"});
  EXPECT_EQ(split_ignore_lines("a\nb"), (V{"a", "b"}));
  EXPECT_EQ(split_ignore_lines("a\r\nb\r\n"), (V{"a", "b"}));
  EXPECT_EQ(split_ignore_lines("\n\n"), (V{"", ""}));
  EXPECT_EQ(split_ignore_lines("a\rb\r"), V{"a\rb\r"});
  EXPECT_EQ(split_ignore_lines("\r\n"), V{""});
}

TEST(SplitIgnoreLines, DropsAByteOrderMarkOnlyAtTheStart) {
  using V = std::vector<std::string_view>;
  const std::string bom = "\xEF\xBB\xBF";
  EXPECT_EQ(split_ignore_lines(bom + "*.o\nb"), (V{"*.o", "b"}));
  // With the mark removed nothing is left, which gives no lines, as for empty text.
  EXPECT_EQ(split_ignore_lines(bom), V{});
  const std::string later = "a\n" + bom + "b";
  // Offset 2 skips "a\n", so the expected second line still begins with the mark.
  EXPECT_EQ(split_ignore_lines(later), (V{"a", later.substr(2)}));
  const std::string twice = bom + bom + "a";
  // The mark is three bytes long and is dropped once: the expected line keeps the second one.
  EXPECT_EQ(split_ignore_lines(twice), V{twice.substr(3)});
}

}  // namespace
}  // namespace tolv::storage
