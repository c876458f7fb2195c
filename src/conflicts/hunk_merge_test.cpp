/*
 * Checks the merge of single term lists and of whole diffs, and the count checks made when a Merge
 * is built. The tables list terms with sides at even and bases at odd positions and go through
 * resolve, which turns a conflict into an empty optional. The merge_hunks tests start from texts
 * instead, with the bases listed before the sides, and so also cover the reordering into merge
 * order.
 */
#include "conflicts/hunk_merge.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tolv::conflicts {
namespace {

// An error and a conflict both come back as nullopt, so the EXPECT is what tells them apart. Its
// streamed text calls r.error() only when the check fails, as the macro skips it otherwise.
std::optional<std::string_view> resolve(std::vector<std::string_view> terms,
                                        bool same_change = true) {
  auto r = trivial_merge(terms, same_change);
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return r.value_or(std::nullopt);
}

TEST(TrivialMerge, ThreeTerms) {
  struct Case {
    const char* what;
    std::vector<std::string_view> terms;  // side 1, base, side 2
    bool same_change;
    std::optional<std::string_view> result;
  };
  // With the rule off, neither side of A, B, A equals the base, so it stays a conflict although
  // the sides agree.
  const std::vector<Case> cases = {
      {"same change", {"A", "B", "A"}, true, "A"},
      {"same change rule off", {"A", "B", "A"}, false, std::nullopt},
      {"only side 1 changed", {"A", "B", "B"}, true, "A"},
      {"only side 2 changed", {"B", "B", "A"}, true, "A"},
      {"all equal", {"A", "A", "A"}, true, "A"},
      {"both changed differently", {"A", "B", "C"}, true, std::nullopt},
      {"side 1 deletes, side 2 keeps", {"", "B", "B"}, true, ""},
      {"side 2 deletes, side 1 keeps", {"B", "B", ""}, true, ""},
      {"one side deletes, other changes", {"", "B", "C"}, true, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve(c.terms, c.same_change), c.result) << c.what;
}

TEST(TrivialMerge, FiveAndMoreTerms) {
  struct Case {
    const char* what;
    std::vector<std::string_view> terms;  // side 1, base 1, side 2, base 2, side 3, ...
    bool same_change;
    std::optional<std::string_view> result;
  };
  // Counting sides minus bases explains the rows: A, B, A, B, A gives A 3 and B -2, which only the
  // same-change rule resolves. The seven terms with one X give A 0 and X 1, which resolves without
  // it.
  const std::vector<Case> cases = {
      {"three equal sides, equal bases", {"A", "B", "A", "B", "A"}, true, "A"},
      {"same without the same-change rule", {"A", "B", "A", "B", "A"}, false, std::nullopt},
      {"three equal sides, different bases", {"A", "B", "A", "C", "A"}, true, std::nullopt},
      {"B cancels out", {"A", "A", "B", "B", "A"}, true, "A"},
      {"one new content", {"X", "A", "A", "B", "B"}, true, "X"},
      {"bases cancel the other sides", {"A", "B", "B", "A", "A"}, true, "A"},
      {"three sides all different", {"X", "A", "Y", "A", "Z"}, true, std::nullopt},
      {"one change among seven", {"A", "A", "A", "A", "X", "A", "A"}, false, "X"},
      {"empty side deletes", {"", "A", "A", "A", "A"}, false, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve(c.terms, c.same_change), c.result) << c.what;
}

TEST(TrivialMerge, EvenTermCountIsRefused) {
  std::vector<std::string_view> terms = {"A", "B"};
  auto r = trivial_merge(terms, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "trivial_merge() requires an odd number of terms");
}

TEST(MergeHunks, ReordersBasesAndSidesAndResolvesWhatItCan) {
  // Inputs: base, side 1, side 2. Line 1 changed alike, line 2 by side 2 only, line 3 by both.
  std::vector<std::string_view> inputs = {"k\na\nb\nc\nk\n", "k\nA\nb\nC1\nk\n",
                                          "k\nA\nB\nC2\nk\n"};
  auto diff = diff::Diff::for_tokenizer(inputs);
  ASSERT_TRUE(diff.has_value());
  auto merged = files::merge_hunks(*diff, 1, true);
  ASSERT_TRUE(merged.has_value());
  // The middle lines form one hunk because side 2 does not keep "b", so the line changed alike is
  // not resolved on its own.
  ASSERT_EQ(merged->size(), 3u);
  EXPECT_EQ((*merged)[0], Merge<std::string_view>::resolved("k\n"));
  std::vector<std::string_view> sides = {"A\nb\nC1\n", "A\nB\nC2\n"};
  std::vector<std::string_view> bases = {"a\nb\nc\n"};
  EXPECT_EQ((*merged)[1], *Merge<std::string_view>::from_removes_adds(bases, sides));
  EXPECT_EQ((*merged)[2], Merge<std::string_view>::resolved("k\n"));
}

TEST(MergeHunks, FiveInputsKeepMergeOrder) {
  // Inputs: base 1, base 2, side 1, side 2, side 3; the middle line differs everywhere.
  std::vector<std::string_view> inputs = {"k\nb1\n", "k\nb2\n", "k\ns1\n", "k\ns2\n", "k\ns3\n"};
  auto diff = diff::Diff::for_tokenizer(inputs);
  ASSERT_TRUE(diff.has_value());
  auto merged = files::merge_hunks(*diff, 2, true);
  ASSERT_TRUE(merged.has_value());
  ASSERT_EQ(merged->size(), 2u);
  // All five contents differ, so nothing cancels out and the terms come back with sides and bases
  // alternating.
  const auto terms = (*merged)[1].terms();
  EXPECT_EQ(std::vector<std::string_view>(terms.begin(), terms.end()),
            (std::vector<std::string_view>{"s1\n", "b1\n", "s2\n", "b2\n", "s3\n"}));
}

TEST(MergeBuild, CountsAreChecked) {
  std::vector<std::string_view> none, one = {"a"}, two = {"a", "b"};
  auto no_add = Merge<std::string_view>::from_removes_adds(none, none);
  ASSERT_FALSE(no_add.has_value());
  EXPECT_EQ(no_add.error().message(), "must have at least one add");
  auto unbalanced = Merge<std::string_view>::from_removes_adds(one, one);
  ASSERT_FALSE(unbalanced.has_value());
  EXPECT_EQ(unbalanced.error().message(), "must have one more adds than removes");
  auto ok = Merge<std::string_view>::from_removes_adds(one, two);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->side(1), "b");
  EXPECT_EQ(ok->base(0), "a");
  // The terms a, a, b would resolve to b, but building a Merge keeps all three.
  EXPECT_EQ(base::debug_string(ok->map<std::string>()), R"(Merge(["a", "a", "b"]))");
  // Only the start is compared, because the place after it depends on the source file's path and
  // lines.
  EXPECT_TRUE(base::debug_string(unbalanced.error())
                  .starts_with(
                      R"(ConflictError { message: "must have one more adds than removes", at: ")"));
}

}  // namespace
}  // namespace tolv::conflicts
