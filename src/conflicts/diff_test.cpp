/*
 * Checks line splitting, the chain search, the token alignment and whole diffs. Two slow
 * references live here: scanning_lcs is compared with find_lcs directly and also serves
 * reference_alignment, which is compared with TokenAligner through align. Tables of small inputs
 * pin exact results, while random rounds compare with the references or check properties of the
 * hunks. The generators have fixed seeds, so each run draws the same numbers and a reported round
 * can be repeated.
 */
#include "conflicts/diff.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tolv::conflicts::diff {
namespace {

using Pairs = std::vector<PositionPair>;
constexpr Position kNone = std::numeric_limits<Position>::max();

// The chain search exactly as the scanning formulation states it (quadratic), to hold the
// fast one to the same tie-breaking.
Pairs scanning_lcs(const std::vector<Position>& v) {
  Pairs chain;
  if (v.empty()) return chain;
  // length[i] is the longest increasing chain that ends at i, and predecessor[i] the index before
  // it on that chain, or kNone at its start.
  std::vector<Position> length(v.size(), 1), predecessor(v.size(), kNone);
  Position longest = 0;
  for (Position i = 0; i < v.size(); ++i) {
    Position best_length = 0;
    // Scanning back from the nearest index and accepting only a strictly greater length lets the
    // nearest of equally good predecessors win. For {1, 2, 0, 3} the last element first takes
    // index 2 with length 2, then index 1 with length 3.
    for (Position j = i; j-- > 0;) {
      if (v[j] < v[i] && length[j] + 1 > best_length) {
        best_length = length[j] + 1;
        predecessor[i] = j;
        // No earlier chain is longer than longest, so a length of longest + 1 cannot be beaten and
        // the scan may stop.
        if (best_length > longest) break;
      }
    }
    length[i] = std::max<Position>(best_length, 1);
    longest = std::max(longest, length[i]);
  }
  // The first index that reaches the longest length ends the chain, so {1, 0} keeps the 1. The
  // search stays inside the array because longest is the length of some element.
  Position end = 0;
  while (length[end] != longest) ++end;
  for (Position i = end; i != kNone; i = predecessor[i]) chain.insert(chain.begin(), {v[i], i});
  return chain;
}

// A plain recursive transcription of the histogram alignment with ordered maps.
void reference_alignment(const std::vector<std::uint32_t>& left, Position l0, Position l1,
                         const std::vector<std::uint32_t>& right, Position r0, Position r1,
                         Pairs& out) {
  // This also ends the recursion: a gap with nothing on one side can hold no pair. Past this line
  // the left range has at least one token, so groups.begin() below is valid.
  if (l0 == l1 || r0 == r1) return;
  const std::size_t before = out.size();
  auto histogram = [](const std::vector<std::uint32_t>& tokens, Position a, Position b) {
    std::map<std::uint32_t, std::vector<Position>> h;
    for (Position p = a; p < b; ++p) {
      auto& positions = h[tokens[p]];
      // Stores at most 101 positions per token, so a size of 101 stands for more than 100 and
      // smaller sizes are exact counts.
      if (positions.size() <= 100) positions.push_back(p);
    }
    return h;
  };
  const auto left_histogram = histogram(left, l0, l1);
  std::map<std::size_t, std::vector<std::uint32_t>> groups;
  for (const auto& [token, positions] : left_histogram) groups[positions.size()].push_back(token);
  // The map is ordered by count, so its first key is the rarest count on the left. When even that
  // is over 100, no anchor is sought and the common ends decide.
  if (groups.begin()->first <= 100) {
    const auto right_histogram = histogram(right, r0, r1);
    std::vector<std::uint32_t> anchors;
    std::size_t count = 0;
    // Goes from rare to frequent and stops at the first count for which some left token occurs
    // equally often on the right. All such tokens of that count become anchors.
    for (const auto& [c, tokens] : groups) {
      for (std::uint32_t t : tokens) {
        auto it = right_histogram.find(t);
        if (it != right_histogram.end() && it->second.size() == c) anchors.push_back(t);
      }
      if (!anchors.empty()) {
        count = c;
        break;
      }
    }
    if (!anchors.empty()) {
      Pairs occurrences;
      for (std::uint32_t t : anchors) {
        for (std::size_t k = 0; k < count; ++k) {
          occurrences.emplace_back(left_histogram.at(t)[k], right_histogram.at(t)[k]);
        }
      }
      std::vector<Position> lefts;
      for (const auto& o : occurrences) lefts.push_back(o.first);
      std::sort(lefts.begin(), lefts.end());
      std::sort(occurrences.begin(), occurrences.end(),
                [](const auto& a, const auto& b) { return a.second < b.second; });
      std::vector<Position> ranks;
      for (const auto& o : occurrences) {
        // Left positions are distinct, so lower_bound finds the exact rank and the ranks form a
        // permutation. With left {1, 2} and right {2, 1} the pairs in right order are (1, 0) and
        // (0, 1), the ranks are 1, 0, and the chain keeps only (1, 0).
        ranks.push_back(static_cast<Position>(
            std::lower_bound(lefts.begin(), lefts.end(), o.first) - lefts.begin()));
      }
      Position pl = l0, pr = r0;
      for (const auto& [rank, index] : scanning_lcs(ranks)) {
        const Position lp = lefts[rank], rp = occurrences[index].second;
        // Each gap is aligned before its anchor is appended, so the output stays in ascending
        // order on both sides.
        reference_alignment(left, pl, lp, right, pr, rp, out);
        out.emplace_back(lp, rp);
        pl = lp + 1;
        pr = rp + 1;
      }
      reference_alignment(left, pl, l1, right, pr, r1, out);
    }
  }
  // Anchors add at least one pair, so the common ends below are tried only in a range without
  // anchors.
  if (out.size() != before) return;
  const Position shorter = std::min(l1 - l0, r1 - r0);
  Position lead = 0;
  for (; lead < shorter && left[l0 + lead] == right[r0 + lead]; ++lead)
    out.emplace_back(l0 + lead, r0 + lead);
  // The limit shorter - lead keeps a position from being matched from both ends: {1, 1, 1} against
  // {1, 1} gives lead 2 and trail 0.
  Position trail = 0;
  while (trail < shorter - lead && left[l1 - 1 - trail] == right[r1 - 1 - trail]) ++trail;
  // Counting k down emits the trailing pairs in ascending order. For {3, 1, 1} against {4, 1, 1,
  // 1} trail is 2, which gives (1, 2) and then (2, 3).
  for (Position k = trail; k > 0; --k) out.emplace_back(l1 - k, r1 - k);
}

Pairs align(const std::vector<std::uint32_t>& left, const std::vector<std::uint32_t>& right) {
  std::uint32_t max_id = 0;
  for (auto t : left) max_id = std::max(max_id, t);
  for (auto t : right) max_id = std::max(max_id, t);
  TokenAligner aligner(max_id + 1);
  Pairs out;
  aligner.unchanged_words(left, {0, static_cast<Position>(left.size())}, right,
                          {0, static_cast<Position>(right.size())}, out);
  return out;
}

std::vector<DiffHunk> hunks_of(std::vector<std::string_view> inputs) {
  auto diff = Diff::for_tokenizer(inputs);
  EXPECT_TRUE(diff.has_value());
  return diff->all_hunks();
}

DiffHunk matching(std::vector<std::string_view> s) { return {HunkKind::Matching, std::move(s)}; }
DiffHunk different(std::vector<std::string_view> s) { return {HunkKind::Different, std::move(s)}; }

TEST(LineRanges, SplitAfterEachLineFeedAndKeepAnUnterminatedLastLine) {
  struct Case {
    std::string_view text;
    std::vector<ByteRange> lines;
  };
  // Ranges are half-open byte offsets that include the line feed. A carriage return is an ordinary
  // byte of its line, so "x\r\n" is {0, 3}.
  const std::vector<Case> cases = {
      {"", {}},
      {"a", {{0, 1}}},
      {"a\n", {{0, 2}}},
      {"a\nbc", {{0, 2}, {2, 4}}},
      {"\n\n", {{0, 1}, {1, 2}}},
      {"x\r\ny\n", {{0, 3}, {3, 5}}},
  };
  for (const auto& c : cases) EXPECT_EQ(line_ranges(c.text), c.lines) << c.text;
}

TEST(FindLcs, KeepsTheFirstOfTwoSwappedElements) {
  EXPECT_EQ(find_lcs(std::vector<Position>{}), Pairs{});
  EXPECT_EQ(find_lcs(std::vector<Position>{1, 0}), (Pairs{{1, 0}}));
  EXPECT_EQ(find_lcs(std::vector<Position>{0, 1, 2}), (Pairs{{0, 0}, {1, 1}, {2, 2}}));
  // Among equally long chains the nearest predecessor wins: 3 follows 2, not 1.
  EXPECT_EQ(find_lcs(std::vector<Position>{1, 2, 0, 3}), (Pairs{{1, 0}, {2, 1}, {3, 3}}));
  EXPECT_EQ(find_lcs(std::vector<Position>{2, 0, 1, 3}), (Pairs{{0, 1}, {1, 2}, {3, 3}}));
}

TEST(FindLcs, AgreesWithTheScanningFormulationOnRandomSequences) {
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    // Lengths run from 0 to 39. The bound on the values can be as low as 1, which makes them all
    // equal, and equal values must not chain.
    std::vector<Position> v(rng() % 40);
    const Position range = 1 + rng() % 50;
    for (auto& x : v) x = rng() % range;  // duplicates included
    if (round % 2 == 0) {                 // the aligner only ever passes permutations
      std::iota(v.begin(), v.end(), Position{0});
      std::shuffle(v.begin(), v.end(), rng);
    }
    ASSERT_EQ(find_lcs(v), scanning_lcs(v)) << "round " << round;
  }
}

