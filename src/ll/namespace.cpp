// Namespace changes inside repositories: removing directories and files, renaming, making
// symbolic links, and setting attributes.
//
// Where a name lives decides how it changes. A name in the directory's tree is changed at the
// service (one operation on the active change, then a snapshot); a name in the repository's
// ephemeral tree (an ignored entry, a directory made locally) changes there alone; a name in
// both changes in both, except a file this instance made for itself (written while its path was
// ignored, or its copy of a committed ignored file): the path shows that file over the tree's
// entry, and it is removed and moved alone, leaving the tree's entry (a peer's, in a session) to
// show from then on. The ignore rules decide only where a new entry goes, a moved file of its
// own included, so a committed file whose path happens to be ignored is removed and moved like
// any other committed file.
//
// An inode that leaves the name space (an unlinked file, the destination a rename replaces) is
// marked stale before the service is asked, and the writes and the upload of it that are already
// running are waited out: no later write buffers bytes for it and no later flush stores them, so
// a handle still held can never bring the file back or overwrite what took its place. When the
// service refuses the change, the mark is taken back as long as the name still stands for the
// inode.
//
// A renamed inode takes its new parent and name, so everything that derives its path from the
// parent chain (the upload of bytes written later, the listings below a moved directory) follows
// it. Buffered bytes of the moved entry and of everything below it are stored under the old path
// before the move, which then carries them along.
#include <cerrno>
#include <chrono>
#include <limits>
#include <span>
#include <utility>

#include "data/write_handle.hpp"
#include "ll/tolv_ll.hpp"
#include "runtime/span_executor.hpp"
#include "runtime/trace.hpp"

namespace tolv::ll {

namespace trace = runtime::trace;
using trace::Level;

namespace {

using Itable = ShardedMap<uint64_t, InodeEntry>;
using ContentLocks = ShardedMap<uint64_t, std::weak_ptr<runtime::Semaphore>>;

LlError from_wal(errors::WalFlushError error) {
  if (const LlError* backend = error.backend()) return *backend;
  return LlError(*error.fault());
}

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Where a name of a directory lives.
struct Presence {
  // The directory's ephemeral node: its own, or the node at its path in the repository's tree.
  std::optional<storage::EphemeralNode> dir;
  // The name in that node.
  std::optional<storage::EphemeralEntry> local;
  // The name in the directory's tree.
  std::optional<data::TreeItem> committed;

