// Conflict materialisation: the one text that the file system shows for a conflicted file.
//
// Every region that the versions agree on, or that only one side changed, or that the sides
// changed alike, is merged; every other region is written between conflict markers
// (conflict_text.hpp) that show each side and base in full. The file is diffed once for all
// versions together (diff.hpp) and merged hunk by hunk (hunk_merge.hpp). A pure function of
// its arguments: any number of calls may run at once.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "conflicts/error.hpp"

namespace tolv::conflicts {

// The text of a file with sides `adds` and bases `removes`, each in the conflict's order.
// A file whose regions all resolve is returned without markers; one side and no base is
// returned byte for byte. The result is a new string owned by the caller.
// REQUIRES: at least one add ("must have at least one add") and exactly one add more than
// removes ("must have one more adds than removes"); otherwise the error, and no text.
std::expected<std::string, ConflictError> materialize(std::span<const std::string_view> adds,
                                                      std::span<const std::string_view> removes);

// The length of the conflict markers for a file whose versions are `terms`: the longest run of
// one marker character ("<>=|+-%" or backslash) that opens a line and is followed by ASCII
// whitespace (not vertical tab) or the end of the line, plus 4, and at least 7.
std::uint64_t conflict_marker_length(std::span<const std::string_view> terms);

// "\r\n" when at least one of `terms` holds a line feed and every such term's first line ends
// with "\r\n"; "\n" otherwise.
std::string_view conflict_line_ending(std::span<const std::string_view> terms);

}  // namespace tolv::conflicts
