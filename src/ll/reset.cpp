// TolvLL::reset_repo_state: bringing a repository's inodes in line with a new current commit.
#include <deque>
#include <unordered_map>

#include "ll/tolv_ll.hpp"
#include "runtime/span_executor.hpp"
#include "runtime/trace.hpp"

namespace tolv::ll {

namespace trace = runtime::trace;
using trace::Level;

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

asio::awaitable<LlResult<void>> TolvLL::reset_repo_state(std::string org, std::string repo) {
  auto span = trace::span(Level::Info, kLlTarget, "TolvLL::reset_repo_state");
  auto body = [](std::shared_ptr<TolvLL> self, std::string org,
                 std::string repo) -> asio::awaitable<LlResult<void>> {
    auto org_guard = self->org_inode(org);
    if (!org_guard) co_return std::unexpected(std::move(org_guard.error()));
    const uint64_t org_ino = org_guard->addr();
    // Drawn before the current commit is read: a snapshot stored after that read draws a later
    // sequence and still updates the root.
    const uint64_t seq = self->draw_tree_seq();
    auto tree = co_await self->data_->resolve_root_tree(org, repo);
    if (!tree) co_return std::unexpected(LlError(std::move(tree.error())));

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
        e.backing = InodeBacking::tracked(TreeTree{*tree});
        e.tree_seq = seq;
        e.multiplayer = multiplayer;
      });
      trace::event(Level::Debug, kLlTarget, "updated repo root backing OID",
                   {trace::field("root_addr", root)});
    }

    const auto descendants = self->collect_descendants(roots);
    trace::event(Level::Info, kLlTarget, "evicting stale descendant inodes",
                 {trace::field("org", org), trace::field("repo", repo),
                  trace::field("descendant_count", static_cast<uint64_t>(descendants.size()))});
    auto wal = self->file_wal();
    for (const auto& d : descendants) {
      self->dentries_.remove(std::pair(d.parent, d.name));
      if (wal) co_await wal->discard(d.ino);
      auto removed = self->itable_.modify(d.ino, [&](InodeEntry& e) {
        if (e.refcount == 0) return true;
        e.stale = true;
        e.multiplayer = multiplayer;
        return false;
      });
      if (removed) self->drop_inode_state(d.ino, removed->backing, false);
    }
    for (const uint64_t root : roots) self->invalidate(Invalidation{Invalidation::Inode{root}});
    for (const auto& d : descendants) {
      self->invalidate(Invalidation{Invalidation::Entry{d.parent, d.name}});
      self->invalidate(Invalidation{Invalidation::Inode{d.ino}});
    }
    trace::event(Level::Debug, kLlTarget, "invalidated FUSE kernel cache entries",
                 {trace::field("invalidated_count",
                               static_cast<uint64_t>(roots.size() + descendants.size()))});
    self->data_->clear_ignore_tracker(org, repo);
    self->ephemeral_->remove_repo(org, repo);
    co_return LlResult<void>();
  };
  auto task = body(shared_from_this(), std::move(org), std::move(repo));
  co_return co_await trace::instrument(std::move(span), std::move(task));
}

}  // namespace tolv::ll
