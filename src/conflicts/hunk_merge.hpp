// Per-hunk merge: decides, region by region, what a conflicted file says.
//
// A region that all versions agree on is taken as it is. A region in which they differ is
// resolved when the versions allow it (only one side changed it, or, with the same-change rule,
// the sides made the same change) and otherwise stays a conflict that keeps every side and base.
// Terms stay slices of the diff's inputs; nothing is copied. Pure computation.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "conflicts/diff.hpp"
#include "conflicts/error.hpp"
#include "conflicts/merge.hpp"

namespace tolv::conflicts {

// The term that resolves `terms` (side 1, base 1, side 2, ..., side n), or nothing when they
// stay a conflict. Terms are equal when their bytes are; an empty term is a content like any
// other. With `same_change`, sides that agree win over their bases.
// REQUIRES: an odd number of terms, else "trivial_merge() requires an odd number of terms".
std::expected<std::optional<std::string_view>, ConflictError> trivial_merge(
    std::span<const std::string_view> terms, bool same_change);

namespace files {

// One `Merge` per hunk of `diff`, in file order: resolved (one term) or a conflict of
// 2 * num_bases + 1 terms in merge order. The diff's inputs must be the num_bases bases
// followed by the num_bases + 1 sides.
std::expected<std::vector<Merge<std::string_view>>, ConflictError> merge_hunks(
    const diff::Diff& diff, std::size_t num_bases, bool same_change);

}  // namespace files

}  // namespace tolv::conflicts
