// Creating files and directories, and finding the ephemeral directory new entries go into.
//
// An ignored entry lives only in the repository's ephemeral tree. A new file elsewhere is
// created empty in the active change at once (upload and snapshot); a new directory elsewhere
// is local until a file is written below it, recorded in the ephemeral tree so that lookup and
// listing find it.
//
// Racing creators of one name share what the first placed: the inode table keeps the first
// entry, and the ephemeral tree keeps the first node, so the bytes the winner's entry points at
// are the ones the tree holds.
#include <cerrno>
#include <chrono>

#include "data/write_handle.hpp"
#include "ll/tolv_ll.hpp"
#include "runtime/trace.hpp"

namespace tolv::ll {

namespace trace = runtime::trace;
using trace::Level;

namespace {

// The table entry of a new file or directory `ino`, named `name` under `parent`, owned by the
// configured user, made now.
InodeEntry new_entry(const base::FsConfig& config, uint64_t parent, uint64_t ino, std::string name,
                     InodeType itype, uint16_t perm, InodeBacking backing, bool read_only) {
  InodeEntry entry;
  entry.parent = parent;
  entry.crtime = entry.mtime = std::chrono::system_clock::now();
  entry.ino = ino;
  entry.uid = config.uid;
  entry.gid = config.gid;
  entry.perm = perm;
  entry.itype = itype;
  entry.name = std::move(name);
  entry.backing = std::move(backing);
  entry.read_only = read_only;
  return entry;
}

}  // namespace

std::optional<storage::EphemeralNode> TolvLL::ephemeral_dir_node(uint64_t addr) const {
  auto node = itable_.read(addr, [](const InodeEntry& e) -> std::optional<storage::EphemeralNode> {
    if (e.itype != InodeType::Directory) return std::nullopt;
    const auto* eph = std::get_if<InodeBacking::Ephemeral>(&e.backing.v);
    if (!eph) return std::nullopt;
    return eph->node;
  });
  return node ? std::move(*node) : std::nullopt;
}

LlResult<storage::EphemeralNode> TolvLL::ensure_ephemeral_parent(
    uint64_t parent, const RepoLocation& parent_location) {
  if (auto node = ephemeral_dir_node(parent)) return std::move(*node);
  return add_ephemeral_parents(parent_location.org, parent_location.repo, parent_location.path);
}

asio::awaitable<std::optional<bool>> TolvLL::new_file_ignored(const InodeGuard& parent,
                                                              std::string_view name) {
  auto loc = co_await namespace_parent(parent);
  if (!loc) co_return std::nullopt;
  const bool ignored = co_await entry_is_ignored(parent, *loc, loc->child_path(name), false);
  co_return ignored;
}

asio::awaitable<LlResult<CreatedFile>> TolvLL::create(const InodeGuard& parent, std::string name,
                                                      uint32_t mode, std::optional<bool> decided) {
  const uint64_t parent_addr = parent.addr();
  auto loc = co_await namespace_parent(parent);
  if (!loc) co_return std::unexpected(std::move(loc.error()));
  const std::string path = loc->child_path(name);
  bool ignored = false;
  if (decided) {
    ignored = *decided;
  } else {
    ignored = co_await entry_is_ignored(parent, *loc, path, false);
  }
  const uint16_t perm = (mode & 0111) ? 0755 : 0644;
  const uint32_t git_mode = perm == 0755 ? 100755 : 100644;

  InodeBacking backing;
  uint64_t seq = 0;
  if (ignored) {
    auto made = storage::EphemeralNode::new_file(ephemeral_->heap(), {}, perm);
    if (!made) {
      co_return std::unexpected(
          LlError::from_heap_error(errors::EphemeralHeapError::heap(std::move(made.error()))));
    }
    auto dir = ensure_ephemeral_parent(parent_addr, *loc);
    if (!dir) co_return std::unexpected(std::move(dir.error()));
    storage::EphemeralNode node = std::move(*made);
    if (auto placed = dir->child_or_insert(name, node)) {
      if (placed->stat().kind != InodeType::File) {
        co_return std::unexpected(LlError(LlError::Posix{EEXIST}));
      }
      node = std::move(*placed);  // another creator's file, or ours
    } else {
      trace::event(
          Level::Error, kLlTarget, "failed to add ephemeral child",
          {trace::field("e", trace::debug(errors::EphemeralHeapError::wrong_node_kind()))});
    }
    // This instance's own file at the path, shown over what the tree may come to hold there.
    ephemeral_->claim(node);
    backing = InodeBacking::ephemeral(std::move(node));
  } else {
    base::CommitId tree;
    bool lists_now = false;
    {
      auto handle = co_await data_->writeable(loc->org, loc->repo);
      if (!handle) co_return std::unexpected(LlError(std::move(handle.error())));
      auto changing = co_await data::WriteHandle::ensure_change(std::move(*handle));
      if (!changing) co_return std::unexpected(LlError(std::move(changing.error())));
      auto created = co_await changing->create_file(path, std::string(), git_mode);
      if (!created) co_return std::unexpected(LlError(std::move(created.error())));
      tree = *created;
      seq = draw_tree_seq();  // while the handle still excludes the next snapshot
      lists_now = !changing->backend()->is_cacheable();
    }
    auto oid = co_await update_path_oids_at(parent_addr, name, tree, seq);
    if (!oid) co_return std::unexpected(std::move(oid.error()));
    if (!*oid && lists_now) {
      // A backend that lists what stands now (a session's document) no longer holds the new
      // file: a peer removed it, or its directory, right after it was made. The file is gone as
      // after any reset, and the caller's path is resolved again (and the file made anew).
      co_return std::unexpected(LlError(LlError::Stale{parent_addr, true}));
    }
    backing = *oid ? InodeBacking::tracked(TreeBlob{**oid}) : InodeBacking::synthetic();
  }

  const uint64_t ino = child_addr(parent_addr, name);
  InodeEntry entry = new_entry(config_, parent_addr, ino, std::move(name), InodeType::File, perm,
                               std::move(backing), data_->is_read_only(loc->org, loc->repo));
  entry.tree_seq = seq;
  // In a session the entry's content id may be out of date by the time it goes in: the file is
  // visible from the moment it was made, and other writers may have stored bytes in it and let
  // their inode go since. A session's entry reads, and starts its write-log buffer, from what the
  // document holds, not from that id.
  entry.multiplayer = is_multiplayer(loc->org, loc->repo);
  GuardedAttr placed = insert_child_inode(std::move(entry));
  touch(parent_addr);
  const uint64_t fh = next_fh();
  co_return CreatedFile{placed.attr, std::move(placed.guard), FileHandle{guard(ino), fh}};
}

asio::awaitable<LlResult<GuardedAttr>> TolvLL::mkdir(const InodeGuard& parent, std::string name,
                                                     uint32_t mode) {
  std::vector<std::string> names;
  names.push_back(std::move(name));
  auto made = co_await mkdir_chain(parent, std::move(names), mode);
  if (!made) co_return std::unexpected(std::move(made.error()));
  co_return std::move(made->back());
}

asio::awaitable<LlResult<std::vector<GuardedAttr>>> TolvLL::mkdir_chain(
    const InodeGuard& parent, std::vector<std::string> names, uint32_t mode) {
  auto loc = co_await namespace_parent(parent);
  if (!loc) co_return std::unexpected(std::move(loc.error()));
  const bool read_only = data_->is_read_only(loc->org, loc->repo);
  const uint16_t perm = static_cast<uint16_t>(mode & 07777);
  std::vector<GuardedAttr> made;
  made.reserve(names.size());
  // The directory the next one goes into: its inode, its location and, once known, its node.
  uint64_t parent_addr = parent.addr();
  RepoLocation at = std::move(*loc);
  std::optional<storage::EphemeralNode> dir;
  for (std::string& name : names) {
    std::string path = at.child_path(name);
    // Only the first parent can hold ignore files: the others are new.
    bool ignored;
    if (made.empty()) {
      ignored = co_await entry_is_ignored(parent, at, path, true);
    } else {
      ignored = co_await data_->is_ignored(at.org, at.repo, path, true);
    }
    if (!ignored && read_only) co_return std::unexpected(LlError(errors::DataError::ReadOnly{}));
    storage::EphemeralNode node = storage::EphemeralNode::new_dir(perm);
    if (!dir) {
      auto found = ensure_ephemeral_parent(parent_addr, at);
      if (!found) co_return std::unexpected(std::move(found.error()));
      dir = std::move(*found);
    }
    // A directory another mkdir (say, of a concurrent write's missing parents) placed first is
    // kept with what has been put into it since.
    if (auto placed = dir->child_or_insert(name, node)) {
      if (placed->stat().kind != InodeType::Directory) {
        co_return std::unexpected(LlError(LlError::Posix{EEXIST}));
      }
      node = std::move(*placed);
      dir = node;
    } else {
      trace::event(
          Level::Error, kLlTarget, "failed to add ephemeral dir",
          {trace::field("e", trace::debug(errors::EphemeralHeapError::wrong_node_kind()))});
      dir.reset();  // the next level finds its parent by path
    }

    const uint64_t ino = child_addr(parent_addr, name);
    InodeEntry entry = new_entry(
        config_, parent_addr, ino, std::move(name), InodeType::Directory, perm,
        ignored ? InodeBacking::ephemeral(std::move(node)) : InodeBacking::synthetic(), read_only);
    made.push_back(insert_child_inode(std::move(entry)));
    touch(parent_addr);
    parent_addr = ino;
    at.path = std::move(path);
  }
  co_return made;
}

}  // namespace tolv::ll
