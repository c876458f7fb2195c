/*
 * Renders a list of merge hunks as one text. write_conflict_hunks copies resolved hunks through
 * and hands each conflict, with its number, to write_conflict, which puts marker lines from
 * write_marker around the terms. Output is appended to the caller's string in hunk order.
 */
#include "conflicts/conflict_text.hpp"

#include <cstddef>
#include <vector>

#include <fmt/format.h>

namespace tolv::conflicts {

namespace {

bool ends_with_newline(std::string_view text) { return !text.empty() && text.back() == '\n'; }

void write_conflict(std::string& out, const Merge<std::string>& hunk, std::uint64_t marker_length,
                    std::string_view line_ending, std::string_view header) {
  const auto terms = hunk.terms();
  bool all_end_with_newline = true;
  for (const std::string& term : terms) {
    // An empty term does not count as unterminated, so a deleted side alone does not switch the
    // region to the form with added line endings.
    all_end_with_newline = all_end_with_newline && (term.empty() || ends_with_newline(term));
  }
  const bool several_bases = hunk.num_bases() > 1;

  auto write_term = [&](char marker, std::string label, const std::string& text) {
    if (!all_end_with_newline && !text.empty() && !ends_with_newline(text)) {
      label += " (no terminating newline)";
    }
    write_marker(out, marker, marker_length, label);
    out.append(line_ending);
    out.append(text);
    // Each marker line after a term must start on a line of its own.
    if (!all_end_with_newline) out.append(line_ending);
  };

  write_marker(out, '<', marker_length, header);
  out.append(line_ending);
  write_term('+', "side #1", hunk.side(0));
  // Sides number one more than bases, so side 0 goes first and each base is followed by the next
  // side. For k = 0 that is base(0), then side(1) labelled "side #2".
  for (std::size_t k = 0; k < hunk.num_bases(); ++k) {
    write_term('-', several_bases ? fmt::format("base #{}", k + 1) : std::string("base"),
               hunk.base(k));
    write_term('+', fmt::format("side #{}", k + 2), hunk.side(k + 1));
  }
  write_marker(out, '>', marker_length, fmt::format("{} ends", header));
  if (all_end_with_newline) out.append(line_ending);
}

}  // namespace

void write_marker(std::string& out, char marker, std::uint64_t length, std::string_view label) {
  out.append(static_cast<std::size_t>(length), marker);
  if (!label.empty()) {
    out.push_back(' ');
    out.append(label);
  }
}

void write_conflict_hunks(std::span<const Merge<std::string>> hunks, std::uint64_t marker_length,
                          std::string_view line_ending, std::string& out) {
  std::size_t num_conflicts = 0;
  // Every header states the total, so conflicts are counted before anything is written.
  for (const auto& hunk : hunks) num_conflicts += hunk.is_resolved() ? 0 : 1;
  std::size_t index = 0;
  for (const auto& hunk : hunks) {
    if (hunk.is_resolved()) {
      out.append(hunk.resolved_value());
      continue;
    }
    ++index;
    write_conflict(out, hunk, marker_length, line_ending,
                   fmt::format("conflict {} of {}", index, num_conflicts));
  }
}

}  // namespace tolv::conflicts
