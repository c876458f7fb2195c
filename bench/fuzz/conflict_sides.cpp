// The sides and bases of a conflicted file, merged and diffed as the file system shows them.
//
// Input: terms separated by kRecordSeparator, in merge order (side 1, base 1, side 2, ...); an
// even count drops the last. Properties: `materialize` accepts every well-counted conflict; one
// side is shown byte for byte; of two sides, two that agree are shown as that side and a side
// equal to the base yields the other side; the diff of all terms partitions every input
// into hunks whose matching ones are equal in every input.
#include <string>
#include <vector>

#include "conflicts/diff.hpp"
#include "conflicts/materialize.hpp"
#include "fuzz_support.hpp"

namespace tolv::fuzz {
namespace {

constexpr std::size_t kMaxTerms = 7;

void check_diff(const std::vector<std::string_view>& inputs) {
  auto diff = conflicts::diff::Diff::for_tokenizer(inputs);
  check(diff.has_value(), "a non-empty input list diffs");
  std::vector<std::string> rebuilt(inputs.size());
  bool previous_different = false;
  conflicts::diff::HunkIterator hunks = diff->hunks();
  while (auto hunk = hunks.next_hunk()) {
    check(hunk->slices.size() == inputs.size(), "a hunk has one slice per input");
    const bool different = hunk->kind == conflicts::diff::HunkKind::Different;
    check(!(different && previous_different), "differing hunks never follow each other");
    previous_different = different;
    bool all_equal = true;
    bool any_content = false;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      rebuilt[i].append(hunk->slices[i]);
      all_equal = all_equal && hunk->slices[i] == hunk->slices[0];
      any_content = any_content || !hunk->slices[i].empty();
    }
    if (!different) check(all_equal, "a matching hunk is equal in every input");
    if (different) check(any_content, "a differing hunk is not empty everywhere");
  }
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    check(rebuilt[i] == inputs[i], "the hunks put every input back together");
  }
}

}  // namespace

std::vector<std::string> seeds() {
  std::vector<std::string> out;
  const auto literals = string_literals("src/conflicts/materialize_test.cpp");
  const auto more = string_literals("src/conflicts/hunk_merge_test.cpp");
  std::vector<std::string> all = literals;
  all.insert(all.end(), more.begin(), more.end());
  // Neighbouring literals of the tests are mostly the terms of one case.
  for (std::size_t i = 0; i + 2 < all.size(); i += 3) {
    out.push_back(join_records({all[i], all[i + 1], all[i + 2]}));
  }
  out.push_back(join_records({"a\nb\nc\n", "a\nc\n", "a\nB\nc\n"}));
  out.push_back(join_records({"x\r\ny\r\n", "x\r\n", "<<<<<<< \r\nz", "x\r\n", "q"}));
  return out;
}

}  // namespace tolv::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolv;
  using namespace tolv::fuzz;
  auto terms = split_records(data, size);
  if (terms.size() > kMaxTerms) terms.resize(kMaxTerms);
  if (terms.size() % 2 == 0) terms.pop_back();
  std::vector<std::string_view> adds, removes;
  for (std::size_t i = 0; i < terms.size(); ++i) (i % 2 == 0 ? adds : removes).push_back(terms[i]);

  auto shown = conflicts::materialize(adds, removes);
  check(shown.has_value(), "a well-counted conflict materializes");
  (void)conflicts::conflict_marker_length(terms);
  (void)conflicts::conflict_line_ending(terms);
  if (adds.size() == 1) check(*shown == adds[0], "one side is shown byte for byte");
  if (adds.size() == 2) {
    // (With more sides, terms that cancel out decide, so sides that agree may stay a conflict.)
    if (adds[0] == adds[1]) check(*shown == adds[0], "sides that agree are shown as they are");
    if (removes[0] == adds[1]) check(*shown == adds[0], "only side 1 changed: side 1 is shown");
    if (removes[0] == adds[0]) check(*shown == adds[1], "only side 2 changed: side 2 is shown");
  }

  // The diff as materialize runs it: bases first, then sides.
  std::vector<std::string_view> inputs(removes.begin(), removes.end());
  inputs.insert(inputs.end(), adds.begin(), adds.end());
  check_diff(inputs);
  return 0;
}
