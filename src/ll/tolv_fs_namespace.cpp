// Removing, copying and moving by path, and attributes and links by path: `rm`, `cp`, `mv`,
// `exists`, `stat`, `lstat`, `realpath`, `chmod`, `utimes`, `symlink`, `link` and `readlink` of
// the binding.
//
// Recursive removal and copy walk the tree with a work stack on the heap, so a deep tree does not
// deepen the call stack; every step resolves its path from the root again. The first failure
// ends the operation and what was done before it stays done.
#include <cerrno>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "ll/tolv_fs.hpp"

namespace tolv::ll {

namespace {

FsError invalid_argument(std::string message) {
  return FsError(FsError::InvalidArgument{std::move(message)});
}

std::string child_path(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// Whether two paths name the same place component by component.
bool same_components(std::string_view a, std::string_view b) {
  auto ca = tolv_fs::split_absolute_path(a);
  auto cb = tolv_fs::split_absolute_path(b);
  return ca && cb && *ca == *cb;
}

// The path without its last component ("/" for a top-level name), or nothing for the root.
std::optional<std::string> lexical_parent(std::string_view path) {
  auto components = tolv_fs::split_absolute_path(path);
  if (!components || components->empty()) return std::nullopt;
  std::string parent = "/";
  for (size_t i = 0; i + 1 < components->size(); ++i) {
    if (i > 0) parent.push_back('/');
    parent.append((*components)[i]);
  }
  return parent;
}

// The service's answer that the path a removal named is not in the change: a call whose answer
// was lost removed or moved it already, and this process's view has not caught up yet.
bool gone_at_service(const FsError& error) {
  const LlError* ll = error.get_if<LlError>();
  const auto* data = ll ? ll->get_if<errors::DataError>() : nullptr;
  const auto* sdk = data ? data->get_if<errors::ErrorWithContext>() : nullptr;
  const auto* vcs = sdk ? sdk->source.vcs() : nullptr;
  return vcs && sdk->context.op() == "delete_path" && vcs->status().code() == sdk::GrpcCode::NotFound;
}

// A name that is not there (any more): by the path API's own check, the inode layer's, or the
// service's.
bool gone(const FsError& error) {
  if (error.is<FsError::NotFound>() || gone_at_service(error)) return true;
  const LlError* ll = error.get_if<LlError>();
  return ll && ll->get_if<LlError::PathNotFound>();
}

bool not_empty(const FsError& error) {
  const LlError* ll = error.get_if<LlError>();
  return ll && ll->get_if<LlError::NotEmpty>();
}

// A directory that the service found holding entries: a listing here may have been behind.
bool not_empty_at_service(const FsError& error) {
  const LlError* ll = error.get_if<LlError>();
  const auto* full = ll ? ll->get_if<LlError::NotEmpty>() : nullptr;
  return full && full->at_service;
}

FsResult<void> refuse_nul_in(std::string_view from, std::string_view to) {
  if (auto refused = tolv_fs::refuse_nul(from, "path"); !refused) return refused;
  return tolv_fs::refuse_nul(to, "path");
}

// What an inode-layer step on a resolved path met when the path changed under it: a reset took
// an inode on the way out (the path still names what it named: resolve it again), or the entry
// left the name space (a removal or rename, of a peer's too) and the path is gone.
enum class Meanwhile { Nothing, Reset, Gone };

Meanwhile met_meanwhile(const FsError& error, uint64_t* stale_addr = nullptr) {
  const LlError* ll = error.get_if<LlError>();
  if (!ll) return Meanwhile::Nothing;
  if (const auto* stale = ll->get_if<LlError::Stale>()) {
    if (stale_addr) *stale_addr = stale->addr;
    return stale->by_reset ? Meanwhile::Reset : Meanwhile::Gone;
  }
  if (ll->get_if<LlError::PathNotFound>()) return Meanwhile::Gone;
  return Meanwhile::Nothing;
}

// The trees of the directories a recursive walk is inside, innermost first, each with its path.
struct TreesAbove {
  base::CommitId tree;
  std::string path;
  std::shared_ptr<const TreesAbove> up;
};

// The trees above the directory `dir` with its own added. A directory whose tree is one of the
// trees above it (a tree that holds itself, which only a broken or hostile service can send)
// would make the walk go on for ever: that is refused, naming the `walk` ("copy", "removal")
// that `doing` ("copy", "remove") `top` would start. A directory with no tree of its own (made
// here) or that does not resolve adds nothing; an empty tree holds nothing and adds nothing.
asio::awaitable<FsResult<std::shared_ptr<const TreesAbove>>> enter_tree(
    TolvFs& fs, const std::string& dir, std::shared_ptr<const TreesAbove> above,
    std::string_view doing, std::string_view top, std::string_view walk) {
  auto resolved = co_await fs.resolve(dir);
  if (!resolved) co_return above;
  auto entry = fs.ll()->entry_copy(resolved->guard.addr());
  auto tree = entry ? entry->backing.tree_id() : std::nullopt;
  if (!tree || *tree == data::kEmptyTree) co_return above;
  for (const TreesAbove* a = above.get(); a; a = a->up.get()) {
    if (a->tree != *tree) continue;
    co_return std::unexpected(invalid_argument(
        "cannot " + std::string(doing) + " '" + std::string(top) + "': its directory '" + dir +
        "' is the tree " + tree->to_string() + " of '" + a->path +
        "' above it again (the service's tree holds itself), so the " + std::string(walk) +
        " would never end"));
  }
  co_return std::make_shared<const TreesAbove>(TreesAbove{*tree, dir, std::move(above)});
}

}  // namespace

// ---- rm ----------------------------------------------------------------------------------------

asio::awaitable<FsResult<void>> TolvFs::rm_once(std::string path, bool recursive, bool force) {
  bool is_dir = false;
  {
    // A link is removed itself, never what it points at.
    auto target = co_await resolve_no_follow(path);
    if (!target) {
      if (force && target.error().is<FsError::NotFound>()) co_return FsResult<void>();
      co_return std::unexpected(std::move(target.error()));
    }
    is_dir = target->attr.itype == InodeType::Directory;
  }
  // One entry, by its path: a reset met on the way resolves the path again, and an entry that
  // left meanwhile is a path not found, as it is to the resolution above.
  auto remove_path = [](TolvFs* self, std::string path,
                        bool dir) -> asio::awaitable<FsResult<void>> {
    for (int attempt = 1;; ++attempt) {
      auto parent = co_await self->resolve_parent(path);
      if (!parent) co_return std::unexpected(std::move(parent.error()));
      LlResult<void> removed;
      if (dir) {
        // Only a name that showed a directory, once its contents are gone: an own entry of
        // another kind that it hid goes with it.
        removed = co_await self->ll_->rmdir(parent->guard, std::move(parent->name), true);
      } else {
        removed = co_await self->ll_->unlink(parent->guard, std::move(parent->name));
      }
      if (removed) co_return FsResult<void>();
      FsError failed(std::move(removed.error()));
      const Meanwhile met = met_meanwhile(failed);
      if (met == Meanwhile::Gone) co_return std::unexpected(FsError(FsError::NotFound{path}));
      if (met == Meanwhile::Nothing || attempt >= kResetRetries) {
        co_return std::unexpected(std::move(failed));
      }
      co_await self->reset_settled(path);
    }
  };
  auto unlink_path = [remove_path](TolvFs* self, std::string path) {
    return remove_path(self, std::move(path), false);
  };
  // Below the directory being removed, a name already gone is as good as removed: a reset drops
  // a directory that only existed here (one emptied by the removal itself, whose tree the
  // service no longer has), a peer may have removed a name first, and a call whose answer was
  // lost may have removed or moved it at the service before this process learnt of it.
  bool behind = false;  // the service held less than a listing here showed
  auto removed_below = [remove_path, &behind](TolvFs* self, std::string path,
                                              bool dir) -> asio::awaitable<FsResult<void>> {
    auto removed = co_await remove_path(self, std::move(path), dir);
    if (!removed && (gone_at_service(removed.error()) || not_empty_at_service(removed.error()))) {
      behind = true;
    }
    if (!removed && gone(removed.error())) co_return FsResult<void>();
    co_return removed;
  };
  if (!is_dir) co_return co_await unlink_path(this, std::move(path));
  if (!recursive) co_return std::unexpected(FsError(FsError::IsDirectory{std::move(path)}));
  // The root, an organisation or a repository root cannot be removed: refused before anything
  // below it is, rather than by the last step after everything below it is gone.
  {
    auto parent = co_await resolve_parent(path);
    if (!parent) co_return std::unexpected(std::move(parent.error()));
    if (ll_->is_protected(parent->guard.addr())) {
      co_return std::unexpected(
          FsError(LlError(LlError::OutsideRepoInterior{parent->guard.addr()})));
    }
  }

  // Depth first, post-order: files go as soon as their directory is listed, a directory once
  // everything below it is gone, the caller's directory last. Once the service has answered that
  // a listed name was gone, the listings were behind what it holds (a move whose answer was lost
  // put the name elsewhere in the directory): a directory then found not empty is listed again,
  // from the snapshots its removals took since. So too when the service holds entries in a
  // directory whose listing here lacked them (a write whose answer was lost made them): the view
  // now shows them, and the next listing finds them.
  // A directory whose tree holds itself is refused when the walk reaches it, before anything in
  // it is removed.
  struct Pending {
    std::string path;
    bool visited;
    int listed = 0;
    std::shared_ptr<const TreesAbove> above;  // the trees of the directories above it
  };
  constexpr int kListings = 3;
  std::vector<Pending> stack;
  stack.push_back({path, false, 0, nullptr});
  while (!stack.empty()) {
    Pending top = std::move(stack.back());
    stack.pop_back();
    if (top.visited) {
      auto removed = co_await removed_below(this, top.path, true);
      if (!removed && behind && not_empty(removed.error()) && top.listed < kListings) {
        stack.push_back({std::move(top.path), false, top.listed, std::move(top.above)});
        continue;
      }
      if (!removed || same_components(top.path, path)) co_return removed;
      continue;
    }
    auto inside = co_await enter_tree(*this, top.path, top.above, "remove", path, "removal");
    if (!inside) co_return std::unexpected(std::move(inside.error()));
    stack.push_back({top.path, true, top.listed + 1, std::move(top.above)});
    auto listed = co_await readdir_once(top.path);
    if (!listed && gone(listed.error())) continue;  // gone with everything below it
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    for (const ListedName& entry : *listed) {
      std::string child = child_path(top.path, entry.name);
      if (entry.kind == InodeType::Directory) {
        stack.push_back({std::move(child), false, 0, *inside});
      } else {
        auto removed = co_await removed_below(this, std::move(child), false);
        if (!removed) co_return removed;
      }
    }
  }
  co_return FsResult<void>();
}

// ---- cp ----------------------------------------------------------------------------------------

asio::awaitable<FsResult<void>> TolvFs::cp_once(std::string from, std::string to, bool recursive,
                                                std::set<RepoKey> held) {
  // Both paths are checked before either is used, so that nothing is read for a copy that
  // cannot be written.
  if (auto refused = refuse_nul_in(from, to); !refused) {
    co_return std::unexpected(std::move(refused.error()));
  }
  std::string source_canonical;
  {
    auto source = co_await walk(from, true);
    if (!source) co_return std::unexpected(std::move(source.error()));
    if (source->attr.itype != InodeType::Directory) {
      auto bytes = co_await read_inode(from);
      if (!bytes) co_return std::unexpected(std::move(bytes.error()));
      co_return co_await write_within(std::move(to), std::move(*bytes), &held);
    }
    source_canonical = std::move(source->canonical);
  }
  if (!recursive) co_return std::unexpected(FsError(FsError::IsDirectory{std::move(from)}));

  // A destination inside the source would show up in the source's own listings and the copy
  // would never run out of work. The destination's parent is taken through its links, as the
  // copy's mkdir will take it; a parent that does not resolve fails in that mkdir.
  if (auto parent = lexical_parent(to)) {
    auto components = tolv_fs::split_absolute_path(to);
    auto walked = co_await walk(*parent, true);
    if (walked && components && !components->empty()) {
      const std::string dest = child_path(walked->canonical, components->back());
      if (dest == source_canonical || dest.starts_with(child_path(source_canonical, ""))) {
        co_return std::unexpected(
            invalid_argument("cannot copy '" + from + "' into itself, to '" + to + "'"));
      }
    }
  }

  // A directory the copy made exists only here until a file is written below it, and a reset
  // drops such directories: one that vanished so is made again, with whatever led to it.
  using Step = std::function<asio::awaitable<FsResult<void>>()>;
  static constexpr auto make_dir = [](TolvFs* self, std::string dir,
                                      bool top) -> asio::awaitable<FsResult<void>> {
    Step one = [self, dir] { return self->mkdir_one(dir); };
    auto made = co_await self->through_resets(dir, std::move(one));
    if (made || top || !gone(made.error())) co_return made;
    Step all = [self, dir] { return self->mkdir_all(dir); };
    co_return co_await self->through_resets(dir, std::move(all));
  };
  auto link_again = [](TolvFs* self, std::string target,
                       std::string at) -> asio::awaitable<FsResult<void>> {
    Step link = [self, target, at] { return self->symlink_once(target, at); };
    auto linked = co_await self->through_resets(at, link);
    if (linked || !gone(linked.error())) co_return linked;
    auto parent = lexical_parent(at);
    if (!parent) co_return linked;
    if (auto made = co_await make_dir(self, *parent, false); !made) co_return made;
    co_return co_await self->through_resets(at, std::move(link));
  };

  // The source's directories are listed before anything is written, so that a directory whose
  // tree holds itself is refused with nothing written.
  struct Pending {
    std::string from;
    std::string to;
    std::shared_ptr<const TreesAbove> above;
  };
  struct Dir {
    std::string from;
    std::string to;
    std::vector<ListedName> entries;
  };
  const std::string top_to = to;
  const std::string top_from = from;
  std::vector<Dir> dirs;
  std::vector<Pending> stack;
  stack.push_back({std::move(from), std::move(to), nullptr});
  while (!stack.empty()) {
    Pending top = std::move(stack.back());
    stack.pop_back();
    const bool is_top = top.to == top_to;
    auto above =
        co_await enter_tree(*this, top.from, std::move(top.above), "copy", top_from, "copy");
    if (!above) co_return std::unexpected(std::move(above.error()));
    auto listed = co_await readdir_once(top.from);
    // A source directory below the top that a reset dropped existed only here, and empty.
    if (!listed && !is_top && gone(listed.error())) listed.emplace();
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    for (const ListedName& entry : *listed) {
      if (entry.kind != InodeType::Directory) continue;
      stack.push_back({child_path(top.from, entry.name), child_path(top.to, entry.name), *above});
    }
    dirs.push_back({std::move(top.from), std::move(top.to), std::move(*listed)});
  }

  // Each directory is made before what it holds (the listing above is in that order).
  for (const Dir& dir : dirs) {
    const bool is_top = dir.to == top_to;
    if (auto made = co_await make_dir(this, dir.to, is_top); !made) co_return made;
    for (const ListedName& entry : dir.entries) {
      if (entry.kind == InodeType::Directory) continue;
      std::string child_from = child_path(dir.from, entry.name);
      std::string child_to = child_path(dir.to, entry.name);
      if (entry.kind == InodeType::Symlink) {
        // Links inside the tree are copied as links, with the same target text.
        auto target = co_await readlink_once(std::move(child_from));
        if (!target) co_return std::unexpected(std::move(target.error()));
        if (auto linked = co_await link_again(this, std::move(*target), std::move(child_to));
            !linked) {
          co_return linked;
        }
      } else {
        auto bytes = co_await read_inode(std::move(child_from));
        if (!bytes) co_return std::unexpected(std::move(bytes.error()));
        auto written = co_await write_within(std::move(child_to), std::move(*bytes), &held);
        if (!written) {
          co_return written;
        }
      }
    }
  }
  co_return FsResult<void>();
}

asio::awaitable<FsResult<void>> TolvFs::through_resets(
    const std::string& path, std::function<asio::awaitable<FsResult<void>>()> step) {
  for (int attempt = 1;; ++attempt) {
    auto done = co_await step();
    if (done || attempt >= kResetRetries || !reset_met(done.error())) co_return done;
    co_await reset_settled(path);
  }
}

// ---- mv ----------------------------------------------------------------------------------------

asio::awaitable<FsResult<void>> TolvFs::mv_once(std::string from, std::string to) {
  if (auto refused = refuse_nul_in(from, to); !refused) {
    co_return std::unexpected(std::move(refused.error()));
  }
  // A reset met on the way resolves both paths again; a directory or source that left the
  // name space meanwhile (a peer's removal or rename) is a path not found.
  for (int attempt = 1;; ++attempt) {
    auto source = co_await resolve_parent(from);
    if (!source) co_return std::unexpected(std::move(source.error()));
    auto dest = co_await resolve_parent(to);
    if (!dest) co_return std::unexpected(std::move(dest.error()));
    const uint64_t dest_dir = dest->guard.addr();
    const bool one_dir = dest_dir == source->guard.addr();
    auto moved = co_await ll_->rename(source->guard, std::move(source->name), dest->guard,
                                      std::move(dest->name));
    if (moved) co_return FsResult<void>();
    FsError failed(std::move(moved.error()));
    uint64_t stale = 0;
    const Meanwhile met = met_meanwhile(failed, &stale);
    if (met == Meanwhile::Gone) {
      const bool dest_gone = failed.get_if<LlError>()->get_if<LlError::Stale>() &&
                             stale == dest_dir && !one_dir;
      co_return std::unexpected(FsError(FsError::NotFound{dest_gone ? to : from}));
    }
    if (met == Meanwhile::Nothing || attempt >= kResetRetries) {
      co_return std::unexpected(std::move(failed));
    }
    co_await reset_settled(from);
  }
}

// ---- attributes --------------------------------------------------------------------------------

asio::awaitable<bool> TolvFs::exists_once(std::string path, ViewMarks* marks) {
  auto found = co_await resolve(std::move(path), marks);
  co_return found.has_value();
}

asio::awaitable<FsResult<InodeAttr>> TolvFs::stat_once(std::string path, ViewMarks* marks) {
  auto found = co_await resolve(std::move(path), marks);
  if (!found) co_return std::unexpected(std::move(found.error()));
  auto attr = co_await ll_->getattr(found->guard);
  if (!attr) co_return std::unexpected(FsError(std::move(attr.error())));
  co_return *attr;
}

asio::awaitable<FsResult<InodeAttr>> TolvFs::lstat_once(std::string path, ViewMarks* marks) {
  auto found = co_await resolve_no_follow(std::move(path), marks);
  if (!found) co_return std::unexpected(std::move(found.error()));
  auto attr = co_await ll_->getattr(found->guard);
  if (!attr) co_return std::unexpected(FsError(std::move(attr.error())));
  co_return *attr;
}

asio::awaitable<FsResult<std::string>> TolvFs::realpath_once(std::string path, ViewMarks* marks) {
  auto walked = co_await walk(std::move(path), true, marks);
  if (!walked) co_return std::unexpected(std::move(walked.error()));
  co_return std::move(walked->canonical);
}

asio::awaitable<FsResult<void>> TolvFs::chmod_once(std::string path, uint32_t mode) {
  auto found = co_await resolve(std::move(path));
  if (!found) co_return std::unexpected(std::move(found.error()));
  SetAttrRequest changes;
  changes.mode = mode;
  auto set = co_await ll_->setattr(found->guard, changes);
  if (!set) co_return std::unexpected(FsError(std::move(set.error())));
  co_return FsResult<void>();
}

asio::awaitable<FsResult<void>> TolvFs::utimes_once(std::string path, WallTime atime,
                                                    WallTime mtime) {
  auto found = co_await resolve(std::move(path));
  if (!found) co_return std::unexpected(std::move(found.error()));
  SetAttrRequest changes;
  changes.atime = atime;
  changes.mtime = mtime;
  auto set = co_await ll_->setattr(found->guard, changes);
  if (!set) co_return std::unexpected(FsError(std::move(set.error())));
  // The time lives in the inode's entry alone: pinned, the entry outlives this call, so later
  // resolutions find it, until the inode leaves the name space.
  pin(std::move(found->guard));
  co_return FsResult<void>();
}

// ---- links -------------------------------------------------------------------------------------

asio::awaitable<FsResult<void>> TolvFs::symlink_once(std::string target, std::string path) {
  if (!base::is_valid_utf8(target))
    co_return std::unexpected(invalid_argument("invalid UTF-8 in symlink target"));
  if (auto refused = tolv_fs::refuse_nul(target, "symlink target"); !refused) {
    co_return std::unexpected(std::move(refused.error()));
  }
  if (target.size() > kMaxSymlinkTarget) {
    co_return std::unexpected(FsError(FsError::NameTooLong{target.size(), kMaxSymlinkTarget}));
  }
  auto parent = co_await resolve_parent(path);
  if (!parent) co_return std::unexpected(std::move(parent.error()));
  auto linked = co_await ll_->symlink(parent->guard, std::move(parent->name), std::move(target));
  if (!linked) {
    const auto* posix = linked.error().get_if<LlError::Posix>();
    if (posix && posix->errno_value == EEXIST) {
      co_return std::unexpected(FsError(FsError::AlreadyExists{std::move(path)}));
    }
    co_return std::unexpected(FsError(std::move(linked.error())));
  }
  co_return FsResult<void>();
}

asio::awaitable<FsResult<void>> TolvFs::link(std::string, std::string) {
  co_return std::unexpected(FsError(FsError::Unsupported{"hard links"}));
}

asio::awaitable<FsResult<std::string>> TolvFs::readlink_once(std::string path, ViewMarks* marks) {
  auto found = co_await resolve_no_follow(std::move(path), marks);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (found->attr.itype != InodeType::Symlink)
    co_return std::unexpected(invalid_argument("not a symlink"));
  auto target = co_await ll_->readlink(found->guard);
  if (!target) co_return std::unexpected(FsError(std::move(target.error())));
  std::string text(target->begin(), target->end());
  if (!base::is_valid_utf8(text))
    co_return std::unexpected(invalid_argument("invalid UTF-8 in symlink target"));
  co_return text;
}

}  // namespace tolv::ll
