// Ephemeral nodes, the per-repository roots and the creation of parent directories.
#include "storage/ephemeral_heap.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <utility>
#include <variant>

#include <unistd.h>

namespace tolv::storage {
namespace {

// Used where no caller supplies a mode: repository roots and the parents made by
// add_ephemeral_parents.
constexpr uint16_t kDirMode = 0755;
constexpr uint16_t kLinkMode = 0777;

// Lets the children map be searched by string_view without building a std::string. This needs the
// transparent std::equal_to<> beside it, and rests on a string and a view of the same characters
// hashing alike.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The non-empty "/"-separated components of a repository-relative path.
std::vector<std::string_view> components(std::string_view path) {
  // The views point into `path`, which must outlive them. "/a//b/" gives "a" and "b": a separator
  // at the start, doubled or at the end yields an empty piece, which is skipped. "." and ".." are
  // ordinary names here.
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::vector<uint8_t> copy_of(std::span<const uint8_t> bytes) {
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace

// What copies of an EphemeralNode share, which is why the node's const methods can change it. `mu`
// guards the content, `mode` and `claimed`; which alternative `kind` holds is settled at
// construction, so a file stays a file.
struct EphemeralNode::State {
  struct File {
    HeapBuf content;
  };
  struct Symlink {
    HeapBuf target;
  };
  struct Dir {
    std::unordered_map<std::string, EphemeralNode, StringHash, std::equal_to<>> children;
  };

  State(std::variant<File, Symlink, Dir> k, uint16_t m) : kind(std::move(k)), mode(m) {}

  // The caller must hold `mu`, shared or exclusive; taking it here would lock it twice. The size
  // is in bytes for a file or a link target, but for a directory it is the number of children.
  EphemeralStat stat_locked() const {
    if (auto* f = std::get_if<File>(&kind)) return {mode, InodeType::File, f->content.len()};
    if (auto* l = std::get_if<Symlink>(&kind))
      return {kLinkMode, InodeType::Symlink, l->target.len()};
    return {mode, InodeType::Directory, std::get<Dir>(kind).children.size()};
  }

  mutable std::shared_mutex mu;
  std::variant<File, Symlink, Dir> kind;
  uint16_t mode;
  // One-way: claim() sets it and nothing clears it.
  bool claimed = false;
};

// ---- EphemeralNode -------------------------------------------------------------------------

EphemeralNode EphemeralNode::new_dir(uint16_t mode) {
  // The directory is detached: no lookup reaches it until it is inserted under a parent.
  return EphemeralNode(std::make_shared<State>(State::Dir{}, mode));
}

std::expected<EphemeralNode, IoError> EphemeralNode::new_file(MmapHeap& heap,
                                                              std::span<const uint8_t> bytes,
                                                              uint16_t mode) {
  // The buffer comes first, so a heap error returns before any node exists.
  auto buf = HeapBuf::from_slice(heap, bytes);
  if (!buf) return std::unexpected(buf.error());
  return EphemeralNode(std::make_shared<State>(State::File{std::move(*buf)}, mode));
}

std::expected<EphemeralNode, IoError> EphemeralNode::new_symlink(MmapHeap& heap,
                                                                 std::span<const uint8_t> target) {
  // The target is kept as raw bytes, neither resolved nor checked for existence.
  auto buf = HeapBuf::from_slice(heap, target);
  if (!buf) return std::unexpected(buf.error());
  // A link's mode is never read; it reports 0777.
  return EphemeralNode(std::make_shared<State>(State::Symlink{std::move(*buf)}, kLinkMode));
}

// A missing name and a node that is not a directory both give nullopt. In the entry, size and mode
// are a snapshot taken under both locks, while `node` stays a live handle.
std::optional<EphemeralEntry> EphemeralNode::child(std::string_view name) const {
  std::shared_lock lock(s_->mu);
  auto* dir = std::get_if<State::Dir>(&s_->kind);
  if (!dir) return std::nullopt;
  auto it = dir->children.find(name);
  if (it == dir->children.end()) return std::nullopt;
  const EphemeralNode& node = it->second;
  std::shared_lock child_lock(node.s_->mu);  // parent first, then child
  const EphemeralStat st = node.s_->stat_locked();
  return EphemeralEntry{it->first, node, st.size, st.mode, st.kind};
}

std::expected<void, EphemeralHeapError> EphemeralNode::insert_child(std::string_view name,
                                                                    EphemeralNode child) const {
  // Declared before the lock so that it is destroyed after it: the old node may be the last handle
  // to a whole subtree, and freeing that should not hold up users of this directory.
  std::optional<EphemeralNode> replaced;  // released after the lock
  std::unique_lock lock(s_->mu);
  auto* dir = std::get_if<State::Dir>(&s_->kind);
  if (!dir) return std::unexpected(EphemeralHeapError::wrong_node_kind());
  auto it = dir->children.find(name);
  if (it != dir->children.end()) {
    // An existing entry is replaced without notice; callers that must not displace one use
    // child_or_insert.
    replaced = std::move(it->second);
    it->second = std::move(child);
  } else {
    dir->children.emplace(std::string(name), std::move(child));
  }
  lock.unlock();
  return {};
}

std::optional<EphemeralNode> EphemeralNode::child_or_insert(std::string_view name,
                                                            EphemeralNode child) const {
  // Lookup and insertion share one exclusive lock, so of two racing callers one inserts and the
  // other gets that node. The caller learns which it was by comparing the result with its own node
  // through same_node.
  std::unique_lock lock(s_->mu);
  auto* dir = std::get_if<State::Dir>(&s_->kind);
  if (!dir) return std::nullopt;
  auto it = dir->children.find(name);
  if (it != dir->children.end()) return it->second;
  return dir->children.emplace(std::string(name), std::move(child)).first->second;
}

std::optional<EphemeralNode> EphemeralNode::remove_child(std::string_view name) const {
  std::unique_lock lock(s_->mu);
  auto* dir = std::get_if<State::Dir>(&s_->kind);
  if (!dir) return std::nullopt;
  auto it = dir->children.find(name);
  if (it == dir->children.end()) return std::nullopt;
  // Moved out before erase destroys the map's element. Returning it leaves the release of a
  // possibly large subtree to the caller, after the lock is gone.
  EphemeralNode removed = std::move(it->second);
  dir->children.erase(it);
  return removed;
}

std::optional<EphemeralNode> EphemeralNode::remove_child_if(std::string_view name,
                                                            const EphemeralNode& expected) const {
  std::unique_lock lock(s_->mu);
  auto* dir = std::get_if<State::Dir>(&s_->kind);
  if (!dir) return std::nullopt;
  auto it = dir->children.find(name);
  // Compares identity, not content: if the name was rebound to another node since the caller
  // looked, the newer entry stays. That case and a missing name look the same to the caller.
  if (it == dir->children.end() || !it->second.same_node(expected)) return std::nullopt;
  EphemeralNode removed = std::move(it->second);
  dir->children.erase(it);
  return removed;
}

std::vector<EphemeralEntry> EphemeralNode::list() const {
  std::vector<EphemeralEntry> out;
  // Held for the whole loop, so the set of names is consistent. The children are locked one after
  // another, so their sizes and modes may come from slightly different moments. The order is that
  // of the hash map, unsorted.
  std::shared_lock lock(s_->mu);
  auto* dir = std::get_if<State::Dir>(&s_->kind);
  if (!dir) return out;
  out.reserve(dir->children.size());
  for (const auto& [name, node] : dir->children) {
    std::shared_lock child_lock(node.s_->mu);
    const EphemeralStat st = node.s_->stat_locked();
    out.push_back(EphemeralEntry{name, node, st.size, st.mode, st.kind});
  }
  return out;
}

// Builds the result type directly, so read_string needs no second copy through a vector. nullopt
// means "not a file"; a range starting at or past the end is an empty value instead.
template <class Bytes>
std::optional<Bytes> EphemeralNode::range_of(uint64_t offset, uint64_t length) const {
  std::shared_lock lock(s_->mu);
  auto* f = std::get_if<State::File>(&s_->kind);
  if (!f) return std::nullopt;
  const uint64_t size = f->content.len();
  // Must precede the subtraction below, which would wrap for an offset past the end.
  if (offset >= size) return Bytes();
  const auto* p = reinterpret_cast<const typename Bytes::value_type*>(f->content.data()) + offset;
  // Clamping the length avoids computing offset + length, which could overflow. With size 10,
  // offset 7 and length 5, min(5, 3) leaves bytes 7 to 9.
  return Bytes(p, p + std::min(length, size - offset));
}

std::optional<std::vector<uint8_t>> EphemeralNode::read_at(uint64_t offset, uint64_t length) const {
  return range_of<std::vector<uint8_t>>(offset, length);
}

std::optional<std::string> EphemeralNode::read_string(uint64_t offset, uint64_t length) const {
  return range_of<std::string>(offset, length);
}

std::optional<std::vector<uint8_t>> EphemeralNode::read_all() const {
  std::shared_lock lock(s_->mu);
  auto* f = std::get_if<State::File>(&s_->kind);
  if (!f) return std::nullopt;
  return copy_of(f->content.bytes());
}

std::expected<uint32_t, EphemeralHeapError> EphemeralNode::write_at(
    MmapHeap& heap, uint64_t offset, std::span<const uint8_t> bytes) const {
  std::unique_lock lock(s_->mu);
  auto* f = std::get_if<State::File>(&s_->kind);
  if (!f) return std::unexpected(EphemeralHeapError::wrong_node_kind());
  // Written as a subtraction because offset + bytes.size() could itself wrap and pass the test.
  if (bytes.size() > std::numeric_limits<uint64_t>::max() - offset) {
    return std::unexpected(
        EphemeralHeapError::heap(IoError::os(EFBIG, "ephemeral write past 2^64 bytes")));
  }
  const uint64_t end = offset + bytes.size();
  HeapBuf& content = f->content;
  // Reserving comes before the length changes, so a full heap is reported with the length as it
  // was. Writing 5 bytes at offset 15 of a 10-byte file gives end = 20: bytes 10 to 14 become the
  // gap and 15 to 19 the data.
  if (auto reserved = content.reserve(heap, std::max(content.len(), end)); !reserved) {
    return std::unexpected(EphemeralHeapError::heap(reserved.error()));
  }
  if (end > content.len()) content.resize(end);  // a gap past the old end reads as zeros
  // An empty span may carry a null pointer, which memcpy does not allow even for zero bytes.
  if (!bytes.empty()) std::memcpy(content.data() + offset, bytes.data(), bytes.size());
  // The returned count saturates at the 32-bit maximum, although the whole span has been stored.
  return static_cast<uint32_t>(
      std::min<uint64_t>(bytes.size(), std::numeric_limits<uint32_t>::max()));
}

std::expected<void, EphemeralHeapError> EphemeralNode::truncate(MmapHeap& heap,
                                                                uint64_t size) const {
  std::unique_lock lock(s_->mu);
  auto* f = std::get_if<State::File>(&s_->kind);
  if (!f) return std::unexpected(EphemeralHeapError::wrong_node_kind());
  // Shrinking or keeping the size asks the heap for nothing, so only growth can fail here.
  if (size > f->content.len()) {
    if (auto reserved = f->content.reserve(heap, size); !reserved) {
      return std::unexpected(EphemeralHeapError::heap(reserved.error()));
    }
  }
  f->content.resize(size);
  return {};
}

std::expected<uint32_t, EphemeralHeapError> EphemeralNode::replace(
    MmapHeap& heap, std::span<const uint8_t> bytes) const {
  // Held across the whole assignment, so a reader cannot see a mix of old and new content, as it
  // could with a truncate followed by a write.
  std::unique_lock lock(s_->mu);
  auto* f = std::get_if<State::File>(&s_->kind);
  if (!f) return std::unexpected(EphemeralHeapError::wrong_node_kind());
  if (auto assigned = f->content.assign(heap, bytes); !assigned) {
    return std::unexpected(EphemeralHeapError::heap(assigned.error()));
  }
  return static_cast<uint32_t>(
      std::min<uint64_t>(bytes.size(), std::numeric_limits<uint32_t>::max()));
}

void EphemeralNode::set_mode(uint16_t mode) const {
  std::unique_lock lock(s_->mu);
  // Links keep their fixed mode, and the call is silently ignored for them.
  if (!std::holds_alternative<State::Symlink>(s_->kind)) s_->mode = mode;
}

void EphemeralNode::claim() const {
  std::unique_lock lock(s_->mu);
  s_->claimed = true;
}

bool EphemeralNode::claimed() const {
  std::shared_lock lock(s_->mu);
  return s_->claimed;
}

EphemeralStat EphemeralNode::stat() const {
  std::shared_lock lock(s_->mu);
  return s_->stat_locked();
}

std::optional<std::vector<uint8_t>> EphemeralNode::symlink_target() const {
  std::shared_lock lock(s_->mu);
  auto* l = std::get_if<State::Symlink>(&s_->kind);
  if (!l) return std::nullopt;
  return copy_of(l->target.bytes());
}

// ---- EphemeralHeap -------------------------------------------------------------------------

size_t EphemeralHeap::PairHash::operator()(const std::pair<std::string, std::string>& k) const {
  const size_t a = std::hash<std::string>{}(k.first);
  // Mixing `a` into the second hash makes the order count. A plain XOR would give ("x", "y") and
  // ("y", "x") the same hash, and 0 to any pair of equal names.
  return a ^ (std::hash<std::string>{}(k.second) + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2));
}

std::expected<std::unique_ptr<EphemeralHeap>, IoError> EphemeralHeap::create(
    std::filesystem::path dir, uint64_t chunk_size) {
  auto heap = MmapHeap::create(std::move(dir), chunk_size);
  if (!heap) return std::unexpected(heap.error());
  return std::unique_ptr<EphemeralHeap>(new EphemeralHeap(std::move(*heap)));
}

EphemeralNode EphemeralHeap::repo_root(std::string_view org, std::string_view repo) {
  std::pair<std::string, std::string> key(org, repo);
  {
    // Existing roots are found under the shared lock, so lookups do not block one another. The
    // block releases it before the exclusive lock is taken, because a shared_mutex cannot be
    // upgraded and would deadlock.
    std::shared_lock lock(roots_mu_);
    if (auto it = roots_.find(key); it != roots_.end()) return it->second;
  }
  std::unique_lock lock(roots_mu_);
  // Another caller may have made it in between: emplace keeps theirs.
  return roots_.emplace(std::move(key), EphemeralNode::new_dir(kDirMode)).first->second;
}

std::optional<EphemeralNode> EphemeralHeap::resolve(std::string_view org, std::string_view repo,
                                                    std::string_view path) {
  // The root is created if absent, even when the path then turns out to be missing. An empty path
  // resolves to the root itself.
  EphemeralNode node = repo_root(org, repo);
  for (std::string_view part : components(path)) {
    // Files and links have no children, so a path leading through one ends as not found; links are
    // not followed.
    auto next = node.child(part);
    if (!next) return std::nullopt;
    node = std::move(next->node);
  }
  return node;
}

// Nodes already handed out keep working on the detached tree, while the next repo_root for this
// pair starts a new, empty one.
void EphemeralHeap::remove_repo(std::string_view org, std::string_view repo) {
  std::optional<EphemeralNode> dropped;  // the tree is released after the lock
  std::unique_lock lock(roots_mu_);
  auto it = roots_.find(std::pair<std::string, std::string>(org, repo));
  if (it == roots_.end()) return;
  dropped = std::move(it->second);
  roots_.erase(it);
  lock.unlock();
}

// ---- add_ephemeral_parents -----------------------------------------------------------------

std::expected<EphemeralNode, NotADirectory> add_ephemeral_parents(EphemeralHeap& store,
                                                                  std::string_view org,
                                                                  std::string_view repo,
                                                                  std::string_view dir_path) {
  const std::vector<std::string_view> parts = components(dir_path);
  EphemeralNode node = store.repo_root(org, repo);
  // The existing part of the path so far, kept for the error: for "a/b/c" where "b" is a file, it
  // reads "a/b".
  std::string walked;
  size_t i = 0;
  while (i < parts.size()) {
    const std::string_view part = parts[i];
    if (auto existing = node.child(part)) {
      if (!walked.empty()) walked += '/';
      walked += part;
      // A symbolic link counts as an obstacle too, even if its target names a directory.
      if (existing->kind != InodeType::Directory) return std::unexpected(NotADirectory(walked));
      node = std::move(existing->node);
      ++i;
      continue;
    }
    // Build the rest of the chain detached, then attach its top in one step.
    EphemeralNode top = EphemeralNode::new_dir(kDirMode);
    // A second handle to the same node, so what is inserted through `deepest` ends up below `top`.
    // For "a/b/c" with only "a" present, `top` is "b" and `deepest` becomes "c"; attaching "b" to
    // "a" makes both visible at once, and no half-built chain can be seen.
    EphemeralNode deepest = top;
    for (size_t j = i + 1; j < parts.size(); ++j) {
      EphemeralNode next = EphemeralNode::new_dir(kDirMode);
      (void)deepest.insert_child(parts[j], next);  // a fresh directory: cannot fail
      deepest = std::move(next);
    }
    // If another caller got there first, the detached chain is dropped and `i` is left alone, so
    // the next round looks the same component up again and descends into the other caller's node.
    auto attached = node.child_or_insert(part, top);
    if (!attached) return std::unexpected(NotADirectory(walked));  // kinds never change
    if (attached->same_node(top)) return deepest;
    // Someone attached an entry of that name meanwhile: go on through theirs.
  }
  // Reached when all components already existed, or when there were none, in which case this is
  // the root.
  return node;
}

}  // namespace tolv::storage
