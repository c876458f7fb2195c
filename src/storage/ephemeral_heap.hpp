// The ephemeral store: files, directories and symbolic links that exist only because their
// paths are ignored. Nothing here is ever sent to the service.
//
// There is one tree per (organisation, repository), rooted in a directory node made (mode
// 0755) the first time it is asked for, and dropped whole when the inode layer resets that
// repository (`remove_repo`). File contents and link targets lie in the store's own chunk heap
// (mmap_heap.hpp); maps and names in ordinary memory.
//
// An `EphemeralNode` is a shared handle to one node behind its own reader-writer lock. Nodes are
// referenced from their parent's map, from inodes and from callers; a node lives until its last
// handle goes, and its storage stays valid even if the store is gone by then.
//
// Thread-safety: everything may be called from any thread. Node operations take the node's
// lock for their own duration only; where two are held (`child`, `list`) the parent's is taken
// first. Paths are resolved one component at a time, so a concurrent change between two steps
// is seen as the tree held it at each step. All operations are synchronous and never suspend.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "errors/ephemeral_heap_error.hpp"
#include "storage/inode_type.hpp"
#include "storage/io_error.hpp"
#include "storage/mmap_heap.hpp"

namespace tolv::storage {

using errors::EphemeralHeapError;

// The attributes of a node. A link always reports mode 0777; `size` is the content length of a
// file, the target length of a link and the number of entries of a directory.
struct EphemeralStat {
  uint16_t mode;
  InodeType kind;
  uint64_t size;
  bool operator==(const EphemeralStat&) const = default;
};

struct EphemeralEntry;

class EphemeralNode {
 public:
  static EphemeralNode new_dir(uint16_t mode);
  // A file holding a copy of `bytes`; empty content takes no heap storage.
  static std::expected<EphemeralNode, IoError> new_file(MmapHeap& heap,
                                                        std::span<const uint8_t> bytes,
                                                        uint16_t mode);
  static std::expected<EphemeralNode, IoError> new_symlink(MmapHeap& heap,
                                                           std::span<const uint8_t> target);

  // The child `name`, or nothing when absent or this is not a directory.
  std::optional<EphemeralEntry> child(std::string_view name) const;
  // Maps `name` to `child`, replacing (and releasing) an entry of that name. `WrongNodeKind`
  // when this is not a directory.
  std::expected<void, EphemeralHeapError> insert_child(std::string_view name,
                                                       EphemeralNode child) const;
  // The removed child, or nothing when absent or this is not a directory.
  std::optional<EphemeralNode> remove_child(std::string_view name) const;
  // Under one write lock: removes the child `name` only while it is `expected` (a caller that
  // found it earlier leaves alone what came to take its place). The removed child, or nothing.
  std::optional<EphemeralNode> remove_child_if(std::string_view name,
                                               const EphemeralNode& expected) const;
  // Under one write lock: the existing child `name` if there is one, else `child`, inserted.
  // Nothing when this is not a directory.
  std::optional<EphemeralNode> child_or_insert(std::string_view name, EphemeralNode child) const;
  // Every child, in no defined order; empty when this is not a directory.
  std::vector<EphemeralEntry> list() const;

  // The bytes [offset, min(size, offset + length)) of a file (empty past the end), or nothing
  // when this is not a file.
  std::optional<std::vector<uint8_t>> read_at(uint64_t offset, uint64_t length) const;
  // As `read_at`, into a string, copied once under one hold of the node's lock: a write or a
  // truncation is in it whole or not at all.
  std::optional<std::string> read_string(uint64_t offset, uint64_t length) const;
  std::optional<std::vector<uint8_t>> read_all() const;
  // Writes `bytes` at `offset`, zero-filling a gap past the end; answers
  // min(bytes.size(), 2^32 - 1). `WrongNodeKind` for a non-file; `Heap` when storage cannot
  // grow (or offset + size passes 2^64), the content then unchanged.
  std::expected<uint32_t, EphemeralHeapError> write_at(MmapHeap& heap, uint64_t offset,
                                                       std::span<const uint8_t> bytes) const;
  // Shortens the content (keeping its storage) or extends it with zeros.
  std::expected<void, EphemeralHeapError> truncate(MmapHeap& heap, uint64_t size) const;
  // Makes a copy of `bytes` the whole content (a truncation to nothing and a write, in one
  // step); answers min(bytes.size(), 2^32 - 1). On failure, as for `write_at`, the content is
  // unchanged.
  std::expected<uint32_t, EphemeralHeapError> replace(MmapHeap& heap,
                                                      std::span<const uint8_t> bytes) const;
  // A link ignores it.
  void set_mode(uint16_t mode) const;
  // Whether the node is one its owner made for its own use at its path, whatever else may come
  // to lie there (`EphemeralHeap::claim`).
  bool claimed() const;
  EphemeralStat stat() const;
  // The target of a link, or nothing for other kinds.
  std::optional<std::vector<uint8_t>> symlink_target() const;

