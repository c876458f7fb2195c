// The path API's foundation: lexical path splitting, construction, the pinned-inode map with
// its hook, and the resolution of absolute paths through the inode layer.
#include "ll/tolv_fs.hpp"

#include <algorithm>
#include <utility>

#include "base/text.hpp"

namespace tolv::ll {

namespace {

// The path as text for a message: every byte that does not start valid UTF-8 becomes U+FFFD.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const size_t n = base::decode_utf8(s, i, cp);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

FsError invalid_argument(std::string message) {
  return FsError(FsError::InvalidArgument{std::move(message)});
}

FsResult<std::vector<std::string_view>> split_path(std::string_view path, bool lenient) {
  // Names end at a NUL on the service and in every system below it: a path holding one would
  // name something other than what the caller wrote.
  if (auto refused = tolv_fs::refuse_nul(path, "path"); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  if (path.empty() || path.front() != '/') {
    return std::unexpected(
        invalid_argument("path must be absolute, got '" + lossy_utf8(path) + "'"));
  }
  std::vector<std::string_view> kept;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(start, end - start);
    start = end + 1;
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      if (!kept.empty()) {
        kept.pop_back();
      } else if (!lenient) {
        return std::unexpected(invalid_argument("cannot navigate above root directory"));
      }
      continue;
    }
    if (!base::is_valid_utf8(component)) {
      return std::unexpected(invalid_argument("invalid UTF-8 in path component"));
    }
    kept.push_back(component);
  }
  return kept;
}

// Appends `piece` after a "/" unless `out` is empty or already ends with one.
void append_piece(std::string& out, std::string_view piece) {
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(piece);
}

std::string join_absolute(std::span<const std::string_view> components) {
  std::string out = "/";
  for (std::string_view c : components) append_piece(out, c);
  return out;
}

// The path a link at `components[i]` with `target` turns the pass into: an absolute target
// replaces everything up to the link, a relative one is taken from the link's directory.
std::string substitute_link(std::span<const std::string_view> components, size_t i,
                            std::string_view target) {
  std::string out;
  if (!target.empty() && target.front() == '/') {
    out.assign(target);
  } else {
    out = join_absolute(components.first(i));
    append_piece(out, target);
  }
  // Nothing is appended when the link was the last component, so messages that name the
  // rewritten path show it without a stray trailing "/".
  for (std::string_view c : components.subspan(i + 1)) append_piece(out, c);
  return out;
}

// A lookup's failure as the walk reports it: a missing name names the pass's path, a name
// looked up below a non-directory names that non-directory.
FsError lookup_failure(LlError error, std::string_view pass_path,
                       std::span<const std::string_view> components, size_t i) {
  if (const auto* missing = error.get_if<LlError::PathNotFound>()) {
    return FsError(FsError::NotFound{std::string(pass_path), missing->why});
  }
  if (error.is<LlError::NotDirectory>()) {
    return FsError(FsError::NotDirectory{join_absolute(components.first(i))});
  }
  return FsError(std::move(error));
}

}  // namespace

