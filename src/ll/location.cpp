// Where inodes lie: the walk up the parent chain to the repository root, and the shared first
// steps of the operations that work inside a repository (namespace parents, ignore rules,
// ephemeral parents).
#include <cerrno>

#include "ll/tolv_ll.hpp"
#include "runtime/trace.hpp"

namespace tolv::ll {

namespace trace = runtime::trace;
using trace::Level;

namespace {

using Link = TolvLL::BoundLink;

RepoLocation below(RepoLocation loc, const std::vector<std::string>& names_up) {
  for (auto it = names_up.rbegin(); it != names_up.rend(); ++it) {
    if (!loc.path.empty()) loc.path.push_back('/');
    loc.path += *it;
  }
  return loc;
}

}  // namespace

std::optional<TolvLL::BoundLink> TolvLL::bound_link(uint64_t addr) const {
  std::optional<BoundLink> found;
  dentries_.for_each([&](const std::pair<uint64_t, std::string>& key, const uint64_t& ino) {
    if (ino == addr && !found) found = BoundLink{key.first, key.second, std::nullopt};
  });
  return found;
}

asio::awaitable<LlResult<RepoLocation>> TolvLL::walk_to_repo(uint64_t addr) const {
  co_return location_now(addr);
}

LlResult<RepoLocation> TolvLL::location_now(uint64_t addr) const {
  // A reset may mark the inode and unbind and evict the directories above it while the walk is
  // on its way up: a walk that meets a gap goes again from the start, and then finds the mark.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (auto walked = walk_up_once(addr)) return std::move(*walked);
  }
  return std::unexpected(LlError::internal("itable lookup failed on active inode"));
}

std::optional<LlResult<RepoLocation>> TolvLL::walk_up_once(uint64_t addr) const {
  std::vector<std::string> names;
  uint64_t current = addr;
  for (uint64_t step = 0; step < kMaxParentWalkDepth; ++step) {
    auto link = itable_.read(current, [](const InodeEntry& e) {
      return Link{e.parent, e.name, e.reset_location};
    });
    // A directory above a guarded inode may have been evicted (a reset lets the pins of the
    // directories go, and nothing else need hold them): its name is still bound to its number.
    if (!link && current != addr) link = bound_link(current);
    if (!link) return std::nullopt;
    // An inode a reset took out keeps its location: its parents may have left the table.
    if (link->reset_location) return below(std::move(*link->reset_location), names);
    if (!link->parent) {
      return std::unexpected(
          LlError::internal("walk-up reached None parent on repo-interior inode"));
    }
    if (auto org = org_name_of_inode(*link->parent)) {
      return below(RepoLocation{std::move(*org), std::move(link->name), {}}, names);
    }
    names.push_back(std::move(link->name));
    current = *link->parent;
  }
  trace::event(Level::Error, kLlTarget, "parent chain exceeded MAX_PARENT_WALK_DEPTH",
               {trace::field("addr", addr)});
  return std::unexpected(LlError::internal(
      "parent chain exceeded MAX_PARENT_WALK_DEPTH for inode " + std::to_string(addr)));
}

asio::awaitable<LlResult<std::pair<std::string, std::string>>> TolvLL::repo_location(
    uint64_t addr) const {
  auto loc = co_await walk_to_repo(addr);
  if (!loc) co_return std::unexpected(std::move(loc.error()));
  co_return std::pair(std::move(loc->org), std::move(loc->repo));
}

asio::awaitable<LlResult<std::string>> TolvLL::try_repo_location(uint64_t addr) const {
  auto loc = co_await walk_to_repo(addr);
  if (!loc) co_return std::unexpected(std::move(loc.error()));
  co_return std::move(loc->path);
}

std::optional<std::string> TolvLL::repo_name_of(uint64_t addr) const {
  // Bounded like the full walk: parent chains end at the root, so a longer one is broken.
  uint64_t current = addr;
  for (uint64_t step = 0; step < kMaxParentWalkDepth; ++step) {
    auto link = itable_.read(current, [](const InodeEntry& e) {
      return Link{e.parent, e.name, e.reset_location};
    });
    if (!link) return std::nullopt;
    if (link->reset_location) return std::move(link->reset_location->repo);
    if (!link->parent) return std::nullopt;
    if (org_by_ino_.contains(*link->parent)) return std::move(link->name);
    if (*link->parent == kRootIno) return std::nullopt;
    current = *link->parent;
  }
  return std::nullopt;
}

asio::awaitable<std::optional<RepoLocation>> TolvLL::repo_relative_path(uint64_t addr) const {
  if (!repo_name_of(addr)) co_return std::nullopt;
  auto loc = co_await walk_to_repo(addr);
  if (!loc) {
    trace::event(Level::Debug, kLlTarget, "repo_relative_path: failed to resolve",
                 {trace::field("addr", addr), trace::field("e", loc.error().to_string())});
    co_return std::nullopt;
  }
  co_return std::move(*loc);
}

LlResult<InodeGuard> TolvLL::org_inode(std::string_view org) {
  auto ino = org_ino(org);
  if (!ino) return std::unexpected(LlError(errors::DataError::OrgNotFound{std::string(org)}));
  return guard(*ino);
}

// ---- shared steps inside repositories --------------------------------------------------------

asio::awaitable<LlResult<RepoLocation>> TolvLL::namespace_parent(const InodeGuard& parent) {
  const uint64_t addr = parent.addr();
  if (is_protected(addr)) co_return std::unexpected(LlError(LlError::OutsideRepoInterior{addr}));
  if (auto stale = stale_error(addr)) co_return std::unexpected(std::move(*stale));
  co_return co_await walk_to_repo(addr);
}

asio::awaitable<void> TolvLL::load_dir_ignore_rules(const InodeGuard& dir, std::string org,
                                                    std::string repo, std::string dir_path) {
  auto tree = itable_.read(dir.addr(), [](const InodeEntry& e) { return e.backing.tree_id(); });
  if (!tree || !*tree) co_return;
  const uint64_t listed_at = data_->ignore_generation();
  // Rules already loaded need no listing, and a session's are found by name.
  co_await data_->load_dir_ignore_rules_of(std::move(org), std::move(repo), std::move(dir_path),
                                           **tree, listed_at);
}

asio::awaitable<bool> TolvLL::entry_is_ignored(const InodeGuard& parent,
                                               const RepoLocation& parent_loc, std::string path,
                                               bool is_dir) {
  std::string org = parent_loc.org, repo = parent_loc.repo;
  co_await load_dir_ignore_rules(parent, org, repo, parent_loc.path);
  co_return co_await data_->is_ignored(std::move(org), std::move(repo), std::move(path), is_dir);
}

LlResult<storage::EphemeralNode> TolvLL::add_ephemeral_parents(std::string_view org,
                                                               std::string_view repo,
                                                               std::string_view dir_path) {
  // The store builds the chain whole or not at all: an ephemeral file or link in the way is
  // the caller's not-a-directory, and nothing is left hanging under a detached directory.
  auto node = storage::add_ephemeral_parents(*ephemeral_, org, repo, dir_path);
  if (!node) return std::unexpected(LlError(LlError::Posix{ENOTDIR}));
  return std::move(*node);
}

}  // namespace tolv::ll
