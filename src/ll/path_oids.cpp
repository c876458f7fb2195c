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
  auto loc = co_await walk_to_repo(parent);
  if (!loc) co_return std::unexpected(std::move(loc.error()));
  co_return co_await update_path_oids_in(std::move(*loc), std::move(name), tree, seq);
}

asio::awaitable<LlResult<std::optional<base::CommitId>>> TolvLL::update_path_oids_in(
    RepoLocation dir, std::optional<std::string> name, base::CommitId tree, uint64_t seq) {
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

  // Sets a backing unless the entry holds one of a later snapshot.
  auto place = [this, seq](std::optional<uint64_t> ino, InodeBacking backing) {
    if (!ino) return;
    itable_.update(*ino, [&](InodeEntry& e) {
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
      const auto* subdir = std::get_if<TreeTree>(next);
      if (!subdir) {
        co_return std::unexpected(
            LlError::internal("update_path_oids: expected directory entry, found file"));
      }
      id = subdir->oid;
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