TEST(UnchangedWords, AlignsTheCases) {
  struct Case {
    const char* what;
    std::vector<std::uint32_t> left, right;
    Pairs pairs;
  };
  // 150 is over the 100 occurrences up to which the reference looks for anchors, so these repeated
  // tokens are matched from the ends of their gap instead.
  std::vector<std::uint32_t> many_x(150, 7);
  std::vector<std::uint32_t> many_x_then_a = many_x;
  many_x_then_a.push_back(1);
  std::vector<std::uint32_t> b_many_x_then_a = {2};
  b_many_x_then_a.insert(b_many_x_then_a.end(), many_x_then_a.begin(), many_x_then_a.end());
  Pairs shifted;
  for (Position k = 0; k <= 150; ++k) shifted.emplace_back(k, k + 1);
  const std::vector<Case> cases = {
      {"empty left", {}, {1}, {}},
      {"empty right", {1}, {}, {}},
      {"identical", {1, 2, 3}, {1, 2, 3}, {{0, 0}, {1, 1}, {2, 2}}},
      // Three on the left, two on the right: no anchor; the common beginning matches.
      {"unequal counts", {1, 1, 1}, {1, 1}, {{0, 0}, {1, 1}}},
      {"common end only", {3, 1, 1}, {4, 1, 1, 1}, {{1, 2}, {2, 3}}},
      {"swapped unique lines", {1, 2}, {2, 1}, {{1, 0}}},
      // "6" and "2" anchor; in the gap before them only the common end matches.
      {"rare line anchors", {5, 1, 1, 6, 2}, {1, 6, 1, 2}, {{2, 0}, {3, 1}, {4, 3}}},
      // Every line of the gap before "a" occurs more than 100 times: only its ends match.
      {"over the histogram cap", many_x_then_a, b_many_x_then_a, shifted},
  };
  for (const auto& c : cases) EXPECT_EQ(align(c.left, c.right), c.pairs) << c.what;
}

