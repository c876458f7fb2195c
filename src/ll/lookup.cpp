// Name lookup and directory listing: where the identity of a directory's children comes from —
// the configured organisations below the root, the organisation's repositories below an
// organisation, and inside a repository the directory's tree listing, then the repository's
// ephemeral store for names the tree does not hold.
#include <algorithm>
#include <unordered_set>

#include "ll/tolv_ll.hpp"
#include "runtime/task_tag.hpp"

namespace tolv::ll {

namespace {

// How often a lookup lists a directory again while what is below it keeps changing.
constexpr int kListingRetries = 8;

InodeType inode_type_of(data::EntryKind kind) {
  switch (kind) {
    case data::EntryKind::Directory:
      return InodeType::Directory;
    case data::EntryKind::Symlink:
      return InodeType::Symlink;
    case data::EntryKind::File:
      break;
  }
  return InodeType::File;
}

InodeAttr make_attr(uint64_t parent, WallTime time, uint64_t ino, uint64_t size, uint16_t perm,
                    InodeType itype, const base::FsConfig& config) {
  return InodeAttr{parent, time, time, ino, size, config.uid, config.gid, perm, itype};
}

// The attributes of a tree listing entry, as lookup and listing both give them.
InodeAttr tree_child_attr(uint64_t parent, WallTime time, uint64_t ino, const data::TreeItem& item,
                          const base::FsConfig& config) {
  return make_attr(parent, time, ino, item.size, perm_from_git_mode(item.mode),
                   inode_type_of(item.kind), config);
}

InodeAttr ephemeral_child_attr(uint64_t parent, WallTime time, uint64_t ino,
                               const storage::EphemeralEntry& child, const base::FsConfig& config) {
  return make_attr(parent, time, ino, child.size, child.mode, child.kind, config);
}

InodeEntry entry_of(const InodeAttr& attr, std::string name, InodeBacking backing, bool read_only,
                    bool multiplayer) {
  InodeEntry e;
  e.parent = attr.parent;
  e.crtime = attr.crtime;
  e.mtime = attr.mtime;
  e.ino = attr.ino;
  e.size = attr.size;
  e.uid = attr.uid;
  e.gid = attr.gid;
  e.perm = attr.perm;
  e.itype = attr.itype;
  e.name = std::move(name);
  e.backing = std::move(backing);
  e.read_only = read_only;
  e.multiplayer = multiplayer;
  return e;
}

// The revision a repository opens on: the configured one, else its default bookmark.
base::RevTarget start_revision(const base::FsConfig& config, std::string_view org,
                               std::string_view repo, const std::string& default_bookmark) {
  for (const base::OrgConfig& o : config.orgs) {
    if (o.name != org) continue;
    for (const base::RepoConfig& r : o.repos) {
      if (r.name == repo) {
        if (r.rev) return *r.rev;
        break;
      }
    }
    break;
  }
  return base::RevTarget::bookmark(default_bookmark);
}

}  // namespace

std::optional<GuardedAttr> TolvLL::held_child(uint64_t parent, std::string_view name) {
  auto ino =
      dentries_.read(std::pair<uint64_t, std::string>(parent, name), [](uint64_t n) { return n; });
  if (!ino) return std::nullopt;
  // Counted in the step that finds the entry, so that it cannot be evicted before the guard
  // counts its own (see `insert_child_inode`). A conflicted file is looked up again: its size
  // follows its rendering.
  bool held = false;
  itable_.update(*ino, [&](InodeEntry& e) {
    if (e.stale || e.parent != parent || e.backing.tracked_conflict()) return;
    ++e.refcount;
    held = true;
  });
  if (!held) return std::nullopt;
  InodeGuard g = guard(*ino);
  itable_.update(*ino, [](InodeEntry& e) { --e.refcount; });  // the guard's count remains
  auto attr = itable_.read(*ino, [](const InodeEntry& e) { return e.attr(); });
  if (!attr) return std::nullopt;
  return GuardedAttr{std::move(g), *attr};
}

bool TolvLL::children_changed_since(uint64_t dir, uint64_t since) const {
  auto changed = itable_.read(dir, [](const InodeEntry& e) { return e.children_changed; });
  return changed && *changed > since;
}

asio::awaitable<bool> TolvLL::listing_still_holds(uint64_t dir, const RepoLocation& loc,
                                                  const data::TreeItem& item, uint64_t& since) {
  for (int round = 0; round < kListingRetries; ++round) {
    if (!children_changed_since(dir, since)) co_return true;
    since = change_clock();
    auto tree = itable_.read(dir, [](const InodeEntry& e) { return e.backing.tree_id(); });
    if (!tree || !*tree) co_return false;
    auto now = co_await data_->find_entry(loc.org, loc.repo, **tree, loc.path, item.name);
    if (!now || !*now || !(**now == item)) co_return false;
  }
  co_return false;
}

asio::awaitable<LlResult<GuardedAttr>> TolvLL::lookup(const InodeGuard& parent, std::string name) {
  const uint64_t addr = parent.addr();

  // ---- below the root: the configured organisations ----
  if (addr == kRootIno) {
    auto org = org_ino(name);
    if (!org) {
      std::string why = org_refusal(name);
      co_return std::unexpected(
          LlError(LlError::PathNotFound{kRootIno, std::move(name), std::move(why)}));
    }
    auto attr = itable_.read(*org, [](const InodeEntry& e) { return e.attr(); });
    if (!attr) {
      co_return std::unexpected(
          LlError::internal("org inode missing from itable — invariant violated"));
    }
    co_return GuardedAttr{guard(*org), *attr};
  }

  // ---- below an organisation: its repositories, opened on the way ----
  if (auto org = org_name_of_inode(addr)) {
    // The mount list is consulted before anything reaches the service.
    if (!data_->is_mounted(*org, name)) {
      co_return std::unexpected(LlError(LlError::NotMounted{*org, name}));
    }
    auto record = co_await data_->get_repo(*org, name);
    if (!record) co_return std::unexpected(LlError(std::move(record.error())));
    auto opened = co_await data_->ensure_repo_state(
        *org, name, start_revision(config_, *org, name, record->default_bookmark));
    if (!opened) co_return std::unexpected(LlError(std::move(opened.error())));
    // A root already in the table needs no tree (and no request, after a snapshot).
    if (auto held = held_child(addr, name)) {
      record_repo_time(*org, name, std::chrono::system_clock::now());
      co_return std::move(*held);
    }
    const uint64_t ino = child_addr(addr, name);
    // Drawn before the current commit is read: the ids a snapshot stored after that read still
    // reach this root, those of earlier ones no longer do.
    const uint64_t seq = draw_tree_seq();
    auto root_tree = co_await data_->resolve_root_tree(*org, name);
    if (!root_tree) co_return std::unexpected(LlError(std::move(root_tree.error())));
    const WallTime now = std::chrono::system_clock::now();
    record_repo_time(*org, name, now);
    const bool multiplayer = is_multiplayer(*org, name);
    const InodeAttr attr = make_attr(addr, now, ino, 0, 0755, InodeType::Directory, config_);
    const bool read_only = data_->is_read_only(*org, name);
    InodeEntry root = entry_of(attr, std::move(name), InodeBacking::tracked(TreeTree{*root_tree}),
                               read_only, multiplayer);
    root.tree_seq = seq;
    co_return insert_child_inode(std::move(root));
  }

  // ---- inside a repository: the tree listing, then the ephemeral store ----
  // A directory out of the name space has no children to find: the caller resolves its path
  // again (a reset), or the directory is gone.
  if (auto stale = stale_error(addr)) co_return std::unexpected(std::move(*stale));
  auto loc = co_await walk_to_repo(addr);
  if (!loc) co_return std::unexpected(std::move(loc.error()));
  const WallTime t = repo_time(loc->org, loc->repo);
  const std::string path = loc->child_path(name);
  const bool read_only = data_->is_read_only(loc->org, loc->repo);
  struct ParentCopy {
    InodeBacking backing;
    InodeType itype;
    bool multiplayer;
    uint64_t tree_seq;
  };
  std::optional<ParentCopy> copied;
  // An entry made from a listing that something below the directory overtook before the entry
  // went in is taken out again and the name looked up anew; a directory changing that often
  // for this long leaves the caller to resolve the path again.
  for (int attempt = 0;; ++attempt) {
    // Read before the directory is: whatever changes below it after this is checked for.
    uint64_t since = change_clock();
    copied = itable_.read(addr, [](const InodeEntry& e) {
      return ParentCopy{e.backing, e.itype, e.multiplayer, e.tree_seq};
    });
    if (!copied) {
      co_return std::unexpected(LlError::internal("itable lookup failed on active inode"));
    }
    // A name below a file, a conflicted file or a link is the caller's not-a-directory, as the
    // operating system reports it; `rm -f` and writes below a file report it the same way.
    if (copied->itype != InodeType::Directory) {
      co_return std::unexpected(LlError(LlError::NotDirectory{addr}));
    }
    if (auto held = held_child(addr, name)) co_return std::move(*held);

    auto tree = copied->backing.tree_id();
    if (!tree) {
      // A local directory that a store below it has since given a tree is listed after all.
      if (children_changed_since(addr, since) && attempt + 1 < kListingRetries) continue;
      break;
    }
    // The one name, not the whole listing: a session's directory may hold any number of
    // entries, and its listings are not cached.
    const uint64_t listed_at = data_->ignore_generation();
    auto entry = co_await data_->find_entry(loc->org, loc->repo, *tree, loc->path, name);
    if (!entry) co_return std::unexpected(LlError(std::move(entry.error())));
    co_await data_->load_dir_ignore_rules_of(loc->org, loc->repo, loc->path, *tree, listed_at);
    const data::TreeItem* item = *entry ? &**entry : nullptr;
    if (!item) {
      // A name made below the directory after the listing was read is listed again for.
      if (children_changed_since(addr, since) && attempt + 1 < kListingRetries) continue;
      break;
    }
    const bool is_dir = item->kind == data::EntryKind::Directory;
    const bool ignored = co_await data_->is_ignored(loc->org, loc->repo, path, is_dir);
    TreeRef target = item->object;
    if (std::holds_alternative<TreeBlob>(target)) {
      // A conflict recorded in the repository state wins over the listed blob, until a
      // session's document changes the path.
      auto conflict = co_await data_->shown_conflict(loc->org, loc->repo, path);
      if (conflict) {
        target = TreeConflict{std::move(conflict->removes), std::move(conflict->adds)};
      }
    }
    // Between the listing and now an inode of the name may have come, stored new bytes and been
    // evicted (or a reset may have unbound it): an entry made from the listing would then hold
    // bytes that are no longer the file's, and a write would build on them. So the listing is
    // checked before the entry goes in, and the clock once more right after, with no wait in
    // between.
    const bool holds = co_await listing_still_holds(addr, *loc, *item, since);
    if (!holds) {
      if (attempt + 1 >= kListingRetries) {
        co_return std::unexpected(LlError(LlError::Stale{addr, true}));
      }
      continue;
    }
    const uint64_t ino = child_addr(addr, name);
    const InodeAttr attr = tree_child_attr(addr, t, ino, *item, config_);
    // The walk waits for the call resolving this path: the rest of its path and the first
    // content it reads come first.
    // Not in a session: its document holds every content in memory already.
    if (prefetcher_ && is_dir && !is_multiplayer(loc->org, loc->repo)) {
      if (const auto* subtree = std::get_if<TreeTree>(&target)) {
        // The call this lookup works for, which the walk may wait for.
        auto ex = co_await asio::this_coro::executor;
        const auto* asking = runtime::tag_of(ex);
        prefetcher_->prefetch_tree(loc->org, loc->repo, subtree->oid,
                                   asking ? asking->get() : nullptr);
      }
    }
    std::optional<TreeConflict> conflict;
    if (const auto* c = std::get_if<TreeConflict>(&target)) conflict = *c;
    // An ignored committed file that was written has its copy in the ephemeral store. A file
    // this instance made for itself there (that copy, or a file made while the path was
    // ignored) stays what the path holds here once a change of the rules (a peer's, in a
    // session) no longer ignores it: what was written here is never hidden behind the tree's.
    std::optional<storage::EphemeralNode> kept;
    if (std::holds_alternative<TreeBlob>(target) && (ignored || ephemeral_->any_claimed())) {
      if (auto node = ephemeral_->resolve(loc->org, loc->repo, path);
          node && node->stat().kind == InodeType::File && (ignored || node->claimed())) {
        kept = std::move(*node);
      }
    }
    InodeAttr found = attr;
    if (kept) found.size = kept->stat().size;
    InodeBacking backing =
        ignored || kept ? InodeBacking{InodeBacking::Ignored{std::move(target), std::move(kept)}}
                        : InodeBacking::tracked(std::move(target));
    InodeEntry made = entry_of(found, name, std::move(backing), read_only, copied->multiplayer);
    made.tree_seq = copied->tree_seq;  // as new as the listing it came from
    bool inserted = false;
    GuardedAttr child = insert_child_inode(std::move(made), &inserted);
    // Taken out only when the name really holds something else now, not for every change
    // below the directory (a sibling's bytes stored, a peer's update elsewhere), and only while
    // nobody else holds it: another lookup may have found it already and be writing in it, and
    // its own stores change what the directory lists.
    bool overtaken = false;
    if (inserted && children_changed_since(addr, since)) {
      const bool holds = co_await listing_still_holds(addr, *loc, *item, since);
      overtaken = !holds;
    }
    if (overtaken && withdraw_child(addr, name, ino)) {
      if (attempt + 1 >= kListingRetries) {
        co_return std::unexpected(LlError(LlError::Stale{addr, true}));
      }
      continue;
    }
    // A conflicted file reports its text's length: the buffered one while the write log holds
    // the file, else the rendering's. The entry stays when that fails.
    if (conflict) {
      auto size = co_await conflict_file_size(ino, std::move(*conflict));
      if (!size) co_return std::unexpected(std::move(size.error()));
      if (*size != child.attr.size) {
        itable_.update(ino, [n = *size](InodeEntry& e) { e.size = n; });
        child.attr.size = *size;
      }
    }
    co_return child;
  }

  // Names the tree does not hold (or a local-only parent): the ephemeral store, by the parent's
  // own node when it is an ephemeral directory, else by its repository-relative path.
  std::optional<storage::EphemeralNode> dir_node;
  if (const auto* eph = std::get_if<InodeBacking::Ephemeral>(&copied->backing.v)) {
    dir_node = eph->node;
  } else {
    dir_node = ephemeral_->resolve(loc->org, loc->repo, loc->path);
  }
  std::optional<storage::EphemeralEntry> child;
  if (dir_node) child = dir_node->child(name);
  if (!child) co_return std::unexpected(LlError(LlError::PathNotFound{addr, std::move(name)}));
  const uint64_t ino = child_addr(addr, name);
  InodeBacking backing = InodeBacking::ephemeral(child->node);
  if (child->kind == InodeType::Directory) {
    const bool ignored = co_await data_->is_ignored(loc->org, loc->repo, path, true);
    // A directory made locally outside the ignore rules: its children are found again by path.
    if (!ignored) backing = InodeBacking::synthetic();
  }
  const InodeAttr attr = ephemeral_child_attr(addr, t, ino, *child, config_);
  co_return insert_child_inode(
      entry_of(attr, std::move(name), std::move(backing), read_only, false));
}

asio::awaitable<LlResult<DirHandle>> TolvLL::readdir(const InodeGuard& dir) {
  DirHandle handle;
  handle.fh = next_fh();
  handle.dir = dir.addr();
  const uint64_t addr = dir.addr();
  std::vector<DirEntry>& entries = handle.entries;

  if (addr == kRootIno) {
    for (auto& [name, ino] : org_inodes()) {
      auto attr = itable_.read(ino, [](const InodeEntry& e) { return e.attr(); });
      if (!attr) {
        co_return std::unexpected(
            LlError::internal("org inode missing from itable — invariant violated"));
      }
      entries.push_back(DirEntry{std::move(name), *attr});
    }
    co_return handle;
  }

  if (auto org = org_name_of_inode(addr)) {
    const WallTime now = std::chrono::system_clock::now();
    // An explicit mount list answers without asking the service; "mount all" lists the
    // organisation's repositories (cached).
    std::vector<std::string> names;
    if (auto mounted = data_->mounted_repo_names(*org)) {
      for (auto& r : *mounted) names.push_back(std::move(r.name));
    } else {
      auto listing = co_await data_->ls_repos(*org);
      if (!listing) co_return std::unexpected(LlError(std::move(listing.error())));
      for (const auto& r : **listing) names.push_back(r.name);
    }
    for (auto& name : names) {
      const uint64_t ino = child_addr(addr, name);
      entries.push_back(DirEntry{
          std::move(name), make_attr(addr, now, ino, 0, 0755, InodeType::Directory, config_)});
    }
    co_return handle;
  }

  auto loc = co_await walk_to_repo(addr);
  if (!loc) co_return std::unexpected(std::move(loc.error()));
  const WallTime t = repo_time(loc->org, loc->repo);
  auto backing = itable_.read(addr, [](const InodeEntry& e) { return e.backing; });
  if (!backing)
    co_return std::unexpected(LlError::internal("itable lookup failed on active inode"));

  std::unordered_set<std::string> listed;
  if (auto tree = backing->tree_id()) {
    // Not in a session: its document holds every content in memory already.
    if (prefetcher_ && !is_multiplayer(loc->org, loc->repo)) {
      prefetcher_->prefetch_tree(loc->org, loc->repo, *tree);
    }
    const uint64_t listed_at = data_->ignore_generation();
    auto listing = co_await data_->list_tree(loc->org, loc->repo, *tree);
    if (!listing) co_return std::unexpected(LlError(std::move(listing.error())));
    // Loaded for the lookups and mutations that follow a listing; nothing is filtered here.
    co_await data_->load_dir_ignore_rules(loc->org, loc->repo, loc->path, *listing, listed_at);
    entries.reserve(listing->size());
    for (const data::TreeItem& item : *listing) {
      const uint64_t ino = child_addr(addr, item.name);
      entries.push_back(DirEntry{item.name, tree_child_attr(addr, t, ino, item, config_)});
      listed.insert(item.name);
    }
  }

  std::optional<storage::EphemeralNode> dir_node;
  if (const auto* eph = std::get_if<InodeBacking::Ephemeral>(&backing->v)) {
    dir_node = eph->node;
  } else {
    dir_node = ephemeral_->resolve(loc->org, loc->repo, loc->path);
  }
  if (dir_node) {
    for (const storage::EphemeralEntry& child : dir_node->list()) {
      // A name in both places is the tree's.
      if (!listed.insert(child.name).second) continue;
      const uint64_t ino = child_addr(addr, child.name);
      entries.push_back(DirEntry{child.name, ephemeral_child_attr(addr, t, ino, child, config_)});
    }
  }
  co_return handle;
}

asio::awaitable<std::vector<DirEntry>> TolvLL::dir_entries(const DirHandle& handle) const {
  co_return handle.entries;
}

}  // namespace tolv::ll
