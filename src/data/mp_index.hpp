// The read model of a shared document: `FsIndex`, built from the document's root map "fs"
// (path -> {"content", "mode", "symlink_target"}) and kept up to date key by key, and the ids
// derived from it.
//
// Ids are SHA-1 digests the service never sees: a file's content id hashes its bytes, a
// directory's id hashes "dir:" and its path. Every read of the multiplayer backend goes through
// an index, never through the document, so a read sees one state of the document.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/ids.hpp"
#include "crdt/doc.hpp"
#include "data/backend.hpp"

namespace tolv::data {

inline constexpr uint32_t kModeFile = 100644;
inline constexpr uint32_t kModeSymlink = 120000;

struct FileEntry {
  std::string content;
  std::optional<std::string> symlink_target;
  uint32_t mode = kModeFile;
  // Neither the path's value nor its content was ever set again in the document (the file was
  // not written, replaced, removed and made again or moved onto since the document got it): the
  // file is as the document was made with it.
  bool untouched = false;
};

// The malformed keys of one session already warned about: each is reported once, not on every
// rebuild of the index. Thread-safe.
class WarnedKeys {
 public:
  // True the first time `key` is given.
  bool first(std::string_view key);

 private:
  std::mutex mu_;
  std::unordered_set<std::string> keys_;
};

// A key of "fs" to read again, and whether a change found there goes on the changed paths.
struct StaleKey {
  std::string key;
  bool reported = false;
};

// Hashes texts and views of them alike.
struct KeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct FsIndex {
  std::unordered_map<std::string, base::CommitId> content_ids;
  // One of the paths holding each content.
  std::unordered_map<base::CommitId, std::string> content_paths;
  std::unordered_map<std::string, base::CommitId, KeyHash, std::equal_to<>> dir_ids;
  std::unordered_map<base::CommitId, std::string> dir_paths;
  std::map<std::string, FileEntry> files;
  // How many updates the document had committed when this index was last read from it.
  uint64_t doc_version = 0;
  // Contents that earlier states of the document held and this one does not, oldest first. A
  // content id names the same bytes for ever, so an inode the reset after an update has not yet
  // reached still reads the bytes its id names instead of failing. Bounded by `kRetiredEntries`
  // and `kRetiredBytes`.
  std::deque<std::pair<base::CommitId, std::string>> retired;

  static constexpr size_t kRetiredEntries = 32;
  static constexpr uint64_t kRetiredBytes = 32ull << 20;

  // The bytes of content `id`, held now or retired; none when neither has them.
  const std::string* content_of(const base::CommitId& id) const;

  // The listing of directory `id`: its files and the directories below it, in ascending byte
  // order of the paths below it (a file a.txt before a directory a), a name that is both a file
  // and a directory listed as the file. Empty for an id that names no directory here.
  std::vector<TreeItem> list(const base::CommitId& id) const;
  // Entry `name` of the directory at `dir_path`, as `list` of that directory holds it; none when
  // it holds no such name or the index has no directory at that path.
  std::optional<TreeItem> entry(std::string_view dir_path, std::string_view name) const;
  // The files at `path` or below it, in path order; with `values`, also the keys there that are
  // clean paths holding a value other than a map (no file, but a removal takes them too).
  std::vector<std::string> paths_at_or_below(std::string_view path, bool values = false) const;
  // A digest of every file (path, content id, mode) that does not depend on their order: kept
  // up to date as files come and go.
  base::CommitId digest() const;

  // Reads the document in one read transaction; never creates "fs". `version`, when given, is
  // read inside that transaction (update observers bump it inside their commit). Keys that are
  // not clean relative paths (empty, "." or ".." components, a leading or trailing "/") are
  // skipped with a warning: once per key when `warned` is given, else every time.
  static FsIndex build(const crdt::Doc& doc, const std::atomic<uint64_t>* version = nullptr,
                       WarnedKeys* warned = nullptr);
  // The same, inside a transaction the caller holds.
  static FsIndex build(const crdt::ReadTxn& txn, WarnedKeys* warned = nullptr);

  // Reads `keys` again in `txn` and brings the index to what a build in `txn` would give,
  // provided every key whose entry changed since the index last agreed with the document is
  // among them. The files of reported keys that were added, modified or deleted are appended to
  // `changes` (deletions first, each kind in path order); contents that no file holds any more
  // are retired. Once they add up to a large buffer's worth, the allocator is asked for a trim
  // (`base::trim_soon`): the pages their copies took stay with it until one.
  void refresh(const crdt::ReadTxn& txn, std::vector<StaleKey> keys, WarnedKeys* warned,
               std::vector<ChangedPath>* changes);

 private:
  struct Dir {
    uint64_t files_below = 0;
    // A file under its name, a directory under its name and "/": ascending order is the
    // listing's.
    std::set<std::string, std::less<>> entries;
  };
  // The directories by path, the root "" included.
  std::unordered_map<std::string, Dir, KeyHash, std::equal_to<>> dirs_;
  // Keys that are clean paths and hold something other than a map.
  std::set<std::string, std::less<>> values_;
  // The files holding a content besides the one `content_paths` names, for contents that
  // several files hold; views of the keys of `files`.
  std::unordered_map<base::CommitId, std::set<std::string_view>> also_held_;
  // Sum of the files' hashes, as a 160-bit little-endian number.
  std::array<uint32_t, 5> sum_{};

  // The listing's entries for the file at `full`, and for the directory at `full`.
  std::optional<TreeItem> file_item(std::string name, const std::string& full) const;
  TreeItem dir_item(std::string name, const std::string& full) const;
  // Adds the file at `path`, with the directories above it. REQUIRES: the root directory
  // (`ensure_root`), and no file at `path`.
  void add_file(std::string path, FileEntry entry, const base::CommitId& cid);
  // Removes the file; its content is kept in `vanished` when no file holds it any more.
  void remove_file(std::map<std::string, FileEntry>::iterator file,
                   std::vector<std::pair<base::CommitId, std::string>>& vanished);
  void add_to_sum(std::string_view path, const base::CommitId& cid, uint32_t mode, bool add);
  void ensure_root();
};

// An incremental SHA-1.
class Sha1 {
 public:
  Sha1();
  ~Sha1();
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;
  void update(std::string_view bytes);
  base::CommitId finish();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// SHA-1 of `bytes`.
base::CommitId sha1_of(std::string_view bytes);
// SHA-1 of "dir:" and the path; the empty path gives the root directory's id.
base::CommitId dir_id(std::string_view path);
// Whether a key of "fs" is a clean relative path.
bool is_clean_path(std::string_view path);

// What the update of "fs" reads from one file map, as `FsIndex::build` reads it.
FileEntry read_file_map(const crdt::ReadTxn& txn, const crdt::MapRef& file);

}  // namespace tolv::data
