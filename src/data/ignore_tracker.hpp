// `IgnoreTracker`: the ignore rules of one open repository, as far as its directories have been
// loaded.
//
// A tracker holds one compiled matcher per directory whose ".gitignore"/".tolvignore" produced
// rules, the set of directories whose ignore files have been processed (with or without rules),
// and the file system's shared global matcher. A directory's matcher is rooted at that directory
// ("/tolv/" for the repository root, "/tolv/a/b/" for "a/b") and every query passes
// "/tolv/" + the repository-relative path, so each directory's rules act relative to it, as in
// git, and the global rules relative to the repository root.
//
// A tracker only learns directories, and is dropped whole when the repository switches to
// another change (`TolvData::clear_ignore_tracker`). When the tree changes under the same change
// (an update of a session's document) it is refreshed instead (`refresh`): every directory is
// read again at its next load, and until then its rules as last read keep answering, so that no
// decision in between finds the rules of a directory missing. A directory that has left the tree
// is never loaded again, so its rules go when its parent is loaded and lists no directory of
// that name: paths written there afterwards are decided as the tree now stands, by the rules
// above it. The data layer does the loading (reading the blobs, tolv_data_ignore.cpp); the
// tracker only stores and decides.
//
// Thread-safety: every member may be called from any thread at once. A decision never waits for
// a load: it sees the matchers recorded so far, each one whole or not at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "storage/ignore_matcher.hpp"

namespace tolv::data {

// The names of a directory's ignore files, in the order their rules are joined: the
// ".tolvignore" rules come later and so win over the ".gitignore" rules they contradict.
inline constexpr std::string_view kIgnoreFileNames[] = {".gitignore", ".tolvignore"};

// The matcher root of directory `dir_path` (repository-relative, "" for the root): "/tolv/" or
// "/tolv/{dir_path}/".
std::string dir_ignore_root(std::string_view dir_path);

// Compiles the joined rule text of directory `dir_path` into a matcher rooted at that directory.
// Lines the builder refuses are skipped silently (the other lines apply); null when building
// fails.
std::shared_ptr<const storage::IgnoreMatcher> compile_dir_ignore(std::string_view dir_path,
                                                                 std::string_view rules);

// The global rules' answer alone for a repository-relative path: true only for an ignore
// answer; false without a global matcher.
bool global_ignores(const storage::IgnoreMatcher* global, std::string_view path, bool is_dir);

class IgnoreTracker {
 public:
  // `global`: the file system's global matcher, shared; null when the global rules did not
  // compile.
  // `generation`: where the owner's count of rule changes stands (see `finish_load`).
  explicit IgnoreTracker(std::shared_ptr<const storage::IgnoreMatcher> global,
                         uint64_t generation = 0);
  IgnoreTracker(const IgnoreTracker&) = delete;
  IgnoreTracker& operator=(const IgnoreTracker&) = delete;

  // Whether repository-relative `path` is ignored; `is_dir` says whether the path itself is a
  // directory (its parents always are). The loaded directories on the path are asked deepest
  // first, each with its own matcher: an ignore answer gives true, a whitelist answer false, no
  // answer moves on to the next directory up. When none answers, the global rules decide (an
  // ignore answer gives true). No input or output.
  bool is_ignored(std::string_view path, bool is_dir) const;

  // Whether the ignore files of `dir_path` have been processed since the last refresh.
  bool is_loaded(std::string_view dir_path) const;

  // The generation of the tracker's creation or last refresh: a load notes the owner's count
  // before it lists the directory, and hands it to `finish_load`.
  uint64_t generation() const;

  // The directories below `dir_path` (all of them for the root, "") that have rules of their
  // own: those a listing of `dir_path` may show gone.
  std::vector<std::string> rule_dirs_below(std::string_view dir_path) const;

  // Records the outcome of loading `dir_path` from a listing read at `generation`: its matcher
  // (null: the directory has no rules) takes the place of what the directory had before the
  // last refresh; of two loads since, the first one stays. Then the directory counts as loaded.
  // `gone`: directories below `dir_path` that the same listing shows are no longer there (no
  // directory of that name on their way); their rules go with them, and until one of them is
  // loaded again, from a listing that holds it, it has none.
  // A listing read before the last refresh may hold the older rules: it only fills a directory
  // that has no matcher at all and has not been found gone, and leaves it to be loaded again;
  // it removes nothing.
  void finish_load(std::string dir_path, std::shared_ptr<const storage::IgnoreMatcher> matcher,
                   uint64_t generation, const std::vector<std::string>& gone = {});

  // Every directory is to be read again at its next load, from a listing read at `generation`
  // or later; until then its last rules hold.
  void refresh(uint64_t generation);

  const std::shared_ptr<const storage::IgnoreMatcher>& global() const { return global_; }
  // The number of directories with a matcher / processed.
  size_t matcher_count() const;
  size_t loaded_count() const;

 private:
  // Lookups by string_view without building a string.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using MatcherMap = std::unordered_map<std::string, std::shared_ptr<const storage::IgnoreMatcher>,
                                        TextHash, std::equal_to<>>;
  using DirSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

  const std::shared_ptr<const storage::IgnoreMatcher> global_;
  mutable std::shared_mutex mu_;  // guards the two below; held only for a lookup or an insert
  MatcherMap matchers_;
  DirSet loaded_;  // since the last refresh
  DirSet gone_;    // found gone, and not loaded since: a late listing of old rules stays out
  uint64_t generation_;
};

}  // namespace tolv::data