  bool exists() const { return local || committed; }
  // Whether the name shows this instance's own file here, as lookup finds it: a file it made for
  // itself stays what the path holds whatever the tree comes to hold there (a file or a link).
  bool own_file() const {
    return local && local->kind == InodeType::File && local->node.claimed() &&
           (!committed || std::holds_alternative<TreeBlob>(committed->object));
  }
  // Whether the name shows a directory, as lookup finds it: the tree's entry, unless the name is
  // this instance's own file or the tree lacks it.
  bool shows_dir() const {
    if (committed && !own_file()) return committed->kind == data::EntryKind::Directory;
    return local && local->kind == InodeType::Directory;
  }
  // Whether this instance's own entry at the name is hidden by the tree's entry: one of another
  // kind (two directories show as one, and its own file shows over the tree's). It goes with the
  // call that removes or moves the entry shown, which leaves nothing at the name.
  bool hidden_local() const {
    return committed && local && !own_file() &&
           !(committed->kind == data::EntryKind::Directory && local->kind == InodeType::Directory);
  }
};

// Finds `name` in directory `dir` (at `loc`) the way lookup does: its tree listing, then its
// ephemeral node.
asio::awaitable<LlResult<Presence>> presence_of(TolvLL* ll, uint64_t dir, RepoLocation loc,
                                                std::string name) {
  auto entry = ll->entry_copy(dir);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  Presence p;
  if (auto tree = entry->backing.tree_id()) {
    auto found = co_await ll->data()->find_entry(loc.org, loc.repo, *tree, loc.path, name);
    if (!found) co_return std::unexpected(LlError(std::move(found.error())));
    p.committed = std::move(*found);
  }
  if (const auto* eph = std::get_if<InodeBacking::Ephemeral>(&entry->backing.v)) {
    p.dir = eph->node;
  } else {
    p.dir = ll->ephemeral().resolve(loc.org, loc.repo, loc.path);
  }
  if (p.dir) p.local = p.dir->child(name);
  co_return p;
}

// The entry at repository-relative `path` in the tree `root`, or nothing.
asio::awaitable<LlResult<std::optional<data::TreeItem>>> entry_in_tree(TolvLL* ll,
                                                                       RepoLocation where,
                                                                       base::CommitId root) {
  using Found = std::optional<data::TreeItem>;
  base::CommitId tree = root;
  std::string_view rest = where.path;
  std::string dir;  // the directory of `tree`
  for (;;) {
    const size_t slash = rest.find('/');
    const std::string name(rest.substr(0, slash));
    auto found = co_await ll->data()->find_entry(where.org, where.repo, tree, dir, name);
    if (!found) co_return std::unexpected(LlError(std::move(found.error())));
    Found item = std::move(*found);
    if (!item || slash == std::string_view::npos) co_return item;
    const auto* sub = std::get_if<TreeTree>(&item->object);
    if (!sub) co_return Found();
    tree = sub->oid;
    if (!dir.empty()) dir.push_back('/');
    dir += name;
    rest = rest.substr(slash + 1);
  }
}

// An inode on its way out of the name space.
struct Retiring {
  uint64_t ino = 0;
  bool marked = false;  // this operation set the stale flag
};

// Waits until no write, truncation or append of `ino` holds the inode's content lock.
asio::awaitable<void> wait_for_content_lock(ContentLocks* locks, uint64_t ino) {
  auto held = locks->read(ino, [](const std::weak_ptr<runtime::Semaphore>& w) { return w.lock(); });
  if (!held || !*held) co_return;
  std::shared_ptr<runtime::Semaphore> sem = std::move(*held);
  { auto permit = co_await sem->acquire(); }
  sem.reset();
  locks->remove_if(ino, [](const std::weak_ptr<runtime::Semaphore>& w) { return w.expired(); });
}

// Marks `ino` stale, then waits out the writes and the flush that began before the mark. A
// flush of a still dirty buffer started from here on fails on the mark and stores nothing.
asio::awaitable<Retiring> begin_retiring(Itable* itable, ContentLocks* locks,
                                         std::shared_ptr<storage::WriteWal> wal, uint64_t ino) {
  Retiring r{ino, false};
  r.marked = itable
                 ->update(ino,
                          [](InodeEntry& e) {
                            if (e.stale) return false;
                            e.stale = true;
                            return true;
                          })
                 .value_or(false);
  co_await wait_for_content_lock(locks, ino);
  auto flushed = co_await wal->flush_inode(ino);
  (void)flushed;  // a dirty buffer is refused by the mark: it stays until discarded or taken back
  co_return r;
}

void take_back(Itable* itable, const Retiring& r) {
  if (r.marked) itable->update(r.ino, [](InodeEntry& e) { e.stale = false; });
}

}  // namespace

// ---- rmdir -------------------------------------------------------------------------------------

asio::awaitable<LlResult<void>> TolvLL::rmdir(const InodeGuard& parent, std::string name,
                                              bool emptied) {
  const uint64_t parent_addr = parent.addr();
  auto loc = co_await namespace_parent(parent);
  if (!loc) co_return std::unexpected(std::move(loc.error()));
  const std::string path = loc->child_path(name);
  auto found = co_await presence_of(this, parent_addr, *loc, name);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!found->exists()) {
    co_return std::unexpected(LlError(LlError::PathNotFound{parent_addr, std::move(name)}));
  }
  if (!found->shows_dir()) {
    // The tree's directory the caller emptied stood over an own entry of another kind, which the
    // name shows again now that the directory went with its last entry: it goes with it.
    if (emptied && !found->committed) {
      found->dir->remove_child_if(name, found->local->node);
      detach_inode(parent_addr, name);
      touch(parent_addr);
      co_return LlResult<void>();
    }
    co_return std::unexpected(LlError(LlError::Posix{ENOTDIR}));
  }
  if (found->local && found->local->kind == InodeType::Directory &&
      !found->local->node.list().empty()) {
    co_return std::unexpected(LlError(LlError::NotEmpty{parent_addr, std::move(name)}));
  }
  // A committed directory is empty only when its tree lists nothing; the service is not asked
  // to delete content the caller has not removed.
  if (found->committed) {
    const auto* tree = std::get_if<TreeTree>(&found->committed->object);
    bool empty = false;
    if (tree) {
      auto listing = co_await data_->list_tree(loc->org, loc->repo, tree->oid);
      if (!listing) co_return std::unexpected(LlError(std::move(listing.error())));
      empty = listing->empty();
    }
    // Entries the service holds below it that a listing here lacked (a write whose answer was
    // lost made them, and the snapshots since brought them into this tree) are shown from now on.
    if (!empty) {
      co_return std::unexpected(LlError(LlError::NotEmpty{parent_addr, std::move(name), true}));
    }

    base::CommitId commit;
    uint64_t seq = 0;
    {
      auto handle = co_await data_->writeable(loc->org, loc->repo);
      if (!handle) co_return std::unexpected(LlError(std::move(handle.error())));
      auto changing = co_await data::WriteHandle::ensure_change(std::move(*handle));
      if (!changing) co_return std::unexpected(LlError(std::move(changing.error())));
      auto deleted = co_await changing->delete_path(path);
      if (!deleted) co_return std::unexpected(LlError(std::move(deleted.error())));
      commit = *deleted;
      seq = draw_tree_seq();  // while the handle still excludes the next snapshot
    }
    if (found->local) found->dir->remove_child(name);
    auto updated = co_await update_path_oids_at(parent_addr, std::nullopt, commit, seq);
    if (!updated) co_return std::unexpected(std::move(updated.error()));
  } else {
    // A directory this view holds only here may have entries at the service all the same: a
    // call whose answer was lost put them there, and the view has not caught up yet. It goes
    // here only when the service holds nothing at its path; otherwise the view takes the trees
    // the service holds there, and the directory is not empty.
    auto held = co_await service_entry(parent, *loc, path);
    if (!held) co_return std::unexpected(std::move(held.error()));
    if (held->item) {
      if (held->item->kind != data::EntryKind::Directory) {
        co_return std::unexpected(LlError(LlError::Posix{ENOTDIR}));
      }
      RepoLocation at = *loc;
      at.path = path;
      auto placed =
          co_await update_path_oids_in(std::move(at), std::nullopt, held->tree, held->seq);
      if (!placed) co_return std::unexpected(std::move(placed.error()));
      co_return std::unexpected(LlError(LlError::NotEmpty{parent_addr, std::move(name), true}));
    }
    found->dir->remove_child(name);
  }
  detach_inode(parent_addr, name);
  touch(parent_addr);
  co_return LlResult<void>();
}