  // True when both handles refer to the same node.
  bool same_node(const EphemeralNode& other) const { return s_ == other.s_; }

 private:
  friend class EphemeralHeap;
  struct State;
  explicit EphemeralNode(std::shared_ptr<State> s) : s_(std::move(s)) {}
  void claim() const;
  // `read_at` into `Bytes`, a container of bytes built from a pointer range.
  template <class Bytes>
  std::optional<Bytes> range_of(uint64_t offset, uint64_t length) const;

  std::shared_ptr<State> s_;
};

struct EphemeralEntry {
  std::string name;
  EphemeralNode node;
  uint64_t size;
  uint16_t mode;
  InodeType kind;
};

class EphemeralHeap {
 public:
  // The store over a heap in `dir` (the "heap_chunks" directory under the ephemeral directory,
  // which the caller makes first with `create_owned_dir` or `PrivateDir::create_fresh`), claimed
  // and emptied as `MmapHeap::create` does.
  static std::expected<std::unique_ptr<EphemeralHeap>, IoError> create(std::filesystem::path dir,
                                                                       uint64_t chunk_size);

  MmapHeap& heap() { return *heap_; }

  // Holds `dir`, the ephemeral directory made for this instance alone that the heap's own
  // directory lies in, for the life of the store: locked throughout, and removed (when empty)
  // after the heap's directory has gone with the store.
  void hold_dir(PrivateDir dir) { outer_.emplace(std::move(dir)); }

  // The root of the repository's tree, made (mode 0755) when missing. Concurrent callers for a
  // new pair all receive the same node.
  EphemeralNode repo_root(std::string_view org, std::string_view repo);
  // The node at a repository-relative path ("/"-separated, empty components skipped, the empty
  // path being the root), or nothing when a component is missing or lies below a non-directory.
  // Makes the repository's empty root when it has none.
  std::optional<EphemeralNode> resolve(std::string_view org, std::string_view repo,
                                       std::string_view path);
  // Forgets the repository's tree. Nodes referenced elsewhere live on, detached.
  void remove_repo(std::string_view org, std::string_view repo);

  // Marks `node` as one its owner made for its own use at its path, whatever else may come to
  // lie there (the inode layer: a file made under an ignored path, or its copy of a committed
  // ignored file). Nodes start unmarked; a mark is never taken back.
  void claim(const EphemeralNode& node) {
    node.claim();
    any_claimed_.store(true, std::memory_order_release);
  }
  // Whether any node was ever claimed here: until one is, a lookup of a tracked path has no
  // node of this store to look for.
  bool any_claimed() const { return any_claimed_.load(std::memory_order_acquire); }

 private:
  explicit EphemeralHeap(std::unique_ptr<MmapHeap> heap) : heap_(std::move(heap)) {}

  struct PairHash {
    using is_transparent = void;
    size_t operator()(const std::pair<std::string, std::string>& k) const;
  };

  // Declared before the heap, so that the directory goes after the heap's own.
  std::optional<PrivateDir> outer_;
  // Declared before the roots so that it goes after them: nodes released with `roots_` free
  // into it.
  std::unique_ptr<MmapHeap> heap_;
  std::shared_mutex roots_mu_;
  std::unordered_map<std::pair<std::string, std::string>, EphemeralNode, PairHash> roots_;
  std::atomic<bool> any_claimed_{false};
};

// The failure of `add_ephemeral_parents`: `path` (repository-relative) names a node that is not
// a directory.
class NotADirectory {
 public:
  explicit NotADirectory(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }
  // "not a directory: {path}"
  std::string to_string() const { return "not a directory: " + path_; }
  void debug_fmt(base::DebugWriter& w) const { w.tuple("NotADirectory").field(path_).finish(); }

 private:
  std::string path_;
};

// Makes every missing directory (mode 0755) of the repository-relative `dir_path` in the
// repository's tree and answers the deepest one (the root for an empty path). The inode layer
// calls it before it places an ignored entry, so that the entry's parent exists.
//
// All or nothing: when a component exists but is not a directory, this fails with
// `NotADirectory` naming it and creates nothing; the missing directories are built detached
// and attached under their existing parent in one step, so a failure, or a concurrent caller,
// never leaves a partial chain behind.
std::expected<EphemeralNode, NotADirectory> add_ephemeral_parents(EphemeralHeap& store,
                                                                  std::string_view org,
                                                                  std::string_view repo,
                                                                  std::string_view dir_path);

}  // namespace tolv::storage
