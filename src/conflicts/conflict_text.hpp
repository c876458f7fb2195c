// The text of a conflicted file: merged regions as they are, each unresolved region between
// conflict-marker lines that show every side and base in full.
//
// A conflict of sides x, y and base w, marker length 7, line ending "\n", reads:
//   <<<<<<< conflict 1 of 1
//   +++++++ side #1
//   x
//   ------- base
//   w
//   +++++++ side #2
//   y
//   >>>>>>> conflict 1 of 1 ends
// Bases are labelled "base #k" when a region has several. When a term of a region does not end
// with "\n", the line ending is added after every term of that region (the label of such a
// term says "(no terminating newline)") and none after the closing line, so a file that ended
// without a line feed still does. Appends to memory only; it cannot fail.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "conflicts/merge.hpp"

namespace tolv::conflicts {

// Appends `marker` `length` times, then, when `label` is not empty, a blank and the label.
// Writes no line ending.
void write_marker(std::string& out, char marker, std::uint64_t length, std::string_view label);

// Appends the whole file: each one-term hunk unchanged, each conflict hunk (an odd number of
// at least three terms) with markers of `marker_length` characters whose lines end with
// `line_ending` ("\n" or "\r\n"), numbered "conflict {i} of {n}".
void write_conflict_hunks(std::span<const Merge<std::string>> hunks, std::uint64_t marker_length,
                          std::string_view line_ending, std::string& out);

}  // namespace tolv::conflicts