// ---- unlink ------------------------------------------------------------------------------------

asio::awaitable<LlResult<void>> TolvLL::unlink(const InodeGuard& parent, std::string name) {
  const uint64_t parent_addr = parent.addr();
  auto loc = co_await namespace_parent(parent);
  if (!loc) co_return std::unexpected(std::move(loc.error()));
  const std::string path = loc->child_path(name);
  const bool ignored = co_await entry_is_ignored(parent, *loc, path, false);
  auto found = co_await presence_of(this, parent_addr, *loc, name);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (found->shows_dir()) co_return std::unexpected(LlError(LlError::Posix{EISDIR}));

  // An ignored name that is nowhere is no error. A tracked name the listing lacks is still asked
  // of the service, whose delete decides whether it exists. This instance's own file goes alone:
  // what the tree holds at its path is another's (a peer's entry in a session, the committed file
  // a local copy was made of), and shows from then on. An own entry the tree's hides (a directory
  // or a link where the tree holds a file) goes with the tree's.
  const bool at_service = !found->own_file() && (found->committed || (!ignored && !found->local));
  if (at_service && data_->is_read_only(loc->org, loc->repo)) {
    co_return std::unexpected(LlError(errors::DataError::ReadOnly{}));
  }
  auto wal = this->wal();
  if (!wal) co_return std::unexpected(std::move(wal.error()));

  const std::pair<uint64_t, std::string> key(parent_addr, name);
  const auto bound = dentries_.read(key, [](uint64_t n) { return n; });
  std::optional<Retiring> retiring;
  if (bound) retiring = co_await begin_retiring(&itable_, &content_locks_, *wal, *bound);

  base::CommitId commit;
  uint64_t seq = 0;
  if (at_service) {
    auto refuse = [&](LlError e) {
      if (retiring && dentries_.read(key, [](uint64_t n) { return n; }) == retiring->ino) {
        take_back(&itable_, *retiring);
      }
      return std::unexpected(std::move(e));
    };
    auto handle = co_await data_->writeable(loc->org, loc->repo);
    if (!handle) co_return refuse(LlError(std::move(handle.error())));
    auto changing = co_await data::WriteHandle::ensure_change(std::move(*handle));
    if (!changing) co_return refuse(LlError(std::move(changing.error())));
    auto deleted = co_await changing->delete_path(path);
    if (!deleted) co_return refuse(LlError(std::move(deleted.error())));
    commit = *deleted;
    seq = draw_tree_seq();  // while the handle still excludes the next snapshot
  }
  if (found->local) found->dir->remove_child(name);

  if (retiring) {
    co_await (*wal)->discard(retiring->ino);
    unbind_retired(key, retiring->ino);
  }
  if (at_service) {
    auto updated = co_await update_path_oids_at(parent_addr, std::nullopt, commit, seq);
    if (!updated) co_return std::unexpected(std::move(updated.error()));
  }
  touch(parent_addr);
  co_return LlResult<void>();
}

// ---- rename ------------------------------------------------------------------------------------

