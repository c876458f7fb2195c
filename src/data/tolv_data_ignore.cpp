// TolvData: the per-repository ignore trackers: creating them, loading a directory's ignore
// files from the repository's tree, deciding, and dropping (a switch) or refreshing (the tree
// changed under the same change) a tracker on reset.
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/text.hpp"
#include "data/ignore_tracker.hpp"
#include "data/tolv_data.hpp"
#include "runtime/trace.hpp"

namespace tolv::data {

namespace trace = runtime::trace;
using trace::Level;

namespace {

// Ignore-file content that is not UTF-8: the bytes, and where the first bad sequence starts.
struct NonUtf8Text {
  std::vector<uint8_t> bytes;
  size_t valid_up_to = 0;

  // NonUtf8Text { bytes: [104, 255], valid_up_to: 1 }
  void debug_fmt(base::DebugWriter& w) const {
    w.record("NonUtf8Text").field("bytes", bytes).field("valid_up_to", valid_up_to).finish();
  }
};

// What some editors put before a UTF-8 text's first line.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The offset of the first byte sequence of `text` that is not UTF-8, or none.
std::optional<size_t> first_non_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    const size_t n = base::decode_utf8(text, i, cp);
    if (n == 0) return i;
    i += n;
  }
  return std::nullopt;
}

// One ignore file of a directory, taken from its listing.
struct IgnoreBlob {
  std::string_view name;  // one of kIgnoreFileNames
  base::CommitId oid;
};

// The ignore files of a directory listing in reading order: for each name the first entry so
// named, when it is a file (a subdirectory or a conflicted entry of that name counts as none).
std::vector<IgnoreBlob> ignore_blobs(const std::vector<TreeItem>& entries) {
  std::vector<IgnoreBlob> found;
  for (std::string_view name : kIgnoreFileNames) {
    for (const auto& e : entries) {
      if (e.name != name) continue;
      if (const auto* blob = std::get_if<TreeItem::Blob>(&e.object)) {
        found.push_back(IgnoreBlob{name, blob->oid});
      }
      break;
    }
  }
  return found;
}

// The component of `dir`, a directory below `dir_path`, right below `dir_path`.
std::string_view first_below(std::string_view dir, std::string_view dir_path) {
  const size_t start = dir_path.empty() ? 0 : dir_path.size() + 1;
  return dir.substr(start, dir.find('/', start) - start);
}

// The directories below `dir_path` with rules in `tracker` whose way down `entries` (the listing
// of `dir_path`) no longer holds: no subdirectory of that name, or a file in its place.
std::vector<std::string> gone_below(const IgnoreTracker& tracker, std::string_view dir_path,
                                    const std::vector<TreeItem>& entries) {
  std::vector<std::string> below = tracker.rule_dirs_below(dir_path);
  if (below.empty()) return below;
  std::unordered_set<std::string_view> subdirs;
  for (const auto& e : entries) {
    if (std::holds_alternative<TreeItem::Tree>(e.object)) subdirs.insert(e.name);
  }
  std::vector<std::string> gone;
  for (std::string& dir : below) {
    if (!subdirs.contains(first_below(dir, dir_path))) gone.push_back(std::move(dir));
  }
  return gone;
}

asio::awaitable<void> load_dir_rules(std::shared_ptr<TolvData> self, std::string org,
                                     std::string repo, std::string dir_path,
                                     std::vector<IgnoreBlob> files, std::vector<std::string> gone,
                                     uint64_t generation) {
  auto tracker = co_await self->get_or_create_ignore_tracker(org, repo);
  if (tracker->is_loaded(dir_path)) co_return;

  std::string rules;
  for (const auto& file : files) {
    auto blob = co_await self->read_blob(org, repo, file.oid, 0, 0);
    if (!blob) {
      trace::event(Level::Warn, kDataTarget, "failed to read ignore blob",
                   {trace::field("err", trace::debug(blob.error())),
                    trace::field("name", file.name), trace::field("dir_path", dir_path)});
      continue;
    }
    if (auto bad = first_non_utf8(*blob)) {
      const NonUtf8Text err{std::vector<uint8_t>(blob->begin(), blob->end()), *bad};
      trace::event(Level::Warn, kDataTarget, "non-utf8 ignore blob, skipping",
                   {trace::field("err", trace::debug(err)), trace::field("name", file.name),
                    trace::field("dir_path", dir_path)});
      continue;
    }
    // Each file may start with a byte-order mark of its own; one left inside the joined text
    // would become part of that file's first rule.
    std::string_view text(*blob);
    if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
    // The line feed keeps a last line without one apart from the next file's first line.
    if (!rules.empty()) rules.push_back('\n');
    rules.append(text);
  }

  if (rules.empty()) {
    tracker->finish_load(std::move(dir_path), nullptr, generation, gone);
    co_return;
  }
  trace::event(Level::Debug, kDataTarget, "loaded per-dir ignore rules",
               {trace::field("dir_path", dir_path),
                trace::field("bytes", static_cast<uint64_t>(rules.size()))});
  auto matcher = compile_dir_ignore(dir_path, rules);
  tracker->finish_load(std::move(dir_path), std::move(matcher), generation, gone);
}

}  // namespace

asio::awaitable<std::shared_ptr<IgnoreTracker>> TolvData::get_or_create_ignore_tracker(
    std::string org, std::string repo) {
  auto span = trace::span(Level::Debug, kDataTarget, "TolvData::get_or_create_ignore_tracker",
                          {trace::field("org", org), trace::field("repo", repo)});
  std::lock_guard lk(mu_);
  auto [it, inserted] = trackers_.try_emplace(RepoKey{std::move(org), std::move(repo)});
  if (inserted) it->second = std::make_shared<IgnoreTracker>(global_, ignore_generation_.load());
  co_return it->second;
}

