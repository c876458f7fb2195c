/*
 * Checks the counts, diffs all versions in one pass and turns the merged hunks into the final
 * text. A single version leaves early, before any diff. Resolved hunks are gathered into longer
 * stretches, and only when at least one hunk stays in conflict does the text go through
 * write_conflict_hunks. Marker length and line ending are worked out from the whole versions
 * rather than from single hunks, so every conflict in a file is written alike.
 */
#include "conflicts/materialize.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "conflicts/conflict_text.hpp"
#include "conflicts/diff.hpp"
#include "conflicts/hunk_merge.hpp"
#include "conflicts/merge.hpp"

namespace tolv::conflicts {

namespace {

constexpr std::uint64_t kMinMarkerLength = 7;

bool is_marker_char(char c) {
  switch (c) {
    case '<':
    case '>':
    case '=':
    case '|':
    case '+':
    case '-':
    case '%':
    case '\\':
      return true;
    default:
      return false;
  }
}

// ASCII whitespace as the markers understand it: vertical tab is not.
bool is_marker_space(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

}  // namespace

std::uint64_t conflict_marker_length(std::span<const std::string_view> terms) {
  std::uint64_t longest = 0;
  bool any = false;
  for (std::string_view term : terms) {
    std::size_t pos = 0;
    while (pos < term.size()) {
      const char c = term[pos];
      std::size_t after = pos;
      if (is_marker_char(c)) {
        while (after < term.size() && term[after] == c) ++after;
        // The run must end the line or be followed by whitespace; a "\n" is both.
        if (after == term.size() || is_marker_space(term[after])) {
          any = true;
          longest = std::max<std::uint64_t>(longest, after - pos);
        }
      }
      // The search starts behind the run, or at the line start if there was none, so only a run
      // that opens a line is ever measured.
      const void* nl = std::memchr(term.data() + after, '\n', term.size() - after);
      if (!nl) break;
      pos = static_cast<std::size_t>(static_cast<const char*>(nl) - term.data()) + 1;
    }
  }
  if (!any) return kMinMarkerLength;
  // The addition saturates instead of wrapping. A longest run of 7 gives 11, while a run of 2
  // gives 6 and is lifted to 7 below.
  const std::uint64_t grown = longest > std::numeric_limits<std::uint64_t>::max() - 4
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : longest + 4;
  return std::max(grown, kMinMarkerLength);
}

std::string_view conflict_line_ending(std::span<const std::string_view> terms) {
  bool any = false;
  for (std::string_view term : terms) {
    const std::size_t nl = term.find('\n');
    if (nl == std::string_view::npos) continue;
    any = true;
    // A line feed at index 0 has no byte before it, so it counts as bare and `nl - 1` is not
    // evaluated.
    if (nl == 0 || term[nl - 1] != '\r') return "\n";
  }
  return any ? "\r\n" : "\n";
}

std::expected<std::string, ConflictError> materialize(std::span<const std::string_view> adds,
                                                      std::span<const std::string_view> removes) {
  auto file = Merge<std::string_view>::from_removes_adds(removes, adds);
  if (!file) return std::unexpected(std::move(file.error()));
  if (file->is_resolved()) return std::string(file->resolved_value());

  // The first base is the input that every other one is aligned against.
  std::vector<std::string_view> inputs;
  inputs.reserve(removes.size() + adds.size());
  // Bases go in first, and merge_hunks is given their number, so this order and the
  // `removes.size()` argument must change together.
  inputs.insert(inputs.end(), removes.begin(), removes.end());
  inputs.insert(inputs.end(), adds.begin(), adds.end());
  auto diff = diff::Diff::for_tokenizer(inputs);
  if (!diff) return std::unexpected(std::move(diff.error()));
  auto merged = files::merge_hunks(*diff, removes.size(), /*same_change=*/true);
  if (!merged) return std::unexpected(std::move(merged.error()));

  std::string resolved;
  std::vector<Merge<std::string>> hunks;
  for (const auto& hunk : *merged) {
    if (hunk.is_resolved()) {
      resolved.append(hunk.resolved_value());
      continue;
    }
    // Agreed text is flushed before the conflict is added, which keeps file order.
    if (!resolved.empty()) {
      hunks.push_back(Merge<std::string>::resolved(std::move(resolved)));
      // A moved-from string has no specified content, so it is replaced before more text is
      // appended.
      resolved = std::string();
    }
    hunks.push_back(hunk.map<std::string>());
  }
  // Nothing was flushed, so `resolved` holds the whole file and no markers are needed.
  if (hunks.empty()) return resolved;
  if (!resolved.empty()) hunks.push_back(Merge<std::string>::resolved(std::move(resolved)));

  const auto terms = file->terms();
  std::string out;
  write_conflict_hunks(hunks, conflict_marker_length(terms), conflict_line_ending(terms), out);
  return out;
}

}  // namespace tolv::conflicts