asio::awaitable<LlResult<void>> TolvLL::rename(const InodeGuard& parent, std::string name,
                                               const InodeGuard& new_parent, std::string new_name) {
  const uint64_t from_dir = parent.addr();
  const uint64_t to_dir = new_parent.addr();
  for (const uint64_t dir : {from_dir, to_dir}) {
    if (is_protected(dir)) co_return std::unexpected(LlError(LlError::OutsideRepoInterior{dir}));
  }
  for (const uint64_t dir : {from_dir, to_dir}) {
    if (auto stale = stale_error(dir)) co_return std::unexpected(std::move(*stale));
  }
  auto from = co_await walk_to_repo(from_dir);
  if (!from) co_return std::unexpected(std::move(from.error()));
  auto to = co_await walk_to_repo(to_dir);
  if (!to) co_return std::unexpected(std::move(to.error()));
  // A move names one repository's paths; an entry cannot leave its repository this way.
  if (from->org != to->org || from->repo != to->repo) {
    co_return std::unexpected(LlError(LlError::Posix{EXDEV}));
  }
  const std::string from_path = from->child_path(name);
  const std::string to_path = to->child_path(new_name);

  auto src = co_await presence_of(this, from_dir, *from, name);
  if (!src) co_return std::unexpected(std::move(src.error()));
  if (!src->exists()) {
    co_return std::unexpected(LlError(LlError::PathNotFound{from_dir, std::move(name)}));
  }
  if (from_path == to_path) co_return LlResult<void>();
  if (to_path.starts_with(from_path + "/")) {
    co_return std::unexpected(LlError(LlError::Posix{EINVAL}));
  }
  auto dst = co_await presence_of(this, to_dir, *to, new_name);
  if (!dst) co_return std::unexpected(std::move(dst.error()));
  // Both names are taken as they show.
  if (dst->exists()) {
    if (dst->shows_dir() && !src->shows_dir()) {
      co_return std::unexpected(LlError(LlError::Posix{EISDIR}));
    }
    if (!dst->shows_dir() && src->shows_dir()) {
      co_return std::unexpected(LlError(LlError::Posix{ENOTDIR}));
    }
    if (dst->shows_dir() && (dst->committed || !dst->local->node.list().empty())) {
      co_return std::unexpected(LlError(LlError::NotEmpty{to_dir, std::move(new_name)}));
    }
  }
  if (src->own_file()) {
    const bool to_ignored = co_await entry_is_ignored(new_parent, *to, to_path, false);
    co_return co_await move_own_file(from_dir, std::move(name), to_dir, std::move(new_name),
                                     std::move(*to), to_ignored, std::move(*src->dir),
                                     std::move(src->local->node), std::move(dst->dir),
                                     std::move(dst->local));
  }
  // A directory this view holds only here may have entries at the service all the same: a
  // call whose answer was lost put them there, and the view has not caught up yet. Whether it
  // has is asked of the change's last snapshot (taken first when a call's outcome is unknown),
  // and such a directory moves at the service like a committed one.
  bool local_only_dir = false;
  if (!src->committed && src->shows_dir()) {
    auto held = co_await service_entry(parent, *from, from_path);
    if (!held) co_return std::unexpected(std::move(held.error()));
    if (held->item) {
      src->committed = std::move(*held->item);
      local_only_dir = true;
    }
  }
  // An own entry the source's tree entry hides does not move with it: it goes, and nothing is
  // left at the source's name.
  const bool drop_hidden = src->hidden_local();
  // The service moves a committed source, or deletes a committed destination that a local
  // source replaces (it would otherwise hide the moved entry).
  const bool at_service = src->committed || dst->committed;
  if (at_service && data_->is_read_only(from->org, from->repo)) {
    co_return std::unexpected(LlError(errors::DataError::ReadOnly{}));
  }
  auto wal = this->wal();
  if (!wal) co_return std::unexpected(std::move(wal.error()));

  const std::pair<uint64_t, std::string> from_key(from_dir, name);
  const std::pair<uint64_t, std::string> to_key(to_dir, new_name);
  const auto moved = dentries_.read(from_key, [](uint64_t n) { return n; });
  if (moved && src->committed) {
    std::vector<uint64_t> buffered{*moved};
    const uint64_t root[] = {*moved};
    for (const Descendant& d : collect_descendants(root)) buffered.push_back(d.ino);
    for (const uint64_t ino : buffered) {
      auto flushed = co_await (*wal)->flush_inode(ino);
      if (!flushed) co_return std::unexpected(from_wal(std::move(flushed.error())));
    }
  }
  // The destination's ephemeral directory is made before anything changes.
  std::optional<storage::EphemeralNode> to_node;
  if (src->local && !drop_hidden) {
    auto made = ensure_ephemeral_parent(to_dir, *to);
    if (!made) co_return std::unexpected(std::move(made.error()));
    to_node = std::move(*made);
  }

  const auto replaced = dentries_.read(to_key, [](uint64_t n) { return n; });
  std::optional<Retiring> retiring;
  if (replaced && replaced != moved) {
    retiring = co_await begin_retiring(&itable_, &content_locks_, *wal, *replaced);
  }

  // Held until the names follow the move, so a mutation that comes next finds the new path.
  std::optional<data::WriteHandle> holding;
  base::CommitId commit;
  uint64_t seq = 0;
  if (at_service) {
    auto refuse = [&](LlError e) {
      if (retiring && dentries_.read(to_key, [](uint64_t n) { return n; }) == retiring->ino) {
        take_back(&itable_, *retiring);
      }
      return std::unexpected(std::move(e));
    };
    auto handle = co_await data_->writeable(from->org, from->repo);
    if (!handle) co_return refuse(LlError(std::move(handle.error())));
    auto changing = co_await data::WriteHandle::ensure_change(std::move(*handle));
    if (!changing) co_return refuse(LlError(std::move(changing.error())));
    data::DataResult<base::CommitId> done;
    if (src->committed) {
      done = co_await changing->move_path(from_path, to_path);
    } else {
      done = co_await changing->delete_path(to_path);
    }
    if (!done) co_return refuse(LlError(std::move(done.error())));
    commit = *done;
    seq = draw_tree_seq();  // while the handle still excludes the next snapshot
    holding = std::move(*changing);
  }

  if (src->local && !drop_hidden) {
    if (auto node = src->dir->remove_child(name)) {
      if (auto placed = to_node->insert_child(new_name, std::move(*node)); !placed) {
        trace::event(Level::Error, kLlTarget, "failed to add renamed entry to new parent in heap",
                     {trace::field("e", trace::debug(placed.error()))});
      }
    }
  } else {
    if (drop_hidden) src->dir->remove_child_if(name, src->local->node);
    if (dst->local) dst->dir->remove_child(new_name);
  }
  if (retiring) {
    co_await (*wal)->discard(retiring->ino);
    detach_inode(to_dir, new_name);
  }
  if (moved) {
    rebind_child(from_dir, name, to_dir, new_name);
    // Its place is that of the move's snapshot: a catch-up to an earlier commit, which lacks
    // the new name, leaves it there.
    itable_.update(*moved, [&](InodeEntry& e) {
      e.parent = to_dir;
      e.name = new_name;
      e.tree_seq = std::max(e.tree_seq, seq);
    });
  }
  holding.reset();

  if (at_service) {
    auto updated = co_await update_path_oids_at(from_dir, std::nullopt, commit, seq);
    if (!updated) co_return std::unexpected(std::move(updated.error()));
    if (to_dir != from_dir) {
      updated = co_await update_path_oids_at(to_dir, std::nullopt, commit, seq);
      if (!updated) co_return std::unexpected(std::move(updated.error()));
    }
    if (moved && local_only_dir) {
      // It takes its tree from the move's snapshot, as the directories on its new path did.
      auto placed = co_await update_path_oids_at(*moved, std::nullopt, commit, seq);
      if (!placed) co_return std::unexpected(std::move(placed.error()));
    } else if (moved && src->committed && src->shows_dir()) {
      auto retreed = co_await retree_moved(to_dir, *moved, new_name, seq);
      if (!retreed) co_return std::unexpected(std::move(retreed.error()));
    }
  }
  touch(from_dir);
  if (to_dir != from_dir) touch(to_dir);
  co_return LlResult<void>();
}