namespace tolv_fs {

std::string escape_for_message(std::string_view text) {
  std::string out;
  for (char c : lossy_utf8(text)) {
    if (c == '\0') {
      out.append("\\0");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

FsResult<void> refuse_nul(std::string_view text, std::string_view what) {
  if (text.find('\0') == std::string_view::npos) return {};
  return std::unexpected(invalid_argument(std::string(what) + " contains a NUL byte: '" +
                                          escape_for_message(text) + "'"));
}

FsResult<std::vector<std::string_view>> split_absolute_path(std::string_view path) {
  auto kept = split_path(path, false);
  // The inode layer walks up from an entry to its repository for at most this many levels;
  // a path deeper than that is the caller's, and is refused before any of it is looked up.
  // Joining texts (`normalize_path`) looks nothing up and has no such bound.
  if (kept && kept->size() > kMaxParentWalkDepth) {
    return std::unexpected(
        invalid_argument("path is nested too deeply: " + std::to_string(kept->size()) +
                         " components, at most " + std::to_string(kMaxParentWalkDepth)));
  }
  return kept;
}

FsResult<std::vector<std::string_view>> normalize_path(std::string_view path) {
  return split_path(path, true);
}

}  // namespace tolv_fs

// ---- the pinned map's hook ---------------------------------------------------------------------

void PinnedInvalidator::invalidate(Invalidation what) {
  if (const auto* inode = std::get_if<Invalidation::Inode>(&what.v)) {
    // The guard leaves the map first and is released here, with the shard free.
    auto released = pinned_->remove(inode->ino);
  }
}

void PinnedInvalidator::inode_detached(uint64_t ino) { auto released = pinned_->remove(ino); }

void PinnedInvalidator::repo_changed(std::string, std::string, std::vector<data::ChangedPath>) {}

// ---- construction ------------------------------------------------------------------------------

asio::awaitable<FsResult<std::unique_ptr<TolvFs>>> TolvFs::create(base::FsConfig config,
                                                                  LlOptions options) {
  auto pinned = std::make_shared<PinnedInodes>();
  auto hook = std::make_shared<PinnedInvalidator>(pinned);
  auto ll = co_await TolvLL::create(std::move(config), std::move(hook), std::move(options));
  if (!ll) co_return std::unexpected(FsError(std::move(ll.error())));
  InodeGuard root = (*ll)->guard(kRootIno);
  co_return std::unique_ptr<TolvFs>(new TolvFs(std::move(*ll), std::move(root), std::move(pinned)));
}

// ---- resolution --------------------------------------------------------------------------------

void TolvFs::pin(InodeGuard guard) {
  const uint64_t addr = guard.addr();
  // A second pin of one inode hands its guard back, released here with the shard free.
  auto surplus = pinned_->insert_if_absent(addr, std::move(guard));
  // An inode taken out of the name space while a walk was inside it has already had its pin
  // let go; a pin taken after that would keep it until some later invalidation. The mark is
  // set before the hook runs, so it is seen here whichever came first.
  if (!surplus && ll_->stale_error(addr)) auto released = pinned_->remove(addr);
}

void ViewMarks::note(const TolvLL& ll, std::string_view org, std::string_view repo) {
  for (const auto& [key, mark] : seen) {
    if (key.first == org && key.second == repo) return;
  }
  uint64_t mark = ll.view_mark(org, repo);
  // Noted between a switch's change of backend and the end of its reset: what is read now may
  // be of neither view, even once the switch has ended, so the read counts as moved.
  if (ll.view_moved(org, repo, mark)) mark = kUnsettledView;
  seen.emplace_back(RepoKey(org, repo), mark);
}

std::vector<RepoKey> ViewMarks::moved(const TolvLL& ll) const {
  std::vector<RepoKey> out;
  for (const auto& [key, mark] : seen) {
    if (ll.view_moved(key.first, key.second, mark)) out.push_back(key);
  }
  return out;
}

bool reset_met(const FsError& error) {
  const LlError* ll = error.get_if<LlError>();
  const LlError::Stale* stale = ll ? ll->get_if<LlError::Stale>() : nullptr;
  return stale && stale->by_reset;
}

asio::awaitable<FsResult<ResolvedPath>> TolvFs::walk(std::string path, bool follow,
                                                     ViewMarks* marks) {
  // A reset of the repository during the walk leaves it inside inodes that no longer stand for
  // their paths: it starts again from the root, which finds the new ones.
  for (int attempt = 1;; ++attempt) {
    RepoKeys entered;
    auto walked = co_await walk_once(path, follow, marks, &entered);
    const bool met =
        walked ? ll_->stale_error(walked->guard.addr()).has_value() : reset_met(walked.error());
    if (!met || attempt >= kResetRetries) co_return walked;
    // The reset met may be of a repository a link led the walk into, not of the one its path
    // names: waiting for that one only, the walk would run into the same reset again at once.
    if (entered.empty()) co_await reset_settled(path);
    for (const RepoKey& key : entered) co_await ll_->reset_settled(key.first, key.second);
  }
}

asio::awaitable<void> TolvFs::reset_settled(const std::string& path) {
  auto components = tolv_fs::split_absolute_path(path);
  if (!components || components->size() < 2) co_return;
  co_await ll_->reset_settled(std::string((*components)[0]), std::string((*components)[1]));
}

asio::awaitable<FsResult<ResolvedPath>> TolvFs::walk_once(std::string path, bool follow,
                                                          ViewMarks* marks,
                                                          RepoKeys* entered) {
  std::string current = path;
  int hops = 0;
  for (;;) {
    auto components = tolv_fs::split_absolute_path(current);
    if (!components) co_return std::unexpected(std::move(components.error()));
    // Before anything of the repository this pass enters is looked up.
    if (components->size() >= 2) {
      if (marks) marks->note(*ll_, (*components)[0], (*components)[1]);
      const std::string_view org = (*components)[0];
      const std::string_view repo = (*components)[1];
      if (entered && std::none_of(entered->begin(), entered->end(), [&](const RepoKey& k) {
            return k.first == org && k.second == repo;
          })) {
        entered->emplace_back(org, repo);
      }
    }

    InodeGuard guard = ll_->guard(kRootIno);
    auto root_attr = co_await ll_->getattr(guard);
    if (!root_attr) co_return std::unexpected(FsError(std::move(root_attr.error())));
    InodeAttr attr = *root_attr;
    std::string canonical = "/";
    std::optional<std::string> substituted;

    for (size_t i = 0; i < components->size(); ++i) {
      const std::string_view name = (*components)[i];
      auto child = co_await ll_->lookup(guard, std::string(name));
      // Directories passed through stay in the table for the next walk, found or not.
      if (attr.itype == InodeType::Directory) pin(std::move(guard));
      if (!child) {
        co_return std::unexpected(
            lookup_failure(std::move(child.error()), current, *components, i));
      }
      const bool last = i + 1 == components->size();
      if (child->attr.itype == InodeType::Symlink && (!last || follow)) {
        auto target = co_await ll_->readlink(child->guard);
        if (!target) co_return std::unexpected(FsError(std::move(target.error())));
        const std::string_view text(reinterpret_cast<const char*>(target->data()), target->size());
        if (!base::is_valid_utf8(text)) {
          co_return std::unexpected(invalid_argument("invalid UTF-8 in symlink target"));
        }
        substituted = substitute_link(*components, i, text);
        break;
      }
      guard = std::move(child->guard);
      attr = child->attr;
      append_piece(canonical, name);
    }

    if (!substituted) co_return ResolvedPath{attr, std::move(guard), std::move(canonical)};
    if (++hops > kMaxSymlinkHops) co_return std::unexpected(FsError(FsError::SymlinkLoop{path}));
    // The views into `current` die here; the pass's guards went with the loop body.
    current = std::move(*substituted);
  }
}

asio::awaitable<FsResult<GuardedAttr>> TolvFs::resolve(std::string path, ViewMarks* marks) {
  auto walked = co_await walk(std::move(path), true, marks);
  if (!walked) co_return std::unexpected(std::move(walked.error()));
  co_return GuardedAttr{std::move(walked->guard), walked->attr};
}

asio::awaitable<FsResult<GuardedAttr>> TolvFs::resolve_no_follow(std::string path,
                                                                 ViewMarks* marks) {
  auto walked = co_await walk(std::move(path), false, marks);
  if (!walked) co_return std::unexpected(std::move(walked.error()));
  co_return GuardedAttr{std::move(walked->guard), walked->attr};
}

asio::awaitable<FsResult<ResolvedParent>> TolvFs::resolve_parent(std::string path) {
  if (auto refused = tolv_fs::refuse_nul(path, "path"); !refused) {
    co_return std::unexpected(std::move(refused.error()));
  }
  // The lexical parent: components without empty ones and without "." (a leading "." of a
  // relative path stays, as it is that path's only anchor).
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> components;
  const std::string_view whole(path);
  size_t start = 0;
  while (start <= whole.size()) {
    size_t end = whole.find('/', start);
    if (end == std::string_view::npos) end = whole.size();
    const std::string_view c = whole.substr(start, end - start);
    start = end + 1;
    if (c.empty()) continue;
    if (c == "." && (absolute || !components.empty())) continue;
    components.push_back(c);
  }
  if (components.empty())
    co_return std::unexpected(invalid_argument("path has no parent directory"));
  const std::string_view last = components.back();
  if (last == ".." || last == ".") {
    co_return std::unexpected(invalid_argument("path has no file name component"));
  }
  if (!base::is_valid_utf8(last))
    co_return std::unexpected(invalid_argument("invalid UTF-8 in path component"));

  // The parent as written: the path up to the end of the component before the last.
  std::string parent;
  if (components.size() >= 2) {
    const std::string_view before = components[components.size() - 2];
    parent.assign(
        whole.substr(0, static_cast<size_t>(before.data() - whole.data()) + before.size()));
  } else if (absolute) {
    parent = "/";
  }
  std::string name(last);
  auto resolved = co_await walk(std::move(parent), true);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  co_return ResolvedParent{std::move(resolved->guard), resolved->attr, std::move(name),
                           std::move(resolved->canonical)};
}

}  // namespace tolv::ll
