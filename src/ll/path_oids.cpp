// Bringing the directory inodes on a changed entry's path up to a new snapshot.
//
// Mutations of one repository snapshot one after the other, but each brings the inodes up to
// its snapshot after it has let the next mutation in, so two of them can do so in either order.
// Every object id placed here carries the sequence of its snapshot, and an entry holding a later
// one keeps it: the last snapshot's trees stand whichever update finishes last.
#include <algorithm>
#include <utility>

#include "ll/tolv_ll.hpp"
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

}  // namespace

asio::awaitable<LlResult<std::optional<base::CommitId>>> TolvLL::update_path_oids(
    uint64_t parent, std::optional<std::string> name, base::CommitId commit) {
  // Drawn before anything can suspend: the caller's snapshot is the latest one it knows of.
  const uint64_t seq = draw_tree_seq();
  co_return co_await update_path_oids_at(parent, std::move(name), commit, seq);
}

asio::awaitable<LlResult<std::optional<base::CommitId>>> TolvLL::update_path_oids_at(
    uint64_t parent, std::optional<std::string> name, base::CommitId tree, uint64_t seq) {
  using Found = std::optional<base::CommitId>;
  auto loc = co_await repo_location(parent);
  if (!loc) co_return std::unexpected(std::move(loc.error()));
  const std::string org = std::move(loc->first), repo = std::move(loc->second);

  // The chain from the parent up to the repository root, then turned root first.
  struct Link {
    uint64_t ino;
    std::string name;
  };
  std::vector<Link> chain;
  for (uint64_t current = parent;;) {
    if (chain.size() >= kMaxParentWalkDepth) {
      co_return std::unexpected(LlError::internal(
          "parent chain exceeded MAX_PARENT_WALK_DEPTH for inode " + std::to_string(parent)));
    }
    auto link =
        itable_.read(current, [](const InodeEntry& e) { return std::pair(e.parent, e.name); });
    if (!link) co_return std::unexpected(LlError::internal("itable lookup failed on active inode"));
    if (!link->first) {
      co_return std::unexpected(
          LlError::internal("walk-up reached None parent on repo-interior inode"));
    }
    chain.push_back({current, std::move(link->second)});
    if (org_name_of_inode(*link->first)) break;
    current = *link->first;
  }
  std::reverse(chain.begin(), chain.end());

  // Sets a backing unless the entry holds one of a later snapshot.
  auto place = [this, seq](uint64_t ino, InodeBacking backing) {
    itable_.update(ino, [&](InodeEntry& e) {
      if (e.tree_seq > seq) return;
      std::swap(e.backing, backing);  // the old one goes with `backing`, after the shard is free
      e.tree_seq = seq;
    });
  };

  base::CommitId id = tree;
  for (size_t i = 0; i < chain.size(); ++i) {
    place(chain[i].ino, InodeBacking::tracked(TreeTree{id}));
    if (i + 1 == chain.size()) break;
    auto listing = co_await data_->list_tree(org, repo, id);
    if (!listing) co_return std::unexpected(LlError(std::move(listing.error())));
    const TreeRef* next = find_entry(*listing, chain[i + 1].name);
    if (next) {
      const auto* dir = std::get_if<TreeTree>(next);
      if (!dir) {
        co_return std::unexpected(
            LlError::internal("update_path_oids: expected directory entry, found file"));
      }
      id = dir->oid;
      continue;
    }
    if (name) {
      co_return std::unexpected(
          LlError::internal("update_path_oids: directory missing from just-written tree"));
    }

    // A removal pruned this directory (and so everything below it on the path) from the tree:
    // the directories stay visible as local ones in the ephemeral store.
    std::string dir_path;
    for (size_t k = 1; k < chain.size(); ++k) {
      if (k > i) {
        auto perm = itable_.read(chain[k].ino, [](const InodeEntry& e) { return e.perm; });
        if (!perm)
          co_return std::unexpected(LlError::internal("itable lookup failed on active inode"));
        auto dir = add_ephemeral_parents(org, repo, dir_path);
        if (!dir) co_return std::unexpected(std::move(dir.error()));
        if (!dir->child_or_insert(chain[k].name, storage::EphemeralNode::new_dir(*perm))) {
          trace::event(
              Level::Error, kLlTarget, "failed to preserve pruned synthetic dir",
              {trace::field("e", trace::debug(errors::EphemeralHeapError::wrong_node_kind()))});
        }
        place(chain[k].ino, InodeBacking::synthetic());
      }
      if (!dir_path.empty()) dir_path.push_back('/');
      dir_path += chain[k].name;
    }
    co_return Found();
  }

  if (!name) co_return Found();
  auto listing = co_await data_->list_tree(org, repo, id);
  if (!listing) co_return std::unexpected(LlError(std::move(listing.error())));
  const TreeRef* entry = find_entry(*listing, *name);
  if (!entry) co_return Found();
  if (const auto* blob = std::get_if<TreeBlob>(entry)) co_return Found(blob->oid);
  if (const auto* conflict = std::get_if<TreeConflict>(entry)) {
    if (conflict->adds.empty()) co_return Found();
    co_return Found(conflict->adds.front());
  }
  co_return Found();
}

}  // namespace tolv::ll
