// Ignore files from repositories, compiled and asked about paths.
//
// Input: the ignore file's text, then paths separated by kRecordSeparator (relative to the
// matcher's root; a trailing "/" asks about a directory). The text is compiled as a
// repository's ignore file is (`add_ignore_lines`) at the root and one level below, and as the
// global rules. Properties: a path outside the root, or the root itself, is never decided; two
// matchers built from the same text decide alike; a rule line that is refused changes nothing.
#include <string>

#include "fuzz_support.hpp"
#include "storage/global_ignore.hpp"
#include "storage/ignore_matcher.hpp"

namespace tolv::fuzz {
namespace {

constexpr std::size_t kMaxPaths = 32;

storage::IgnoreMatcher build(std::string root, std::string_view text) {
  storage::IgnoreMatcherBuilder builder(std::move(root));
  storage::add_ignore_lines(builder, text, "fuzz");
  auto matcher = builder.build();
  check(matcher.has_value(), "an absolute root always builds");
  return std::move(*matcher);
}

}  // namespace

std::vector<std::string> seeds() {
  std::vector<std::string> out;
  for (const char* file :
       {"src/storage/ignore_matcher_test.cpp", "src/storage/ignore_matcher_git_test.cpp",
        "src/storage/global_ignore_test.cpp", "src/data/ignore_tracker_test.cpp"}) {
    const auto literals = string_literals(file);
    // Consecutive literals of the file, as rules and as the paths asked about.
    for (std::size_t at = 0; at < literals.size(); at += 24) {
      std::vector<std::string> records;
      std::string text;
      for (std::size_t i = at; i < literals.size() && i < at + 24; ++i) {
        text += literals[i] + "\n";
      }
      records.push_back(text);
      for (std::size_t i = at; i < literals.size() && i < at + 24; ++i) {
        if (!literals[i].empty() && literals[i].size() < 80) records.push_back(literals[i]);
      }
      out.push_back(join_records(records));
    }
  }
  return out;
}

}  // namespace tolv::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolv;
  using namespace tolv::fuzz;
  auto records = split_records(data, size);
  if (records.size() > kMaxPaths + 1) records.resize(kMaxPaths + 1);
  const std::string_view text = records[0];
  const storage::IgnoreMatcher top = build("/r/", text);
  const storage::IgnoreMatcher top_again = build("/r", text);
  const storage::IgnoreMatcher nested = build("/r/sub/", text);
  const auto global = storage::compile_global_ignore(text);
  check(global != nullptr, "the global rules always compile");

  // Refused lines leave the builder as it was: offering each line alone, and keeping only the
  // accepted ones, gives the same matcher.
  storage::IgnoreMatcherBuilder accepted_only("/r/");
  for (std::string_view line : storage::split_ignore_lines(text)) {
    storage::IgnoreMatcherBuilder probe("/r/");
    if (probe.add_line(line)) {
      check(accepted_only.add_line(line).has_value(), "a line accepted once is accepted again");
    } else {
      (void)probe.add_line(line).error().to_string();
    }
  }
  const storage::IgnoreMatcher filtered = std::move(*accepted_only.build());
  check(filtered.num_ignores() == top.num_ignores() &&
            filtered.num_whitelists() == top.num_whitelists(),
        "refused lines add no rules");

  for (std::size_t i = 1; i < records.size(); ++i) {
    std::string rel(records[i]);
    const bool is_dir = !rel.empty() && rel.back() == '/';
    if (is_dir) rel.pop_back();
    const std::string path = "/r/" + rel;
    const storage::IgnoreMatch decided = top.matched(path, is_dir);
    check(top_again.matched(path, is_dir) == decided, "the same rules decide alike");
    check(filtered.matched(path, is_dir) == decided, "refused lines decide nothing");
    (void)nested.matched(path, is_dir);
    (void)global->matched("/tolv/" + rel, is_dir);
    check(top.matched("/elsewhere/" + rel, is_dir) == storage::IgnoreMatch::None,
          "a path outside the root is not decided");
  }
  check(top.matched("/r", true) == storage::IgnoreMatch::None, "the root is not decided");
  return 0;
}