void TolvLL::unbind_retired(const std::pair<uint64_t, std::string>& key, uint64_t ino) {
  // A name bound anew meanwhile (a create that ran in between) keeps its binding. The hook lets
  // go of whatever it holds of the inode, as for any detached one.
  dentries_.remove_if(key, [ino](uint64_t n) { return n == ino; });
  if (invalidator_) invalidator_->inode_detached(ino);
  auto removed = itable_.modify(ino, [](InodeEntry& e) { return e.refcount == 0; });
  if (removed) drop_inode_state(ino, false);
}

asio::awaitable<LlResult<void>> TolvLL::move_own_file(
    uint64_t from_dir, std::string name, uint64_t to_dir, std::string new_name, RepoLocation to,
    bool to_ignored, storage::EphemeralNode from_node, storage::EphemeralNode file,
    std::optional<storage::EphemeralNode> to_node,
    std::optional<storage::EphemeralEntry> to_local) {
  const std::string to_path = to.child_path(new_name);
  if (!to_ignored && data_->is_read_only(to.org, to.repo)) {
    co_return std::unexpected(LlError(errors::DataError::ReadOnly{}));
  }
  auto wal = this->wal();
  if (!wal) co_return std::unexpected(std::move(wal.error()));
  if (to_ignored && !to_node) {
    auto made = ensure_ephemeral_parent(to_dir, to);
    if (!made) co_return std::unexpected(std::move(made.error()));
    to_node = std::move(*made);
  }
  const std::pair<uint64_t, std::string> from_key(from_dir, name);
  const std::pair<uint64_t, std::string> to_key(to_dir, new_name);
  const auto moved = dentries_.read(from_key, [](uint64_t n) { return n; });
  const auto replaced = dentries_.read(to_key, [](uint64_t n) { return n; });
  // The file is removed from its directory only while it is still the one found there.
  auto take_file = [&] { from_node.remove_child_if(name, file); };
  std::optional<Retiring> retiring;
  if (replaced && replaced != moved) {
    retiring = co_await begin_retiring(&itable_, &content_locks_, *wal, *replaced);
  }

  if (to_ignored) {
    // It stays this instance's own at the destination, shown there over whatever the tree holds.
    take_file();
    if (auto placed = to_node->insert_child(new_name, file); !placed) {
      trace::event(Level::Error, kLlTarget, "failed to add renamed entry to new parent in heap",
                   {trace::field("e", trace::debug(placed.error()))});
    }
    if (retiring) {
      co_await (*wal)->discard(retiring->ino);
      detach_inode(to_dir, new_name);
    }
    if (moved) {
      rebind_child(from_dir, name, to_dir, new_name);
      std::optional<InodeBacking> old;  // dropped after the shard is free
      itable_.update(*moved, [&](InodeEntry& e) {
        e.parent = to_dir;
        e.name = new_name;
        // Whatever the tree held at the source is no concern of the file at its new path.
        old = std::exchange(e.backing, InodeBacking::ephemeral(file));
      });
    }
    touch(from_dir);
    if (to_dir != from_dir) touch(to_dir);
    co_return LlResult<void>();
  }

  // A path the rules do not ignore takes the file's bytes into the tree, as a new file written
  // there does; the source's inode leaves with the file, and the destination is looked up anew.
  std::optional<Retiring> leaving;
  if (moved) leaving = co_await begin_retiring(&itable_, &content_locks_, *wal, *moved);
  auto bytes = file.read_string(0, std::numeric_limits<uint64_t>::max());
  const uint32_t git_mode = (file.stat().mode & 0111) ? 100755 : 100644;
  base::CommitId commit;
  uint64_t seq = 0;
  {
    auto refuse = [&](LlError e) {
      if (retiring && dentries_.read(to_key, [](uint64_t n) { return n; }) == retiring->ino) {
        take_back(&itable_, *retiring);
      }
      if (leaving && dentries_.read(from_key, [](uint64_t n) { return n; }) == leaving->ino) {
        take_back(&itable_, *leaving);
      }
      return std::unexpected(std::move(e));
    };
    auto handle = co_await data_->writeable(to.org, to.repo);
    if (!handle) co_return refuse(LlError(std::move(handle.error())));
    auto changing = co_await data::WriteHandle::ensure_change(std::move(*handle));
    if (!changing) co_return refuse(LlError(std::move(changing.error())));
    auto created = co_await changing->create_file(to_path, bytes.value_or(std::string()), git_mode);
    if (!created) co_return refuse(LlError(std::move(created.error())));
    commit = *created;
    seq = draw_tree_seq();  // while the handle still excludes the next snapshot
  }
  take_file();
  // A file of this instance's own at the destination would be shown over the one just made.
  if (to_local && to_local->kind == InodeType::File && to_node) {
    to_node->remove_child_if(new_name, to_local->node);
  }
  if (leaving) {
    co_await (*wal)->discard(leaving->ino);
    unbind_retired(from_key, leaving->ino);
  }
  if (retiring) {
    co_await (*wal)->discard(retiring->ino);
    detach_inode(to_dir, new_name);
  }
  auto updated = co_await update_path_oids_at(to_dir, std::nullopt, commit, seq);
  if (!updated) co_return std::unexpected(std::move(updated.error()));
  touch(from_dir);
  if (to_dir != from_dir) touch(to_dir);
  co_return LlResult<void>();
}