TEST(UnchangedWords, AgreesWithAPlainRecursiveAlignmentOnRandomInputs) {
  std::mt19937 rng(11);
  for (int round = 0; round < 2000; ++round) {
    // Every third round has at most three different tokens. In rounds divisible by 30 that meets
    // lengths of up to 399, so single tokens can pass the limit of 100.
    const std::uint32_t alphabet = 1 + rng() % (round % 3 == 0 ? 3 : 30);
    const std::size_t max_len = round % 10 == 0 ? 400 : 40;
    std::vector<std::uint32_t> left(rng() % max_len), right;
    for (auto& t : left) t = rng() % alphabet;
    // The right side is an edited copy, so that the inputs share structure.
    for (std::uint32_t t : left) {
      const auto r = rng() % 10;
      if (r == 0) continue;
      if (r == 1) right.push_back(rng() % alphabet);
      right.push_back(t);
    }
    Pairs expected;
    reference_alignment(left, 0, static_cast<Position>(left.size()), right, 0,
                        static_cast<Position>(right.size()), expected);
    ASSERT_EQ(align(left, right), expected) << "round " << round;
  }
}

TEST(DiffBuild, EmptyInputListIsRefused) {
  auto diff = Diff::for_tokenizer({});
  ASSERT_FALSE(diff.has_value());
  EXPECT_EQ(diff.error().message(), "inputs must not be empty");
}