// Not a coroutine itself: the ignore files, and the directories with rules that the listing no
// longer holds, are picked from the borrowed listing before anything suspends, so the caller's
// listing need not outlive the first step.
asio::awaitable<void> TolvData::load_dir_ignore_rules(std::string org, std::string repo,
                                                      std::string dir_path,
                                                      const std::vector<TreeItem>& entries,
                                                      uint64_t listed_at) {
  std::vector<std::string> gone;
  {
    std::shared_ptr<IgnoreTracker> tracker;
    {
      std::lock_guard lk(mu_);
      if (auto it = trackers_.find(RepoKey{org, repo}); it != trackers_.end()) tracker = it->second;
    }
    // A tracker made by this load has no rules below the directory yet.
    if (tracker && !tracker->is_loaded(dir_path)) gone = gone_below(*tracker, dir_path, entries);
  }
  return load_dir_rules(shared_from_this(), std::move(org), std::move(repo), std::move(dir_path),
                        ignore_blobs(entries), std::move(gone), listed_at);
}

asio::awaitable<void> TolvData::load_dir_ignore_rules_of(std::string org, std::string repo,
                                                         std::string dir_path, base::CommitId oid,
                                                         uint64_t listed_at) {
  auto tracker = co_await get_or_create_ignore_tracker(org, repo);
  if (tracker->is_loaded(dir_path)) co_return;
  auto state = co_await repo_state(org, repo);
  if (!state) co_return;
  std::vector<IgnoreBlob> files;
  std::vector<std::string> gone;
  if (state->backend->is_cacheable()) {
    // One cached listing, as the caller's own would have been.
    auto listing = co_await list_tree(org, repo, oid);
    if (!listing) co_return;
    files = ignore_blobs(*listing);
    gone = gone_below(*tracker, dir_path, *listing);
  } else {
    for (std::string_view name : kIgnoreFileNames) {
      auto found = co_await find_entry(org, repo, oid, dir_path, std::string(name));
      if (!found) co_return;  // left unloaded: the next lookup tries again
      if (!*found) continue;
      if (const auto* blob = std::get_if<TreeItem::Blob>(&(*found)->object)) {
        files.push_back(IgnoreBlob{name, blob->oid});
      }
    }
    // The directories below with rules whose way down this directory no longer holds: one name
    // asked for each, not the whole listing.
    std::unordered_map<std::string, bool> held;
    for (std::string& dir : tracker->rule_dirs_below(dir_path)) {
      std::string first(first_below(dir, dir_path));
      auto known = held.find(first);
      if (known == held.end()) {
        auto found = co_await find_entry(org, repo, oid, dir_path, first);
        if (!found) co_return;
        const bool is_dir = *found && std::holds_alternative<TreeItem::Tree>((*found)->object);
        known = held.emplace(std::move(first), is_dir).first;
      }
      if (!known->second) gone.push_back(std::move(dir));
    }
  }
  co_await load_dir_rules(shared_from_this(), std::move(org), std::move(repo), std::move(dir_path),
                          std::move(files), std::move(gone), listed_at);
}

uint64_t TolvData::ignore_generation() const { return ignore_generation_.load(); }

asio::awaitable<bool> TolvData::is_ignored(std::string org, std::string repo, std::string path,
                                           bool is_dir) const {
  auto span = trace::span(Level::Debug, kDataTarget, "TolvData::is_ignored",
                          {trace::field("org", org), trace::field("repo", repo),
                           trace::field("path", path), trace::field("is_dir", is_dir)});
  std::shared_ptr<IgnoreTracker> tracker;
  {
    std::lock_guard lk(mu_);
    if (auto it = trackers_.find(RepoKey{std::move(org), std::move(repo)}); it != trackers_.end()) {
      tracker = it->second;
    }
  }
  // Before the repository's first directory load (and right after a reset) no directory rules
  // are known, but the global rules hold for every repository all the same: editor and system
  // clutter must not reach the service just because no directory has been listed yet.
  if (tracker == nullptr) co_return global_ignores(global_.get(), path, is_dir);
  co_return tracker->is_ignored(path, is_dir);
}

void TolvData::clear_ignore_tracker(std::string_view org, std::string_view repo) {
  auto span = trace::span(Level::Debug, kDataTarget, "TolvData::clear_ignore_tracker",
                          {trace::field("org", org), trace::field("repo", repo)});
  std::shared_ptr<IgnoreTracker> dropped;
  {
    std::lock_guard lk(mu_);
    // A listing read before this is of the rules left behind: a tracker made after it does not
    // take it as its own.
    ++ignore_generation_;
    auto it = trackers_.find(RepoKey{std::string(org), std::string(repo)});
    if (it == trackers_.end()) return;
    dropped = std::move(it->second);
    trackers_.erase(it);
  }
  // A load still running finishes into `dropped`; its result goes with it.
}

void TolvData::refresh_ignore_tracker(std::string_view org, std::string_view repo) {
  auto span = trace::span(Level::Debug, kDataTarget, "TolvData::refresh_ignore_tracker",
                          {trace::field("org", org), trace::field("repo", repo)});
  std::lock_guard lk(mu_);
  const uint64_t generation = ++ignore_generation_;
  auto it = trackers_.find(RepoKey{std::string(org), std::string(repo)});
  if (it != trackers_.end()) it->second->refresh(generation);
}

}  // namespace tolv::data