asio::awaitable<LlResult<TolvLL::ServiceEntry>> TolvLL::service_entry(const InodeGuard& parent,
                                                                      RepoLocation loc,
                                                                      std::string path) {
  ServiceEntry found;
  // Nothing is written from here to a read-only repository: the view is the opened commit's.
  if (data_->is_read_only(loc.org, loc.repo)) co_return found;
  // An ignored directory never reaches the service.
  const bool ignored = co_await entry_is_ignored(parent, loc, path, true);
  if (ignored) co_return found;
  {
    auto handle = co_await data_->writeable(loc.org, loc.repo);
    if (!handle) co_return std::unexpected(LlError(std::move(handle.error())));
    const data::WriteState* state = handle->state();
    // Without an active change nothing was written from here: the view is the opened commit's.
    if (!state || !state->active_change) co_return found;
    if (state->view_current) {
      // The last snapshot took in whatever the calls before it did, lost answers included.
      auto tree = co_await data_->root_tree_of(loc.org, loc.repo, handle->backend(), state->commit);
      if (!tree) co_return std::unexpected(LlError(std::move(tree.error())));
      found.tree = *tree;
      found.seq = draw_tree_seq();  // while the handle still excludes the next snapshot
    } else {
      auto changing = co_await data::WriteHandle::ensure_change(std::move(*handle));
      if (!changing) co_return std::unexpected(LlError(std::move(changing.error())));
      auto taken = co_await changing->snapshot();
      if (!taken) co_return std::unexpected(LlError(std::move(taken.error())));
      found.tree = *taken;
      found.seq = draw_tree_seq();  // while the handle still excludes the next snapshot
    }
  }
  loc.path = std::move(path);
  auto item = co_await entry_in_tree(this, std::move(loc), found.tree);
  if (!item) co_return std::unexpected(std::move(item.error()));
  found.item = std::move(*item);
  co_return found;
}

