// The records of the inode layer: what an inode stands for, its table entry and attributes,
// the handles of open files and listings, and the invalidation hook the layer above installs.
//
// Plain values; `InodeBacking` shares its ephemeral node by reference (copying it copies ids
// and takes a new reference, never node content).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/wall_time.hpp"
#include "base/ids.hpp"
#include "data/backend.hpp"
#include "sdk/sp_listings.hpp"
#include "storage/ephemeral_heap.hpp"
#include "storage/inode_type.hpp"
#include "storage/wal_backend.hpp"

namespace tolv::ll {

inline constexpr std::string_view kLlTarget = "tolv_core::tolv_ll";

// The root directory's inode number; organisations follow in configuration order.
inline constexpr uint64_t kRootIno = 1;

using InodeType = storage::InodeType;
using InodeGuard = storage::InodeGuard;
// The records below that hold a guard default to one that counts nothing, so that they can be
// results of coroutines (Asio's co_spawn default-constructs its result).
// Wall-clock time stamps of inodes (the write log's own times are monotonic).
using WallTime = base::WallTime;

// What a repository tree entry points at: a tree, a blob, or a conflict (sides `adds`, bases
// `removes`). The same variant as a tree listing entry's object, so listings copy straight in.
using TreeRef = decltype(sdk::TreeEntryRecord::object);
using TreeTree = sdk::TreeEntryRecord::Tree;
using TreeBlob = sdk::TreeEntryRecord::Blob;
using TreeConflict = sdk::TreeEntryRecord::Conflict;

// What an inode stands for.
struct InodeBacking {
  // A committed entry whose path matches the ignore rules. Read from `target` until the first
  // write or truncation of a blob copies it into `copy` (an ephemeral file linked nowhere),
  // which is read and written from then on.
  struct Ignored {
    TreeRef target;
    std::optional<storage::EphemeralNode> copy;
  };
  // A repository entry outside the ignore rules: a directory (tree), a file (blob) or a
  // conflicted file. File content is the write log's buffer when there is one.
  struct Tracked {
    TreeRef target;
  };
  // No repository object: the root, the organisations, local-only directories, and created
  // files and links the new tree does not list. File content: `local_write_buffers`.
  struct Synthetic {};
  // A node of the ephemeral store (a new entry under an ignored path).
  struct Ephemeral {
    storage::EphemeralNode node;
  };

  std::variant<Ignored, Tracked, Synthetic, Ephemeral> v;

  static InodeBacking ignored(TreeRef t) { return {Ignored{std::move(t), std::nullopt}}; }
  static InodeBacking tracked(TreeRef t) { return {Tracked{std::move(t)}}; }
  static InodeBacking synthetic() { return {Synthetic{}}; }
  static InodeBacking ephemeral(storage::EphemeralNode n) { return {Ephemeral{std::move(n)}}; }

  // The tracked target, or null.
  const TreeRef* tracked_target() const {
    const auto* t = std::get_if<Tracked>(&v);
    return t ? &t->target : nullptr;
  }
  // The tracked conflict, or null.
  const TreeConflict* tracked_conflict() const {
    const TreeRef* t = tracked_target();
    return t ? std::get_if<TreeConflict>(t) : nullptr;
  }
  // The directory tree id of a Tracked or Ignored tree target, or nothing.
  std::optional<base::CommitId> tree_id() const;
  // The ephemeral node of an Ephemeral backing, or of an Ignored backing's copy, or nothing.
  std::optional<storage::EphemeralNode> ephemeral_node() const;
};

// The attributes handed out by lookup, getattr, listings, symlink and setattr: the first nine
// fields of an `InodeEntry`, copied.
struct InodeAttr {
  std::optional<uint64_t> parent;  // none only for the root
  WallTime crtime;
  WallTime mtime;
  uint64_t ino = 0;
  uint64_t size = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint16_t perm = 0;
  InodeType itype = InodeType::File;
  bool operator==(const InodeAttr&) const = default;
};

// Where an inode lies: organisation, repository, and the path below the repository root
// ("a/b/c.txt"; empty for the root itself; no leading or trailing "/").
struct RepoLocation {
  std::string org;
  std::string repo;
  std::string path;
  bool operator==(const RepoLocation&) const = default;