TEST(DiffHunks, EdgeCases) {
  struct Case {
    const char* what;
    std::vector<std::string_view> inputs;
    std::vector<DiffHunk> hunks;
  };
  // A line's content includes its line feed, so "b" and "b\n" are different lines. The binary
  // views need an explicit length because a view built from a bare literal would end at its first
  // zero byte.
  const std::vector<Case> cases = {
      {"all empty", {"", "", ""}, {}},
      {"identical", {"a\nb\n", "a\nb\n", "a\nb\n"}, {matching({"a\nb\n", "a\nb\n", "a\nb\n"})}},
      {"single input", {"a\nb"}, {matching({"a\nb"})}},
      {"single empty input", {""}, {}},
      {"all lines equal",
       {"x\nx\nx\n", "x\nx\n"},
       {matching({"x\nx\n", "x\nx\n"}), different({"x\n", ""})}},
      {"append only", {"a\n", "a\nb\nc\n"}, {matching({"a\n", "a\n"}), different({"", "b\nc\n"})}},
      {"final line feed differs",
       {"a\nb", "a\nb\n"},
       {matching({"a\n", "a\n"}), different({"b", "b\n"})}},
      {"swapped unique lines",
       {"a\nb\n", "b\na\n"},
       {different({"a\n", ""}), matching({"b\n", "b\n"}), different({"", "a\n"})}},
      // "b" is kept by the second input only, so it is not unchanged.
      {"kept by some inputs",
       {"a\nb\nc\n", "a\nb\nc\n", "a\nc\n"},
       {matching({"a\n", "a\n", "a\n"}), different({"b\n", "b\n", ""}),
        matching({"c\n", "c\n", "c\n"})}},
      {"everything differs", {"a\n", "b\n", "c"}, {different({"a\n", "b\n", "c"})}},
      // Between the anchors "b" and "c" the brace occurs twice on the left and once on the
      // right, so it never anchors, and the gap has no common ends: both braces count as
      // removed although one of them could stay.
      {"repeated line between anchors",
       {"a\nb\n}\n}\nc\n", "a\nb\ninserted();\n}\nedited();\nc\n"},
       {matching({"a\nb\n", "a\nb\n"}), different({"}\n}\n", "inserted();\n}\nedited();\n"}),
        matching({"c\n", "c\n"})}},
      {"binary bytes",
       {std::string_view("\0\xff\n\x01", 4), std::string_view("\0\xff\n", 3)},
       {matching({std::string_view("\0\xff\n", 3), std::string_view("\0\xff\n", 3)}),
        different({"\x01", ""})}},
  };
  for (const auto& c : cases) EXPECT_EQ(hunks_of(c.inputs), c.hunks) << c.what;
}

