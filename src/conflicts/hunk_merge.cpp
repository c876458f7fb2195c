/*
 * Resolves each hunk of a diff where its terms allow it and otherwise keeps it as a conflict.
 * merge_hunks walks the hunks in order, passes matching ones through, puts the slices of the
 * others into merge order and hands them to trivial_merge. That function settles one or three
 * terms by comparison and counts contents when there are more. The first failure ends the walk and
 * is returned in place of the hunks merged so far.
 */
#include "conflicts/hunk_merge.hpp"

#include <unordered_map>

namespace tolv::conflicts {

std::expected<std::optional<std::string_view>, ConflictError> trivial_merge(
    std::span<const std::string_view> terms, bool same_change) {
  if (terms.size() % 2 == 0) {
    return std::unexpected(
        ConflictError::internal("trivial_merge() requires an odd number of terms"));
  }
  if (terms.size() == 1) return terms[0];
  if (terms.size() == 3) {
    const std::string_view side1 = terms[0], base = terms[1], side2 = terms[2];
    if (same_change && side1 == side2) return side1;
    if (side1 == base) return side2;
    if (side2 == base) return side1;
    return std::nullopt;
  }

  // Sides count +1 and bases -1 per content; contents that cancel out drop away. With one side
  // more than bases the remaining counts add up to 1.
  std::unordered_map<std::string_view, std::int32_t> counts;
  std::vector<std::string_view> order;  // first appearance, so the outcome never depends on hashing
  for (std::size_t i = 0; i < terms.size(); ++i) {
    auto [it, inserted] = counts.try_emplace(terms[i], 0);
    if (inserted) order.push_back(terms[i]);
    it->second += i % 2 == 0 ? 1 : -1;
  }
  std::vector<std::pair<std::string_view, std::int32_t>> left;
  for (std::string_view content : order) {
    if (const std::int32_t c = counts[content]; c != 0) left.emplace_back(content, c);
  }
  if (left.size() == 1) {
    if (left[0].second != 1) {
      return std::unexpected(ConflictError::internal("the only remaining term must have count 1"));
    }
    return left[0].first;
  }
  if (left.size() == 2 && same_change) {
    if (left[0].second + left[1].second != 1) {
      return std::unexpected(ConflictError::internal("remaining term counts must add up to 1"));
    }
    // Two nonzero counts that add up to 1 have opposite signs, so exactly one content is positive.
    // A, B, A, B, A leaves A with 3 and B with -2 and yields A.
    return left[0].second > 0 ? left[0].first : left[1].first;
  }
  return std::nullopt;
}

namespace files {

std::expected<std::vector<Merge<std::string_view>>, ConflictError> merge_hunks(
    const diff::Diff& diff, std::size_t num_bases, bool same_change) {
  std::vector<Merge<std::string_view>> merged;
  diff::HunkIterator hunks = diff.hunks();
  while (auto hunk = hunks.next_hunk()) {
    if (hunk->kind == diff::HunkKind::Matching) {
      merged.push_back(Merge<std::string_view>::resolved(hunk->slices[0]));
      continue;
    }
    const std::span<const std::string_view> slices = hunk->slices;
    // first(num_bases) below is undefined on a shorter span, so the size must be checked before
    // it.
    if (slices.size() < num_bases) {
      return std::unexpected(ConflictError::internal("must have at least one add"));
    }
    auto merge = Merge<std::string_view>::from_removes_adds(slices.first(num_bases),
                                                            slices.subspan(num_bases));
    if (!merge) return std::unexpected(std::move(merge.error()));
    auto resolved = trivial_merge(merge->terms(), same_change);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    // An empty view is a valid resolution, namely a deletion, so the choice tests the optional and
    // not its content.
    merged.push_back(*resolved ? Merge<std::string_view>::resolved(**resolved) : std::move(*merge));
  }
  return merged;
}

}  // namespace files

}  // namespace tolv::conflicts
