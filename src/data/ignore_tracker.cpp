/*
 * Decides whether repository paths are ignored, from matchers kept per directory plus an optional
 * global one. `finish_load` stores a directory's matcher and marks the directory loaded;
 * `is_ignored` asks the stored matchers from the deepest directory up and falls back to the global
 * one. `refresh` makes directories count as unloaded, yet their old matchers go on deciding until
 * a load of the current generation replaces or removes them. One shared mutex guards these tables
 * and the generation: queries share it, the two updates hold it alone.
 */
#include "data/ignore_tracker.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "storage/global_ignore.hpp"

namespace tolv::data {

using storage::IgnoreMatch;
using storage::IgnoreMatcher;

// "src/lib" gives `kIgnoreRoot` followed by "src/lib/", the root directory `kIgnoreRoot` alone;
// `query_path` puts the same prefix before the paths to be matched.
std::string dir_ignore_root(std::string_view dir_path) {
  std::string root(storage::kIgnoreRoot);
  if (!dir_path.empty()) {
    root.append(dir_path);
    root.push_back('/');
  }
  return root;
}

std::shared_ptr<const IgnoreMatcher> compile_dir_ignore(std::string_view dir_path,
                                                        std::string_view rules) {
  storage::IgnoreMatcherBuilder builder(dir_ignore_root(dir_path));
  for (std::string_view line : storage::split_ignore_lines(rules)) {
    // A refused line is no rule; unlike the global file, a repository's files are not ours to
    // report on.
    (void)builder.add_line(line);
  }
  auto built = builder.build();
  if (!built) return nullptr;
  return std::make_shared<const IgnoreMatcher>(std::move(*built));
}

namespace {

// The matchers' form of `path`, built in a buffer of the calling thread: no allocation per
// decision once the buffer has grown. Valid until the thread's next call.
std::string_view query_path(std::string_view path) {
  thread_local std::string q;
  q.assign(storage::kIgnoreRoot);
  q.append(path);
  return q;
}

}  // namespace

bool global_ignores(const IgnoreMatcher* global, std::string_view path, bool is_dir) {
  if (global == nullptr) return false;
  return global->matched(query_path(path), is_dir) == IgnoreMatch::Ignore;
}

IgnoreTracker::IgnoreTracker(std::shared_ptr<const IgnoreMatcher> global, uint64_t generation)
    : global_(std::move(global)), generation_(generation) {}

bool IgnoreTracker::is_ignored(std::string_view path, bool is_dir) const {
  const std::string_view query = query_path(path);
  {
    std::shared_lock lk(mu_);
    if (!matchers_.empty()) {
      // The directories on the path, deepest first, down to the repository root ("").
      std::string_view dir = path;
      for (;;) {
        const size_t slash = dir.rfind('/');
        // "a/b/c.txt" leads to "a/b", then "a", then "". The path itself is not looked up, so a
        // directory's own rules never decide about that directory.
        dir = slash == std::string_view::npos ? std::string_view() : dir.substr(0, slash);
        if (auto it = matchers_.find(dir); it != matchers_.end()) {
          switch (it->second->matched(query, is_dir)) {
            case IgnoreMatch::Ignore:
              return true;
            // Ends the search: a deeper exception overrules both the directories above it and the
            // global rules.
            case IgnoreMatch::Whitelist:
              return false;
            case IgnoreMatch::None:
              break;
          }
        }
        if (dir.empty()) break;
      }
    }
  }
  return global_ != nullptr && global_->matched(query, is_dir) == IgnoreMatch::Ignore;
}

bool IgnoreTracker::is_loaded(std::string_view dir_path) const {
  std::shared_lock lk(mu_);
  return loaded_.contains(dir_path);
}

uint64_t IgnoreTracker::generation() const {
  std::shared_lock lk(mu_);
  return generation_;
}

std::vector<std::string> IgnoreTracker::rule_dirs_below(std::string_view dir_path) const {
  std::vector<std::string> below;
  std::shared_lock lk(mu_);
  for (const auto& [dir, matcher] : matchers_) {
    if (dir.empty() || dir.size() <= dir_path.size()) continue;
    // The slash test keeps "src2" from counting as below "src"; the length test before it keeps
    // the index in range.
    if (!dir_path.empty() && !(dir.starts_with(dir_path) && dir[dir_path.size()] == '/')) continue;
    below.push_back(dir);
  }
  return below;
}

void IgnoreTracker::finish_load(std::string dir_path, std::shared_ptr<const IgnoreMatcher> matcher,
                                uint64_t generation, const std::vector<std::string>& gone) {
  std::unique_lock lk(mu_);
  // A load begun before the last refresh may only fill a gap: it replaces no matcher, revives no
  // directory recorded as gone, and leaves the directory unloaded.
  if (generation < generation_) {
    if (matcher != nullptr && !gone_.contains(dir_path)) {
      matchers_.try_emplace(std::move(dir_path), std::move(matcher));
    }
    return;
  }
  // Whatever the directory's own outcome, its listing says what is no longer below it.
  for (const std::string& dir : gone) {
    if (auto it = matchers_.find(dir); it != matchers_.end()) matchers_.erase(it);
    if (auto it = loaded_.find(dir); it != loaded_.end()) loaded_.erase(it);
    gone_.insert(dir);
  }
  // The first load of a generation wins; a later one has only its `gone` list applied.
  if (loaded_.contains(dir_path)) return;
  if (auto it = gone_.find(dir_path); it != gone_.end()) gone_.erase(it);
  if (matcher != nullptr) {
    matchers_.insert_or_assign(dir_path, std::move(matcher));
  } else {
    // Without rules now, the directory must lose the matcher that `refresh` left in place.
    matchers_.erase(dir_path);
  }
  loaded_.insert(std::move(dir_path));
}

void IgnoreTracker::refresh(uint64_t generation) {
  std::unique_lock lk(mu_);
  generation_ = std::max(generation_, generation);
  loaded_.clear();
}

size_t IgnoreTracker::matcher_count() const {
  std::shared_lock lk(mu_);
  return matchers_.size();
}

size_t IgnoreTracker::loaded_count() const {
  std::shared_lock lk(mu_);
  return loaded_.size();
}

}  // namespace tolv::data