TEST(DiffHunks, RegionsAreMaximalAndHunksRebuildEveryInput) {
  std::mt19937 rng(3);
  const std::vector<std::string> lines = {"a\n", "b\n", "c\n", "a", "\n", "dd\n"};
  for (int round = 0; round < 500; ++round) {
    std::vector<std::string> texts(1 + rng() % 5);
    for (auto& t : texts) {
      for (std::size_t n = rng() % 12; n > 0; --n) t += lines[rng() % lines.size()];
    }
    std::vector<std::string_view> inputs(texts.begin(), texts.end());
    auto diff = Diff::for_tokenizer(inputs);
    ASSERT_TRUE(diff.has_value());
    std::vector<std::string> rebuilt(inputs.size());
    bool previous_different = false;
    for (const auto& hunk : diff->all_hunks()) {
      ASSERT_EQ(hunk.slices.size(), inputs.size());
      if (hunk.kind == HunkKind::Matching) {
        for (auto s : hunk.slices) EXPECT_EQ(s, hunk.slices[0]);
        EXPECT_FALSE(hunk.slices[0].empty());
      } else {
        EXPECT_FALSE(previous_different);
        EXPECT_TRUE(std::any_of(hunk.slices.begin(), hunk.slices.end(),
                                [](std::string_view s) { return !s.empty(); }));
      }
      previous_different = hunk.kind == HunkKind::Different;
      // Joining the i-th slices of all hunks must give back input i, so no byte may be lost,
      // repeated or moved.
      for (std::size_t i = 0; i < inputs.size(); ++i) rebuilt[i] += hunk.slices[i];
    }
    for (std::size_t i = 0; i < inputs.size(); ++i) EXPECT_EQ(rebuilt[i], texts[i]) << round;
  }
}

TEST(DiffBuild, ScratchKeptFromEarlierDiffsChangesNoResult) {
  // Diffs of growing and shrinking sizes on one thread, which keeps its scratch space from
  // call to call, against the same diffs each on a fresh thread.
  std::mt19937 rng(5);
  const std::vector<std::string> lines = {"a\n", "b\n", "}\n", "\n", "x", "long line\n"};
  std::vector<std::vector<std::string>> cases;
  for (int round = 0; round < 60; ++round) {
    // Rounds 0, 7, 14 and so on use 5000 pieces and the others at most 59, so small diffs also run
    // after a large one on the same thread.
    const std::size_t size = round % 7 == 0 ? 5000 : rng() % 60;
    std::vector<std::string> texts(2 + rng() % 3);
    for (std::size_t n = 0; n < size; ++n) texts[0] += lines[rng() % lines.size()];
    for (std::size_t i = 1; i < texts.size(); ++i) {
      for (std::size_t k = 0; k < texts[0].size(); ++k) {
        if (rng() % 17 == 0) texts[i] += lines[rng() % lines.size()];
        if (rng() % 23 != 0) texts[i] += texts[0][k];
      }
    }
    cases.push_back(std::move(texts));
  }
  auto regions_of = [](const std::vector<std::string>& texts) {
    std::vector<std::string_view> inputs(texts.begin(), texts.end());
    // The lambda returns by value, which matters because the diff is a temporary that ends with
    // this statement.
    return Diff::for_tokenizer(inputs)->regions();
  };
  for (const auto& texts : cases) {
    std::vector<UnchangedRange> fresh;
    // The join comes before the comparison, so fresh is complete when it is read. The second call
    // runs on the test's own thread, the same one for all cases.
    std::thread([&] { fresh = regions_of(texts); }).join();
    ASSERT_EQ(regions_of(texts), fresh);
  }
}

TEST(DiffHunks, LargeRepetitiveAndUnterminatedInputs) {
  // 100 000 equal lines against the same with one line changed in the middle: nothing can be
  // anchored, so only the common ends match, and quickly.
  std::string left, right;
  for (int i = 0; i < 100000; ++i) {
    left += "same\n";
    right += i == 50000 ? "other\n" : "same\n";
  }
  auto hunks = hunks_of({left, right});
  // The common beginning takes 50000 lines and the common end 49999, which leaves one line on each
  // side between them.
  ASSERT_EQ(hunks.size(), 3u);
  EXPECT_EQ(hunks[1], different({"same\n", "other\n"}));

  // One 8 MiB line without a line feed against a copy with an extra line before it.
  const std::string long_line(8 << 20, 'q');
  const std::string with_prefix = "new\n" + long_line;
  hunks = hunks_of({long_line, with_prefix});
  ASSERT_EQ(hunks.size(), 2u);
  EXPECT_EQ(hunks[0], different({"", "new\n"}));
  EXPECT_EQ(hunks[1].kind, HunkKind::Matching);
}

}  // namespace
}  // namespace tolv::conflicts::diff
