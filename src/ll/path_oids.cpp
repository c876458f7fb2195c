// Bringing the directory inodes on a changed entry's path up to a new snapshot.
//
// The directories are found by path from the repository root down, not by the changed entry's
// parent chain: an entry a repository reset took out, or whose parents left the table, still
// has its path, and the inodes that stand for that path now are the ones to bring up to date.
//
// Mutations of one repository snapshot one after the other, but each brings the inodes up to
// its snapshot after it has let the next mutation in, so two of them can do so in either order.
// Every object id placed here carries the sequence of its snapshot, and an entry holding a later
// one keeps it: the last snapshot's trees stand whichever update finishes last.
//
// Storing a file's buffered content answers once the snapshot is taken where learning the new
// ids costs requests (`defer_recording`): the ids of the files stored in one short period are
// then recorded together, from the newest of their snapshots, so a run of writes pays for one
// root tree and one walk instead of one each. Until its ids are recorded a stored file's inode
// stays in the table, and with it the write-log buffer its reads are served from; the
// directories on its path keep trees that differ from the new ones only in files so held.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <unordered_map>
#include <utility>

#include "ll/tolv_ll.hpp"
#include "runtime/span_executor.hpp"
#include "runtime/timer.hpp"
#include "runtime/trace.hpp"

namespace tolv::ll {

namespace trace = runtime::trace;
using trace::Level;

namespace {

const TreeRef* find_entry(const std::vector<data::TreeItem>& listing, std::string_view name) {
  for (const auto& item : listing) {
    if (item.name == name) return &item.object;
  }
  return nullptr;
}

// No ids for an entry whose directory at chain position `at` the tree no longer holds: the
// directories from there down keep what they have until the reset that follows the change.
std::optional<base::CommitId> path_gone_after_write(const RepoLocation& dir, size_t at) {
  trace::event(Level::Debug, kLlTarget, "path left the tree after a write; its ids wait for a reset",
               {trace::field("org", dir.org), trace::field("repo", dir.repo),
                trace::field("path", dir.path), trace::field("depth", at)});
  return std::nullopt;
}

}  // namespace

asio::awaitable<LlResult<std::optional<base::CommitId>>> TolvLL::update_path_oids(
    uint64_t parent, std::optional<std::string> name, base::CommitId commit) {
  // Drawn before anything can suspend: the caller's snapshot is the latest one it knows of.
  const uint64_t seq = draw_tree_seq();
  co_return co_await update_path_oids_at(parent, std::move(name), commit, seq, OnPathGone::Fault);
}

asio::awaitable<LlResult<std::optional<base::CommitId>>> TolvLL::update_path_oids_at(
    uint64_t parent, std::optional<std::string> name, base::CommitId tree, uint64_t seq,
    OnPathGone gone) {
  auto loc = co_await walk_to_repo(parent);
  if (!loc) co_return std::unexpected(std::move(loc.error()));
  co_return co_await update_path_oids_in(std::move(*loc), std::move(name), tree, seq, gone);
}

asio::awaitable<LlResult<std::optional<base::CommitId>>> TolvLL::update_path_oids_in(
    RepoLocation dir, std::optional<std::string> name, base::CommitId tree, uint64_t seq,
    OnPathGone gone) {
  using Found = std::optional<base::CommitId>;
  const std::string& org = dir.org;
  const std::string& repo = dir.repo;

  // The directories on the path, root first, with the inodes that stand for them now (found by
  // their bindings from the repository root down; none past a name nobody has looked up).
  struct Link {
    std::optional<uint64_t> ino;
    std::string name;
  };
  auto bound = [this](std::optional<uint64_t> parent,
                      std::string_view child) -> std::optional<uint64_t> {
    if (!parent) return std::nullopt;
    return dentries_.read(std::pair<uint64_t, std::string>(*parent, child),
                          [](uint64_t n) { return n; });
  };
  std::vector<Link> chain;
  chain.push_back({bound(org_ino(org), repo), repo});
  for (size_t start = 0; start < dir.path.size();) {
    size_t end = dir.path.find('/', start);
    if (end == std::string::npos) end = dir.path.size();
    std::string component = dir.path.substr(start, end - start);
    start = end + 1;
    if (component.empty()) continue;
    if (chain.size() >= kMaxParentWalkDepth) {
      co_return std::unexpected(
          LlError::internal("parent chain exceeded MAX_PARENT_WALK_DEPTH for " + dir.path));
    }
    chain.push_back({bound(chain.back().ino, component), std::move(component)});
  }

  // Sets a backing unless the entry holds one of a later snapshot. A directory whose tree
  // changes, and the one the change was made in, tell the lookups listing them meanwhile.
  auto place = [this, seq, last = chain.size() - 1](size_t at, std::optional<uint64_t> ino,
                                                    InodeBacking backing) {
    if (!ino) return;
    itable_.update(*ino, [&](InodeEntry& e) {
      if (at == last || e.backing.tree_id() != backing.tree_id()) {
        e.children_changed = tick_change_clock();
      }
      if (e.tree_seq > seq) return;
      std::swap(e.backing, backing);  // the old one goes with `backing`, after the shard is free
      e.tree_seq = seq;
    });
  };

  // Each tree is listed before a directory takes it: a lookup in a directory on the path then
  // finds the listing of whatever tree it reads there in the cache, and never waits for the
  // service on this update's behalf (nor chases one listing after another while writes follow
  // each other). Until then the directory answers from its previous tree, which differs from
  // the new one only in what this write changed below it.
  // Each step asks for the one name it goes on with (a backend whose listings are not cached
  // finds it without listing the directory; the others list it, into the cache).
  base::CommitId id = tree;
  std::optional<data::TreeItem> last;  // the entry `name` in the last directory
  std::string at_path;                 // the directory at step i
  for (size_t i = 0; i < chain.size(); ++i) {
    const bool final_step = i + 1 == chain.size();
    std::string want = final_step ? name.value_or(std::string()) : chain[i + 1].name;
    auto found = co_await data_->find_entry(org, repo, id, at_path, std::move(want));
    if (!found) co_return std::unexpected(LlError(std::move(found.error())));
    place(i, chain[i].ino, InodeBacking::tracked(TreeTree{id}));
    if (final_step) {
      last = std::move(*found);
      break;
    }
    if (!at_path.empty()) at_path.push_back('/');
    at_path += chain[i + 1].name;
    const TreeRef* next = *found ? &(*found)->object : nullptr;
    if (next) {
      const auto* subdir = std::get_if<TreeTree>(next);
      if (subdir) {
        id = subdir->oid;
        continue;
      }
      if (gone == OnPathGone::Leave) co_return path_gone_after_write(dir, i + 1);
      co_return std::unexpected(
          LlError::internal("update_path_oids: expected directory entry, found file"));
    }
    if (name) {
      if (gone == OnPathGone::Leave) co_return path_gone_after_write(dir, i + 1);
      co_return std::unexpected(
          LlError::internal("update_path_oids: directory missing from just-written tree"));
    }

    // A removal pruned this directory (and so everything below it on the path) from the tree:
    // the directories stay visible as local ones in the ephemeral store.
    std::string dir_path;
    for (size_t k = 1; k < chain.size(); ++k) {
      if (k > i) {
        uint16_t perm = 0755;
        if (chain[k].ino) {
          auto kept = itable_.read(*chain[k].ino, [](const InodeEntry& e) { return e.perm; });
          if (kept) perm = *kept;
        }
        auto made = add_ephemeral_parents(org, repo, dir_path);
        if (!made) co_return std::unexpected(std::move(made.error()));
        if (!made->child_or_insert(chain[k].name, storage::EphemeralNode::new_dir(perm))) {
          trace::event(
              Level::Error, kLlTarget, "failed to preserve pruned synthetic dir",
              {trace::field("e", trace::debug(errors::EphemeralHeapError::wrong_node_kind()))});
        }
        place(k, chain[k].ino, InodeBacking::synthetic());
      }
      if (!dir_path.empty()) dir_path.push_back('/');
      dir_path += chain[k].name;
    }
    co_return Found();
  }

  if (!name || !last) co_return Found();
  const TreeRef* entry = &last->object;
  if (const auto* blob = std::get_if<TreeBlob>(entry)) co_return Found(blob->oid);
  if (const auto* conflict = std::get_if<TreeConflict>(entry)) {
    if (conflict->adds.empty()) co_return Found();
    co_return Found(conflict->adds.front());
  }
  co_return Found();
}

asio::awaitable<LlResult<void>> TolvLL::retree_moved(uint64_t dir, uint64_t moved,
                                                     std::string name, uint64_t seq) {
  auto loc = co_await walk_to_repo(dir);
  if (!loc) co_return std::unexpected(std::move(loc.error()));
  auto tree_of = [this](uint64_t ino) {
    return itable_.read(ino, [](const InodeEntry& e) {
      return e.stale ? std::nullopt : e.backing.tree_id();
    });
  };
  // The subtree `child` of tree `parent`, or nothing.
  auto subtree = [&](base::CommitId parent,
                     std::string child) -> asio::awaitable<LlResult<std::optional<base::CommitId>>> {
    auto listing = co_await data_->list_tree(loc->org, loc->repo, parent);
    if (!listing) co_return std::unexpected(LlError(std::move(listing.error())));
    const TreeRef* entry = find_entry(*listing, child);
    const auto* sub = entry ? std::get_if<TreeTree>(entry) : nullptr;
    co_return sub ? std::optional<base::CommitId>(sub->oid) : std::nullopt;
  };
  auto place = [this, seq](uint64_t ino, base::CommitId id) {
    itable_.update(ino, [&](InodeEntry& e) {
      if (e.stale || e.tree_seq > seq) return;
      e.children_changed = tick_change_clock();
      e.backing = InodeBacking::tracked(TreeTree{id});
      e.tree_seq = seq;
    });
  };
  auto parent_tree = tree_of(dir);
  auto held = tree_of(moved);
  if (!parent_tree || !*parent_tree || !held || !*held) co_return LlResult<void>();
  auto now = co_await subtree(**parent_tree, std::move(name));
  if (!now) co_return std::unexpected(std::move(now.error()));
  if (!*now || **now == **held) co_return LlResult<void>();
  place(moved, **now);
  std::unordered_map<uint64_t, base::CommitId> placed{{moved, **now}};
  const uint64_t top[] = {moved};
  for (const Descendant& d : collect_descendants(top)) {
    auto parent = placed.find(d.parent);
    if (parent == placed.end() || !tree_of(d.ino).value_or(std::nullopt)) continue;
    auto id = co_await subtree(parent->second, d.name);
    if (!id) co_return std::unexpected(std::move(id.error()));
    if (!*id) continue;
    place(d.ino, **id);
    placed.emplace(d.ino, **id);
  }
  co_return LlResult<void>();
}

asio::awaitable<LlResult<base::CommitId>> TolvLL::record_stored_content(
    RepoLocation loc, base::CommitId tree, uint64_t seq, uint64_t file_seq, uint64_t ino) {
  // The directories are brought up to the snapshot by the path the bytes were stored at, from
  // the repository root down: the file's own parent chain may have been taken out by a reset
  // meanwhile, and the bytes are stored whatever happens to it.
  const size_t slash = loc.path.rfind('/');
  std::string name = slash == std::string::npos ? loc.path : loc.path.substr(slash + 1);
  loc.path = slash == std::string::npos ? std::string() : loc.path.substr(0, slash);
  auto oid = co_await update_path_oids_in(std::move(loc), std::move(name), tree, seq);
  if (!oid) co_return std::unexpected(std::move(oid.error()));
  if (!*oid) {
    // The bytes are stored, but the tree no longer lists the file where they went: a remote
    // removal or rename of it, or a rejoin, came in between (the multiplayer backend lists its
    // document as it stands). The reset that follows such a change rebuilds the path; until
    // then the inode keeps what it has, and its reads come from the write log.
    trace::event(Level::Debug, kLlTarget, "stored file no longer in the tree; left to the reset",
                 {trace::field("addr", ino)});
    co_return base::CommitId{};
  }
  std::optional<InodeBacking> replaced;  // dropped after the shard is free
  itable_.update(ino, [&](InodeEntry& e) {
    if (e.tree_seq > file_seq) return;
    replaced = std::exchange(e.backing, InodeBacking::tracked(TreeBlob{**oid}));
    e.tree_seq = file_seq;
  });
  replaced.reset();
  trace::event(Level::Debug, kLlTarget, "updated inode backing after flush_stored_content",
               {trace::field("addr", ino)});
  co_return **oid;
}

// Stored content waiting for its ids, per repository: the newest snapshot and every file.
struct TolvLL::PendingIds {
  struct File {
    uint64_t ino;
    std::string path;
    uint64_t seq;  // of the snapshot that stored it
    InodeGuard pin;
  };
  std::shared_ptr<data::Backend> backend;
  base::CommitId commit;
  uint64_t seq = 0;
  uint64_t batch = 0;
  std::vector<File> files;
};

namespace {
// How long stored content waits for the writes after it before its ids are learnt.
constexpr std::chrono::milliseconds kRecordDelay{20};
}  // namespace

void TolvLL::defer_recording(RepoLocation loc, std::shared_ptr<data::Backend> backend,
                             base::CommitId commit, uint64_t seq, uint64_t ino) {
  auto pin = InodeGuard::from_weak(weak_seam_, ino);
  std::vector<PendingIds::File> dropped;  // released after the lock
  bool start = false;
  {
    std::lock_guard lk(recording_mu_);
    auto& pending = pending_ids_[{loc.org, loc.repo}];
    if (!pending) {
      pending = std::make_shared<PendingIds>();
      pending->batch = ++recording_batches_;
      recording_by_repo_[{loc.org, loc.repo}].insert(pending->batch);
      start = true;
    }
    if (pending->backend != backend) {
      // The repository changed backends (a session began or ended), and the reset that came
      // with it rebuilt every path from the service: what the old one stored needs no ids.
      dropped = std::exchange(pending->files, {});
      pending->backend = std::move(backend);
      pending->seq = 0;
    }
    if (seq >= pending->seq) {
      pending->commit = commit;
      pending->seq = seq;
    }
    pending->files.push_back({ino, std::move(loc.path), seq, std::move(pin)});
    const int64_t added = 1 - static_cast<int64_t>(dropped.size());
    recording_count_ += added;
    recording_.send_replace(recording_count_);
  }
  if (!start) return;
  auto run = [](std::weak_ptr<TolvLL> weak, std::string org,
                std::string repo) -> asio::awaitable<void> {
    co_await runtime::sleep(kRecordDelay);
    auto self = weak.lock();
    if (!self) co_return;
    std::shared_ptr<PendingIds> taken;
    {
      std::lock_guard lk(self->recording_mu_);
      auto it = self->pending_ids_.find({org, repo});
      if (it == self->pending_ids_.end()) co_return;
      taken = std::move(it->second);
      self->pending_ids_.erase(it);
    }
    co_await self->record_pending(std::move(org), std::move(repo), std::move(*taken));
  };
  asio::co_spawn(
      method_executor_,
      trace::instrument(trace::span(Level::Debug, kLlTarget, "record_stored_ids",
                                    {trace::field("org", loc.org), trace::field("repo", loc.repo)}),
                        run(weak_from_this(), loc.org, loc.repo)),
      asio::detached);
}

asio::awaitable<void> TolvLL::record_pending(std::string org, std::string repo,
                                             PendingIds pending) {
  auto tree = co_await data_->root_tree_of(org, repo, pending.backend, pending.commit);
  auto wal = file_wal();
  for (auto& file : pending.files) {
    std::optional<LlError> failed;
    if (!tree) {
      failed = LlError(tree.error());
    } else {
      RepoLocation at{org, repo, file.path};
      auto recorded =
          co_await record_stored_content(std::move(at), *tree, pending.seq, file.seq, file.ino);
      if (!recorded) failed = std::move(recorded.error());
    }
    if (!failed) continue;
    // A file a reset took out, or one a later change placed (a rename, a newer store), needs
    // nothing more: its path was rebuilt from the service. Otherwise its bytes are stored
    // again, as when the upload itself fails.
    const bool placed_later =
        itable_.read(file.ino, [](const InodeEntry& e) { return e.tree_seq; }).value_or(0) >
        file.seq;
    if (stale_error(file.ino) || placed_later) continue;
    trace::event(Level::Warn, kLlTarget, "could not record stored content — storing it again",
                 {trace::field("addr", file.ino), trace::field("error", failed->to_string())});
    if (wal) co_await wal->mark_unstored(file.ino);
  }
  const auto done = static_cast<int64_t>(pending.files.size());
  pending.files.clear();  // the pins go before the count says so
  std::lock_guard lk(recording_mu_);
  recording_count_ -= done;
  if (auto it = recording_by_repo_.find({org, repo}); it != recording_by_repo_.end()) {
    it->second.erase(pending.batch);
    if (it->second.empty()) recording_by_repo_.erase(it);
  }
  recording_.send_replace(recording_count_);
}

asio::awaitable<void> TolvLL::stored_content_recorded(std::string org, std::string repo) {
  auto rx = recording_.subscribe();
  const std::pair<std::string, std::string> key(std::move(org), std::move(repo));
  // Only the batches begun so far: stores that keep coming after do not hold the caller up.
  uint64_t last = 0;
  for (;;) {
    rx.borrow_and_update();
    {
      std::lock_guard lk(recording_mu_);
      auto it = recording_by_repo_.find(key);
      if (it == recording_by_repo_.end()) co_return;
      if (last == 0) last = *it->second.rbegin();
      if (*it->second.begin() > last) co_return;
    }
    if (!co_await rx.changed()) co_return;
  }
}

asio::awaitable<void> TolvLL::stored_content_recorded() {
  auto rx = recording_.subscribe();
  while (rx.borrow_and_update() > 0) {
    if (!co_await rx.changed()) co_return;
  }
}

}  // namespace tolv::ll