// ---- symlink -----------------------------------------------------------------------------------

asio::awaitable<LlResult<GuardedAttr>> TolvLL::symlink(const InodeGuard& parent, std::string name,
                                                       std::string target) {
  const uint64_t parent_addr = parent.addr();
  auto span = trace::span(Level::Debug, kLlTarget, "symlink",
                          {trace::field("name", name), trace::field("parent_ino", parent_addr)});
  auto steps = [](std::shared_ptr<TolvLL> self, const InodeGuard* parent, std::string name,
                  std::string target) -> asio::awaitable<LlResult<GuardedAttr>> {
    const uint64_t parent_addr = parent->addr();
    auto loc = co_await self->namespace_parent(*parent);
    if (!loc) co_return std::unexpected(std::move(loc.error()));
    const std::string path = loc->child_path(name);
    const bool ignored = co_await self->entry_is_ignored(*parent, *loc, path, false);
    auto found = co_await presence_of(self.get(), parent_addr, *loc, name);
    if (!found) co_return std::unexpected(std::move(found.error()));
    if (found->exists()) co_return std::unexpected(LlError(LlError::Posix{EEXIST}));

    InodeBacking backing;
    uint64_t seq = 0;
    if (ignored) {
      auto made = storage::EphemeralNode::new_symlink(self->ephemeral_->heap(), bytes_of(target));
      if (!made) {
        co_return std::unexpected(
            LlError::from_heap_error(errors::EphemeralHeapError::heap(std::move(made.error()))));
      }
      auto dir = self->ensure_ephemeral_parent(parent_addr, *loc);
      if (!dir) co_return std::unexpected(std::move(dir.error()));
      // Placed only where the name is free: a racing creator's entry stays and this one fails.
      if (auto placed = dir->child_or_insert(name, *made)) {
        if (!placed->same_node(*made)) co_return std::unexpected(LlError(LlError::Posix{EEXIST}));
      } else {
        trace::event(
            Level::Error, kLlTarget, "failed to add ephemeral symlink",
            {trace::field("e", trace::debug(errors::EphemeralHeapError::wrong_node_kind()))});
      }
      backing = InodeBacking::ephemeral(std::move(*made));
    } else {
      base::CommitId commit;
      {
        auto handle = co_await self->data_->writeable(loc->org, loc->repo);
        if (!handle) co_return std::unexpected(LlError(std::move(handle.error())));
        auto changing = co_await data::WriteHandle::ensure_change(std::move(*handle));
        if (!changing) co_return std::unexpected(LlError(std::move(changing.error())));
        auto linked = co_await changing->set_symlink(path, target);
        if (!linked) co_return std::unexpected(LlError(std::move(linked.error())));
        commit = *linked;
        seq = self->draw_tree_seq();  // while the handle still excludes the next snapshot
      }
      auto oid = co_await self->update_path_oids_at(parent_addr, name, commit, seq);
      if (!oid) co_return std::unexpected(std::move(oid.error()));
      backing = *oid ? InodeBacking::tracked(TreeBlob{**oid}) : InodeBacking::synthetic();
    }

    const WallTime now = std::chrono::system_clock::now();
    InodeEntry entry;
    entry.parent = parent_addr;
    entry.crtime = entry.mtime = now;
    entry.ino = self->child_addr(parent_addr, name);
    entry.size = target.size();
    entry.uid = self->config_.uid;
    entry.gid = self->config_.gid;
    entry.perm = 0777;
    entry.itype = InodeType::Symlink;
    entry.name = std::move(name);
    // A link the new tree does not list is read from the local buffer; keep its target there.
    const bool synthetic = std::holds_alternative<InodeBacking::Synthetic>(backing.v);
    entry.backing = std::move(backing);
    entry.read_only = self->data_->is_read_only(loc->org, loc->repo);
    entry.tree_seq = seq;
    const uint64_t ino = entry.ino;
    GuardedAttr placed = self->insert_child_inode(std::move(entry));
    if (synthetic) {
      auto kept = self->local_write_buffers_.insert_if_absent(
          ino, std::vector<uint8_t>(target.begin(), target.end()));
    }
    self->touch(parent_addr);
    co_return placed;
  };
  auto body = [](decltype(steps) steps, std::shared_ptr<TolvLL> self, const InodeGuard* parent,
                 std::string name, std::string target) -> asio::awaitable<LlResult<GuardedAttr>> {
    auto task = steps(std::move(self), parent, std::move(name), std::move(target));
    auto made = co_await std::move(task);
    if (!made) {
      trace::event(Level::Debug, kLlTarget, "symlink failed",
                   {trace::field("error", trace::debug(made.error()))});
    }
    co_return made;
  };
  auto task = body(steps, shared_from_this(), &parent, std::move(name), std::move(target));
  co_return co_await trace::instrument(std::move(span), std::move(task));
}