  // The path of the entry `name` in this directory: "{path}/{name}", or `name` in the root.
  std::string child_path(std::string_view name) const;
};

// One entry of the inode table.
struct InodeEntry {
  std::optional<uint64_t> parent;
  WallTime crtime;
  WallTime mtime;
  uint64_t ino = 0;
  uint64_t size = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint16_t perm = 0;
  InodeType itype = InodeType::File;
  std::string name;  // "" for the root
  InodeBacking backing;
  uint64_t refcount = 0;
  bool read_only = false;
  // Set when the inode left the name space while guarded; never cleared.
  bool stale = false;
  // Where the inode was when a repository reset took it out (set with `stale`): its path still
  // names the same file, and the location outlives the parent chain, which may be evicted.
  std::optional<RepoLocation> reset_location;
  bool multiplayer = false;
  // The snapshot sequence of the tree or blob id in `backing` (0: as listed or created); object
  // ids from an older snapshot never replace it.
  uint64_t tree_seq = 0;
  // Of a file: the snapshot sequence of the last store of its buffered bytes (0: none yet). A
  // commit read after that snapshot holds those bytes, or what the service made of the path
  // since.
  uint64_t stored_seq = 0;
  // Of a directory: when (on the layer's change clock) something last changed below one of its
  // names that a listing read before then would not show — a child's bytes stored, its tree
  // replaced, a name unbound. A lookup that made an entry from an earlier listing checks it.
  uint64_t children_changed = 0;

  InodeAttr attr() const { return {parent, crtime, mtime, ino, size, uid, gid, perm, itype}; }
};

// Permission bits of a tree entry from its git mode (a decimal integer): 40000, 100755 and
// 160000 give 0755, 120000 gives 0777, anything else 0644.
uint16_t perm_from_git_mode(uint32_t mode);

// What the hook is told: the entry `name` of directory `parent` changed or went, or an inode's
// cached state is no longer valid.
struct Invalidation {
  struct Entry {
    uint64_t parent;
    std::string name;
    bool operator==(const Entry&) const = default;
  };
  struct Inode {
    uint64_t ino;
    bool operator==(const Inode&) const = default;
  };
  std::variant<Entry, Inode> v;
  bool operator==(const Invalidation&) const = default;
};

// The hook through which the inode layer tells the layer above what it must let go. Always
// called with no table, dentry or organisation lock held, so an implementation may release
// guards (and so evict inodes) from inside it. Called from any thread.
class KernelCacheInvalidator {
 public:
  virtual ~KernelCacheInvalidator() = default;
  // An entry or an inode is no longer valid (open and getattr after a conflicted file's size
  // changed; the repository reset for every root and every removed or staled descendant).
  virtual void invalidate(Invalidation what) = 0;
  // `detach_inode` removed the binding of `ino`; sent before the table is touched.
  virtual void inode_detached(uint64_t ino) = 0;
  // A multiplayer repository reported remote changes of these paths (never an empty list).
  virtual void repo_changed(std::string org, std::string repo,
                            std::vector<data::ChangedPath> paths) = 0;
};

// The whole blob that an open file's last read came from, kept by the handle while a later
// read may want more of it: a file read range by range then fetches its blob once, also when the
// blob cache cannot keep it (larger than a shard of the memory tier) and would otherwise fetch
// it whole again for every range.
struct ReadPin {
  std::mutex mu;
  base::CommitId oid;
  std::shared_ptr<const std::string> blob;
};

// An open file: a counted reference and a handle number nobody looks up.
struct FileHandle {
  InodeGuard guard = InodeGuard::from_weak({}, 0);  // default: counts nothing
  uint64_t fh = 0;
  std::shared_ptr<ReadPin> pin = std::make_shared<ReadPin>();
};

// One listed name with the attributes lookup would give it.
struct DirEntry {
  std::string name;
  InodeAttr attr;
  bool operator==(const DirEntry&) const = default;
};

// One listing of a directory. `dir` is the listed inode; the caller's guard keeps it.
struct DirHandle {
  std::vector<DirEntry> entries;
  uint64_t dir = 0;
  uint64_t fh = 0;
};

// The changes of `TolvLL::setattr`; absent fields are left alone.
struct SetAttrRequest {
  std::optional<uint64_t> size;
  std::optional<uint32_t> mode;
  std::optional<WallTime> atime;
  std::optional<WallTime> mtime;
};

// A descendant that the repository reset takes out: its name, number and parent.
struct Descendant {
  std::string name;
  uint64_t ino = 0;
  uint64_t parent = 0;
  bool operator==(const Descendant&) const = default;
};

}  // namespace tolv::ll
