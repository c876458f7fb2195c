// TolvLL::reset_repo_state: bringing a repository's inodes in line with a new current commit.
//
// A reset may come at any moment: in a multiplayer session after every update of the shared
// document, this instance's own included. So it costs running operations nothing: buffered
// bytes of a file are stored before the file's inode is taken out (under the file's content
// lock, so no write lands in between), an inode taken out keeps the location it had (reads,
// attributes and a late upload of it go by path), and an operation that meets it is told
// `Stale` with `by_reset`, on which the path API waits for the reset to end and resolves the
// path again.
//
// Two inodes of one path must never both take writes: each buffers the whole file, and the
// later upload would drop what the other stored. So the reset first stores every file's bytes
// and holds its content lock, then marks every descendant taken out while all names stay bound
// (no new inode of a path below the roots is made meanwhile: a walk meets the marks and waits),
// and only then unbinds the names. Resets of one repository run one after the other.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "data/write_handle.hpp"
#include "ll/tolv_ll.hpp"
#include "runtime/span_executor.hpp"
#include "runtime/timer.hpp"
#include "runtime/trace.hpp"

namespace tolv::ll {

namespace trace = runtime::trace;
using trace::Level;

std::vector<Descendant> TolvLL::unmarked_children(
    const std::unordered_map<uint64_t, RepoLocation>& out) const {
  std::vector<Descendant> found;
  itable_.for_each([&](const uint64_t& ino, const InodeEntry& e) {
    if (e.parent && !e.stale && out.contains(*e.parent) && !out.contains(ino)) {
      found.push_back(Descendant{e.name, ino, *e.parent});
    }
  });
  return found;
}

std::vector<Descendant> TolvLL::collect_descendants(std::span<const uint64_t> roots) const {
  std::unordered_map<uint64_t, std::vector<Descendant>> children;
  itable_.for_each([&](const uint64_t& ino, const InodeEntry& e) {
    if (e.parent) children[*e.parent].push_back(Descendant{e.name, ino, *e.parent});
  });
  std::vector<Descendant> out;
  std::deque<uint64_t> queue(roots.begin(), roots.end());
  while (!queue.empty()) {
    const uint64_t at = queue.front();
    queue.pop_front();
    auto it = children.find(at);
    if (it == children.end()) continue;
    auto list = std::move(it->second);
    children.erase(it);
    for (auto& d : list) {
      queue.push_back(d.ino);
      out.push_back(std::move(d));
    }
  }
  return out;
}

std::vector<uint64_t> TolvLL::repo_roots(uint64_t org_ino, const std::string& repo) const {
  std::vector<uint64_t> roots;
  itable_.for_each([&](const uint64_t& ino, const InodeEntry& e) {
    if (e.parent == org_ino && e.name == repo) roots.push_back(ino);
  });
  if (roots.empty()) {
    auto bound = dentries_.read(std::pair<uint64_t, std::string>(org_ino, repo),
                                [](uint64_t n) { return n; });
    if (bound) roots.push_back(*bound);
  }
  return roots;
}

asio::awaitable<bool> TolvLL::store_buffered(uint64_t ino) {
  auto wal = file_wal();
  if (!wal) co_return false;
  auto stored = co_await wal->flush_inode(ino);
  if (!stored) {
    // The bytes stay buffered on the inode, which keeps its location: the sweeper, or the
    // writer's own flush, stores them at the file's path later.
    trace::event(Level::Warn, kLlTarget, "buffered writes not stored before reset, kept",
                 {trace::field("addr", ino), trace::field("error", trace::debug(stored.error()))});
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> TolvLL::discard_stored(std::vector<uint64_t> inos) {
  // Only once the ids of what they stored are recorded: until then the buffer is what the
  // file's reads are served from, and its inode's backing still names the older bytes.
  auto wal = file_wal();
  if (!wal) co_return;
  for (const uint64_t ino : inos) co_await wal->discard_if_stored(ino);
}

asio::awaitable<bool> TolvLL::take_out(const Descendant& d, RepoLocation where, bool multiplayer,
                                       bool store_first, std::vector<uint64_t>& stored,
                                       std::optional<uint64_t> unless_after) {
  auto seen = itable_.read(d.ino, [](const InodeEntry& e) { return std::pair(e.itype, e.stale); });
  if (!seen || seen->second) co_return false;  // gone, or an earlier reset or a removal took it out
  std::shared_ptr<void> held;
  bool stored_here = false;
  if (store_first && seen->first == InodeType::File) {
    held = co_await hold_content(d.ino);
    stored_here = co_await store_buffered(d.ino);
  }
  // Only marked here: its name stays bound until everything below the roots is marked, so no
  // new inode of its path (or of a path below it) is made while one below is still written.
  // The mark is counted as a reference until the name goes (`unbind_taken`): were the entry
  // evicted meanwhile, a lookup would find the number still bound and make a fresh entry of it
  // that no mark covers, and that inode, once unbound, would take writes beside the next one
  // made for the same path.
  bool marked = false;
  itable_.update(d.ino, [&](InodeEntry& e) {
    if (e.stale) return;
    if (unless_after && (e.tree_seq > *unless_after || e.stored_seq > *unless_after)) return;
    e.stale = true;
    e.multiplayer = multiplayer;
    e.reset_location = std::move(where);
    ++e.refcount;
    marked = true;
  });
  if (stored_here && (marked || !unless_after)) stored.push_back(d.ino);
  co_return marked;
}

void TolvLL::unbind_taken(const Descendant& d) {
  // Before the name goes: a lookup that listed the directory earlier and draws a new number for
  // the name after this must see that its listing may be out of date.
  note_children_changed(d.parent);
  auto removed =
      dentries_.remove_if(std::pair(d.parent, d.name), [&](uint64_t n) { return n == d.ino; });
  if (!removed) {
    // A rename moved the binding after the descendants were collected: the inode, taken out,
    // must not stay bound under its new name, or walks there would keep meeting it.
    if (auto link = bound_link(d.ino); link && link->parent) {
      note_children_changed(*link->parent);
      dentries_.remove_if(std::pair(*link->parent, link->name),
                          [&](uint64_t n) { return n == d.ino; });
    }
  }
  release_inode(d.ino);  // the mark's reference (take_out); the last one evicts the inode
}

asio::awaitable<void> TolvLL::reset_settled(std::string org, std::string repo) {
  auto held = co_await resetting_.hold(std::pair(std::move(org), std::move(repo)));
}

asio::awaitable<LlResult<void>> TolvLL::reset_repo_state(std::string org, std::string repo) {
  co_return co_await reset_repo(std::move(org), std::move(repo), true);
}

namespace {

// How a view that the service has moved past is brought back: after a failed catch-up, and
// between the snapshots a settling task tries, the wait starts at the first and doubles up to
// the second; the attempts are as many as the third, so that an outage longer than a call's
// own retries is outlasted.
constexpr std::chrono::milliseconds kBehindFirstWait{250};
constexpr std::chrono::milliseconds kBehindLongestWait{8000};
constexpr int kBehindAttempts = 10;

}  // namespace

void TolvLL::view_behind(const std::string& org, const std::string& repo,
                         data::TolvData::ViewNeed need) {
  // Called while the write handle that took the snapshot (or failed) is held, and both the
  // reset's stores and a settling snapshot take that handle: each runs on its own, once the
  // mutation has let go.
  if (need == data::TolvData::ViewNeed::Settle) {
    {
      std::lock_guard lk(settling_mu_);
      auto [at, added] = settling_.try_emplace(std::pair(org, repo), 0);
      ++at->second;
      if (!added) return;
    }
    asio::co_spawn(method_executor_, settle_view(weak_from_this(), org, repo), asio::detached);
    return;
  }
  // A session's view is its document's, reset after every update of it (the join's own
  // included): no commit of the service holds anything it lacks, and a walk of its directories
  // would list the whole document.
  if (is_multiplayer(org, repo)) return;
  auto run = [](std::weak_ptr<TolvLL> weak, std::string org,
                std::string repo) -> asio::awaitable<void> {
    auto wait = kBehindFirstWait;
    for (int attempt = 1;; ++attempt) {
      {
        auto self = weak.lock();
        if (!self) co_return;
        trace::event(Level::Info, kLlTarget,
                     "the change holds changes this view lacks, catching up",
                     {trace::field("org", org), trace::field("repo", repo)});
        auto done = co_await self->catch_up_view(org, repo);
        if (done) co_return;
        trace::event(Level::Warn, kLlTarget, "failed to rebuild the view of the repo",
                     {trace::field("org", org), trace::field("repo", repo),
                      trace::field("attempt", static_cast<uint64_t>(attempt)),
                      trace::field("error", done.error().to_string())});
        if (attempt >= kBehindAttempts) {
          // The view stays marked behind, so that the next snapshot tries again.
          auto handle = co_await self->data_->writeable(org, repo);
          if (handle) co_await handle->mark_view_behind();
          co_return;
        }
      }
      co_await runtime::sleep(wait);
      wait = std::min(wait * 2, kBehindLongestWait);
    }
  };
  asio::co_spawn(method_executor_, run(weak_from_this(), org, repo), asio::detached);
}

asio::awaitable<void> TolvLL::settle_view(std::weak_ptr<TolvLL> weak, std::string org,
                                          std::string repo) {
  // Done while the handle is still held where there is one: a mutation failing after that asks
  // for a task of its own.
  auto done = [&org, &repo](TolvLL& self) {
    std::lock_guard lk(self.settling_mu_);
    self.settling_.erase(std::pair(org, repo));
  };
  // The failures asked to settle so far: a later one starts the count of attempts anew.
  auto failures = [&org, &repo](TolvLL& self) {
    std::lock_guard lk(self.settling_mu_);
    auto it = self.settling_.find(std::pair(org, repo));
    return it == self.settling_.end() ? 0 : it->second;
  };
  uint64_t settling = 0;
  // The first wait lets the caller's next mutation, or the sweeper's retry of a failed upload,
  // take the snapshot instead.
  auto wait = kBehindFirstWait;
  for (int attempt = 1;; ++attempt) {
    co_await runtime::sleep(wait);
    wait = std::min(wait * 2, kBehindLongestWait);
    auto self = weak.lock();
    if (!self) co_return;
    if (const uint64_t now = failures(*self); now != settling) {
      settling = now;
      attempt = 1;
    }
    auto handle = co_await self->data_->writeable(org, repo);
    if (!handle) co_return done(*self);
    const data::WriteState* state = handle->state();
    // A snapshot since (which caught the view up), or a new change or switch, settled it.
    if (!state || state->view_current || !state->active_change) co_return done(*self);
    auto changing = co_await data::WriteHandle::ensure_change(std::move(*handle));
    if (changing) {
      trace::event(Level::Info, kLlTarget,
                   "the change may hold what a failed call did, snapshotting it",
                   {trace::field("org", org), trace::field("repo", repo)});
      // Taken with the view marked behind, the snapshot starts the catch-up.
      auto taken = co_await changing->snapshot();
      if (taken || attempt >= kBehindAttempts) co_return done(*self);
    } else if (attempt >= kBehindAttempts) {
      co_return done(*self);
    }
  }
}

asio::awaitable<LlResult<void>> TolvLL::catch_up_view(std::string org, std::string repo) {
  // Unlike a reset, only what differs from the current commit moves: a directory whose tree
  // changed takes the new one (its listing is read again), a name the commit no longer holds as
  // it is here leaves the name space. What this process wrote and still buffers stays as it is:
  // its bytes are newer than any snapshot, and a second inode of the path must never take
  // writes beside it. Local-only and ignored entries are left alone.
  auto org_guard = org_inode(org);
  if (!org_guard) co_return std::unexpected(std::move(org_guard.error()));
  auto resetting = co_await resetting_.hold(std::pair(org, repo));
  const uint64_t org_ino = org_guard->addr();
  co_await stored_content_recorded(org, repo);
  const uint64_t seq = draw_tree_seq();
  auto tree = co_await data_->resolve_root_tree(org, repo);
  if (!tree) co_return std::unexpected(LlError(std::move(tree.error())));

  std::unordered_map<uint64_t, std::vector<Descendant>> children;
  std::vector<uint64_t> roots;
  itable_.for_each([&](const uint64_t& ino, const InodeEntry& e) {
    if (e.parent == org_ino && e.name == repo) roots.push_back(ino);
    if (e.parent && !e.stale) children[*e.parent].push_back(Descendant{e.name, ino, *e.parent});
  });
  struct Dir {
    uint64_t ino;
    RepoLocation loc;
    base::CommitId tree;
  };
  std::deque<Dir> dirs;
  // A directory can leave the table (nothing held it) while entries below it stay, still bound
  // under its number: a later lookup makes the directory anew from its parent's listing and
  // then finds them as they are. The walk goes through such directories by their bound numbers.
  auto bound_child = [this](uint64_t dir, const std::string& name) {
    return dentries_.read(std::pair<uint64_t, std::string>(dir, name),
                          [](uint64_t n) { return n; });
  };
  auto present = [this](uint64_t ino) {
    return itable_.read(ino, [](const InodeEntry&) { return true; }).has_value();
  };
  bool orphans = false;
  for (const auto& [parent, kids] : children) {
    if (!present(parent)) {
      orphans = true;
      break;
    }
  }
  if (roots.empty()) {
    if (auto bound = bound_child(org_ino, repo)) {
      dirs.push_back({*bound, RepoLocation{org, repo, {}}, *tree});
    }
  }
  // The directories that take this commit's trees, placed once the walk has chosen what leaves
  // and the ids of every store that answered meanwhile are recorded: a store's snapshot is newer
  // than this commit, and its directories list the stored file from then on, while a listing
  // placed before its ids are recorded would hide the file the caller has just written.
  struct Retree {
    uint64_t ino;
    TreeRef tree;
    bool local_only;  // only while the directory has no tree of its own yet
  };
  std::vector<Retree> retrees;
  for (const uint64_t root : roots) {
    retrees.push_back({root, TreeTree{*tree}, false});
    dirs.push_back({root, RepoLocation{org, repo, {}}, *tree});
  }
  auto wal = file_wal();
  std::vector<std::pair<Descendant, RepoLocation>> going;
  // `d` and everything below it leave, parents before their children.
  auto leave = [&](Descendant d, RepoLocation loc) {
    std::deque<std::pair<Descendant, RepoLocation>> queue{{std::move(d), std::move(loc)}};
    while (!queue.empty()) {
      auto [one, at] = std::move(queue.front());
      queue.pop_front();
      if (auto it = children.find(one.ino); it != children.end()) {
        for (auto& child : it->second) {
          queue.emplace_back(child, RepoLocation{at.org, at.repo, at.child_path(child.name)});
        }
        children.erase(it);
      }
      going.emplace_back(std::move(one), std::move(at));
    }
  };
  while (!dirs.empty()) {
    Dir dir = std::move(dirs.front());
    dirs.pop_front();
    auto kids = children.find(dir.ino);
    if (kids == children.end() && !orphans) continue;
    auto listing = co_await data_->list_tree(org, repo, dir.tree);
    if (!listing) co_return std::unexpected(LlError(std::move(listing.error())));
    if (orphans) {
      for (const auto& item : *listing) {
        const auto* sub = std::get_if<TreeTree>(&item.object);
        if (!sub) continue;
        auto bound = bound_child(dir.ino, item.name);
        if (bound && !present(*bound)) {
          dirs.push_back({*bound, RepoLocation{org, repo, dir.loc.child_path(item.name)}, sub->oid});
        }
      }
    }
    if (kids == children.end()) continue;
    for (const Descendant& d : std::vector<Descendant>(kids->second)) {
      RepoLocation at{org, repo, dir.loc.child_path(d.name)};
      const TreeRef* now = nullptr;
      for (const auto& item : *listing) {
        if (item.name == d.name) now = &item.object;
      }
      struct Seen {
        std::optional<TreeRef> held;  // none: local-only or ignored
        InodeType itype;
        uint64_t tree_seq;
        uint64_t stored_seq;
        bool local_only;
      };
      auto seen = itable_.read(d.ino, [](const InodeEntry& e) {
        const TreeRef* t = e.backing.tracked_target();
        const bool local = std::holds_alternative<InodeBacking::Synthetic>(e.backing.v);
        return Seen{t ? std::optional<TreeRef>(*t) : std::nullopt, e.itype, e.tree_seq,
                    e.stored_seq, local};
      });
      if (!seen) continue;
      // An entry a later snapshot placed holds what that snapshot found, newer than this
      // commit: it stays as it is. A directory among them is still gone through, since that
      // snapshot updated only the directories on its own path, not those below.
      const bool newer = seen->tree_seq > seq;
      const auto* subtree = now ? std::get_if<TreeTree>(now) : nullptr;
      if (newer && !(seen->held && seen->itype == InodeType::Directory && subtree)) continue;
      if (!seen->held) {
        // A directory that existed only here (made, or emptied by a removal) and that the
        // commit now holds: a call whose answer was lost put something below it. It takes the
        // tree; what it holds only here stays beside it.
        if (seen->local_only && seen->itype == InodeType::Directory && subtree) {
          retrees.push_back({d.ino, *now, true});
          dirs.push_back({d.ino, std::move(at), subtree->oid});
        }
        continue;
      }
      if (seen->itype == InodeType::Directory && subtree) {
        if (!newer && !(*seen->held == *now)) retrees.push_back({d.ino, *now, false});
        dirs.push_back({d.ino, std::move(at), subtree->oid});
        continue;
      }
      // Bytes written here and not stored yet are newer than the commit, and so are stored
      // bytes whose snapshot came after the commit was read (their ids may not even be
      // recorded yet): the file stays as it is. A buffer holding only bytes stored before the
      // commit was read is what the file held then, and the commit says what it holds now.
      if (seen->itype != InodeType::Directory && wal && wal->has_entry(d.ino)) {
        auto buffered = co_await wal->entry_info(d.ino);
        if (buffered && (buffered->dirty || buffered->in_flight || seen->stored_seq >= seq)) {
          continue;
        }
      }
      if (now && !subtree && seen->itype != InodeType::Directory && *seen->held == *now) continue;
      leave(d, std::move(at));
    }
  }

  // What the walk chose was read from the table before its listings came: a mutation that
  // resolved since (a write stored, a name made or moved below a directory) placed what the
  // service holds now, newer than this commit, and that entry stays, with every directory above
  // it, where the caller reads its write back. Children are taken out before their directories
  // for that; one a mutation reaches after it was marked is resolved again by its path.
  const bool multiplayer = is_multiplayer(org, repo);
  std::vector<Descendant> taken;
  std::vector<uint64_t> stored;
  std::unordered_set<uint64_t> kept;
  // Where each entry taken out here lay, for the children found below it afterwards.
  std::unordered_map<uint64_t, RepoLocation> out_at;
  for (auto it = going.rbegin(); it != going.rend(); ++it) {
    auto& [d, at] = *it;
    bool out = false;
    if (!kept.contains(d.ino)) {
      out = co_await take_out(d, at, multiplayer, true, stored, seq);
    }
    if (out) {
      out_at.emplace(d.ino, std::move(at));
      taken.push_back(d);
      continue;
    }
    // Still in, and not taken out by anything else: placed anew since.
    auto held = itable_.read(d.ino, [](const InodeEntry& e) { return !e.stale; });
    if (held && *held) kept.insert(d.parent);
  }
  // A lookup, a creation or a move that found its directory before the directory was marked may
  // have placed a child below it after the table was read: it goes too, whatever it holds (its
  // bytes are stored first, and it keeps its location), as the reset's children do. Left in, it
  // would hang below a number that is unbound once the directory goes, and once nothing holds
  // the directory no walk up from it would reach the repository. One placed after the mark
  // finds its directory out and marks itself (`insert_child_inode`).
  for (;;) {
    std::vector<Descendant> late = unmarked_children(out_at);
    if (late.empty()) break;
    for (Descendant& d : late) {
      RepoLocation at{org, repo, out_at.at(d.parent).child_path(d.name)};
      if (co_await take_out(d, at, multiplayer, true, stored)) {
        out_at.emplace(d.ino, std::move(at));
        taken.push_back(std::move(d));
      }
    }
  }
  co_await stored_content_recorded(org, repo);
  // A name anywhere below the directory that a write has touched since this commit was read
  // (bytes buffered, or placed or stored later, taken out meanwhile or not) is listed by the
  // snapshot that stores it, not by this one: were the directory to take this commit's tree, a
  // directory on the way down that the commit lacks would hide that write until its ids are
  // recorded. The buffers are asked first; the table is then read and the trees placed with
  // no wait between, so no mutation resolves in between unseen.
  std::vector<uint64_t> logged;
  if (wal) {
    itable_.for_each([&](const uint64_t& ino, const InodeEntry& e) {
      if (e.itype != InodeType::Directory && wal->has_entry(ino)) logged.push_back(ino);
    });
  }
  std::vector<uint64_t> busy;
  for (const uint64_t ino : logged) {
    auto buffered = co_await wal->entry_info(ino);
    if (buffered && (buffered->dirty || buffered->in_flight)) busy.push_back(ino);
  }
  std::unordered_map<uint64_t, uint64_t> parent_of;
  std::vector<uint64_t> later(busy);
  itable_.for_each([&](const uint64_t& ino, const InodeEntry& e) {
    if (e.parent) parent_of.emplace(ino, *e.parent);
    if (e.tree_seq > seq || e.stored_seq > seq) later.push_back(ino);
  });
  std::unordered_set<uint64_t> above_later;
  for (uint64_t ino : later) {
    for (auto up = parent_of.find(ino); up != parent_of.end(); up = parent_of.find(up->second)) {
      if (up->second == org_ino || !above_later.insert(up->second).second) break;
    }
  }
  for (auto& r : retrees) {
    if (kept.contains(r.ino) || above_later.contains(r.ino)) continue;
    itable_.update(r.ino, [&](InodeEntry& e) {
      e.children_changed = tick_change_clock();
      if (e.tree_seq > seq) return;
      if (r.local_only && !std::holds_alternative<InodeBacking::Synthetic>(e.backing.v)) return;
      e.backing = InodeBacking::tracked(std::move(r.tree));
      e.tree_seq = seq;
    });
  }
  co_await discard_stored(std::move(stored));
  for (const auto& d : taken) unbind_taken(d);
  for (const uint64_t root : roots) invalidate(Invalidation{Invalidation::Inode{root}});
  for (const auto& d : taken) {
    invalidate(Invalidation{Invalidation::Entry{d.parent, d.name}});
    invalidate(Invalidation{Invalidation::Inode{d.ino}});
  }
  trace::event(Level::Debug, kLlTarget, "caught up with the current commit",
               {trace::field("org", org), trace::field("repo", repo),
                trace::field("taken_out", static_cast<uint64_t>(taken.size()))});
  co_return LlResult<void>();
}

asio::awaitable<LlResult<void>> TolvLL::reset_repo(std::string org, std::string repo,
                                                   bool drop_local) {
  auto span = trace::span(Level::Info, kLlTarget, "TolvLL::reset_repo_state");
  auto body = [](std::shared_ptr<TolvLL> self, std::string org, std::string repo,
                 bool drop_local) -> asio::awaitable<LlResult<void>> {
    auto org_guard = self->org_inode(org);
    if (!org_guard) co_return std::unexpected(std::move(org_guard.error()));
    auto resetting = co_await self->resetting_.hold(std::pair(org, repo));
    const uint64_t org_ino = org_guard->addr();
    std::vector<uint64_t> roots;
    self->itable_.for_each([&](const uint64_t& ino, const InodeEntry& e) {
      if (e.parent == org_ino && e.name == repo) roots.push_back(ino);
    });
    trace::event(Level::Info, kLlTarget, "resetting repo state after switch",
                 {trace::field("org", org), trace::field("repo", repo),
                  trace::field("repo_root_count", static_cast<uint64_t>(roots.size()))});
    if (roots.empty()) {
      trace::event(Level::Debug, kLlTarget,
                   "reset_repo_state: no repo root inodes to update (all evicted)",
                   {trace::field("org", org), trace::field("repo", repo)});
    }
    // Parents come before their children, so each location is its parent's and a name. Below a
    // root that left the table (nothing held it) its entries stay, bound under its number, and
    // the next lookup of the root finds them as they are: they are taken out all the same, or
    // they would go on standing for the tree of the change left behind.
    const std::vector<uint64_t> tops = roots.empty() ? self->repo_roots(org_ino, repo) : roots;
    std::unordered_map<uint64_t, RepoLocation> where;
    for (const uint64_t root : tops) where.emplace(root, RepoLocation{org, repo, {}});
    std::vector<Descendant> pending = self->collect_descendants(tops);
    trace::event(Level::Info, kLlTarget, "evicting stale descendant inodes",
                 {trace::field("org", org), trace::field("repo", repo),
                  trace::field("descendant_count", static_cast<uint64_t>(pending.size()))});
    // First the files' buffered bytes are stored, each under its content lock, which is then
    // held until the names are gone (taken in ascending order, so resets running at once do not
    // wait for each other in a circle): no write lands between a file's store and its inode
    // leaving, and no new inode of the path is made from a tree that lacks stored bytes, as
    // every name on the way stays bound until all of them are stored. A write that comes after
    // finds its inode stale and resolves the path again.
    std::vector<uint64_t> files;
    for (const auto& d : pending) {
      auto kind = self->itable_.read(
          d.ino, [](const InodeEntry& e) { return !e.stale && e.itype == InodeType::File; });
      if (kind && *kind) files.push_back(d.ino);
    }
    std::sort(files.begin(), files.end());
    std::vector<std::shared_ptr<void>> held;
    std::vector<uint64_t> stored;
    for (const uint64_t ino : files) {
      auto hold = co_await self->hold_content(ino);
      held.push_back(std::move(hold));
      co_await self->store_buffered(ino);
    }
    // The root's tree is read once those bytes are stored and the ids of every store of the
    // repository recorded (a store learns them only after it answers): the walks after the reset
    // must list trees that hold what was stored, and no inode of a stored file may be left to
    // record them later. Drawn before the current commit is read: a snapshot stored after that
    // read draws a later sequence and still updates the root.
    co_await self->stored_content_recorded(org, repo);
    const uint64_t seq = self->draw_tree_seq();
    auto tree = co_await self->data_->resolve_root_tree(org, repo);
    if (!tree) co_return std::unexpected(LlError(std::move(tree.error())));
    const bool multiplayer = self->is_multiplayer(org, repo);
    for (const uint64_t root : roots) {
      self->itable_.update(root, [&](InodeEntry& e) {
        if (e.itype != InodeType::Directory) {
          trace::event(
              Level::Error, kLlTarget, "repo root inode is not a directory — invariant violated",
              {trace::field("addr", root),
               trace::field("itype",
                            std::string_view(e.itype == InodeType::File ? "File" : "Symlink"))});
        }
        e.multiplayer = multiplayer;
        // What is below the root may have changed under any name (a peer's update): a lookup
        // that listed the root before this checks its entry again.
        e.children_changed = self->tick_change_clock();
        // A store that snapshotted after the commit was read may have placed its tree already.
        if (e.tree_seq > seq) return;
        e.backing = InodeBacking::tracked(TreeTree{*tree});
        e.tree_seq = seq;
      });
      trace::event(Level::Debug, kLlTarget, "updated repo root backing OID",
                   {trace::field("root_addr", root)});
    }

    std::vector<Descendant> taken;
    // A file of the list that was out of the table when the locks were taken (evicted, and
    // looked up again since under its bound number) is stored under its lock like the files
    // found later: a write may be under way in it.
    const std::unordered_set<uint64_t> stored_first(files.begin(), files.end());
    while (!pending.empty()) {
      for (auto& d : pending) {
        auto parent = where.find(d.parent);
        if (parent == where.end()) continue;
        RepoLocation loc{org, repo, parent->second.child_path(d.name)};
        where.emplace(d.ino, loc);
        const bool store_first = !stored_first.contains(d.ino);
        if (co_await self->take_out(d, std::move(loc), multiplayer, store_first, stored)) {
          taken.push_back(std::move(d));
        }
      }
      // A lookup or a creation that found its directory before the directory was marked may
      // have placed a child below it since the list was made: it goes too. One that comes after
      // finds its directory marked and marks the child itself (insert_child_inode).
      pending = self->unmarked_children(where);
    }
    held.clear();
    // Files found after the root's tree was read had their bytes stored here, after that read:
    // their ids are recorded (the root and the directories on their paths, still bound, take
    // the trees that hold them) before the names go, or the next lookup of such a path would
    // make its inode from a listing without those bytes.
    co_await self->stored_content_recorded(org, repo);
    co_await self->discard_stored(std::move(stored));
    for (const auto& d : taken) self->unbind_taken(d);
    for (const uint64_t root : roots) self->invalidate(Invalidation{Invalidation::Inode{root}});
    for (const auto& d : taken) {
      self->invalidate(Invalidation{Invalidation::Entry{d.parent, d.name}});
      self->invalidate(Invalidation{Invalidation::Inode{d.ino}});
    }
    trace::event(
        Level::Debug, kLlTarget, "invalidated FUSE kernel cache entries",
        {trace::field("invalidated_count", static_cast<uint64_t>(roots.size() + taken.size()))});
    // A switch leaves behind what this instance kept for itself in the change it left. An update
    // of the tree under the same change (a session's document) keeps it, and has the rules read
    // again, which a peer may have changed; those read before keep deciding in the meantime.
    if (drop_local) {
      self->data_->clear_ignore_tracker(org, repo);
      self->ephemeral_->remove_repo(org, repo);
    } else {
      self->data_->refresh_ignore_tracker(org, repo);
    }
    co_return LlResult<void>();
  };
  auto task = body(shared_from_this(), std::move(org), std::move(repo), drop_local);
  co_return co_await trace::instrument(std::move(span), std::move(task));
}

}  // namespace tolv::ll