// ---- setattr -----------------------------------------------------------------------------------

asio::awaitable<LlResult<InodeAttr>> TolvLL::setattr(const InodeGuard& inode,
                                                     SetAttrRequest changes) {
  const uint64_t addr = inode.addr();
  auto parent = itable_.read(addr, [](const InodeEntry& e) { return e.parent; });
  const bool repo_root = parent && *parent && org_name_of_inode(**parent);
  if (is_protected(addr) || repo_root) {
    co_return std::unexpected(LlError(LlError::NotRepoInterior{addr}));
  }
  struct Flags {
    bool stale;
    bool multiplayer;
  };
  auto flags = itable_.read(addr, [](const InodeEntry& e) {
    return Flags{e.stale, e.multiplayer};
  });
  if (flags && flags->stale) {
    // Times on a file a multiplayer reset left behind are answered, not refused.
    if (!changes.size && !changes.mode && flags->multiplayer) co_return co_await getattr(inode);
    co_return std::unexpected(LlError(LlError::Stale{addr}));
  }

  if (changes.size) {
    if (auto cut = co_await truncate(inode, *changes.size); !cut) {
      co_return std::unexpected(std::move(cut.error()));
    }
  }
  auto attr = co_await getattr(inode);
  if (!attr) co_return std::unexpected(std::move(attr.error()));

  if (changes.mode) {
    auto backing = itable_.read(addr, [](const InodeEntry& e) { return e.backing; });
    uint16_t perm = attr->perm;
    if (attr->itype == InodeType::File) perm = (*changes.mode & 0111) ? 0755 : 0644;
    if (attr->itype == InodeType::Symlink) perm = 0777;

    if (attr->itype == InodeType::File && perm != attr->perm) {
      // Only the execute bit of a file in the repository reaches the service; a local file keeps
      // its bits on its node.
      std::optional<storage::EphemeralNode> local;
      if (backing) local = backing->ephemeral_node();
      if (local) {
        local->set_mode(perm);
      } else {
        auto loc = co_await walk_to_repo(addr);
        if (!loc) co_return std::unexpected(std::move(loc.error()));
        base::CommitId commit;
        uint64_t seq = 0;
        {
          auto handle = co_await data_->writeable(loc->org, loc->repo);
          if (!handle) co_return std::unexpected(LlError(std::move(handle.error())));
          auto changing = co_await data::WriteHandle::ensure_change(std::move(*handle));
          if (!changing) co_return std::unexpected(LlError(std::move(changing.error())));
          auto set = co_await changing->set_mode(loc->path, perm == 0755 ? 100755 : 100644);
          if (!set) co_return std::unexpected(LlError(std::move(set.error())));
          commit = *set;
          seq = draw_tree_seq();  // while the handle still excludes the next snapshot
        }
        // Recorded from the file's path down, by the bindings there now: the directories above
        // the file may have left the table meanwhile (in a session the mode's own update of
        // the document resets the view).
        RepoLocation dir = std::move(*loc);
        const size_t slash = dir.path.rfind('/');
        std::string leaf = slash == std::string::npos ? dir.path : dir.path.substr(slash + 1);
        dir.path.resize(slash == std::string::npos ? 0 : slash);
        auto oid = co_await update_path_oids_in(std::move(dir), std::move(leaf), commit, seq);
        if (!oid) co_return std::unexpected(std::move(oid.error()));
        if (*oid) {
          std::optional<InodeBacking> old;  // dropped after the shard is free
          itable_.update(addr, [&](InodeEntry& e) {
            if (e.tree_seq > seq) return;
            old = std::exchange(e.backing, InodeBacking::tracked(TreeBlob{**oid}));
            e.tree_seq = seq;
          });
        }
      }
    }
    itable_.update(addr, [perm](InodeEntry& e) { e.perm = perm; });
    attr->perm = perm;
  }
  if (changes.mtime) {
    itable_.update(addr, [t = *changes.mtime](InodeEntry& e) { e.mtime = t; });
    attr->mtime = *changes.mtime;
  }
  co_return *attr;
}

}  // namespace tolv::ll
