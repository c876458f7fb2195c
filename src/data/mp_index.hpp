// The read model of a shared document: `FsIndex`, built in full from the document's root map
// "fs" (path -> {"content", "mode", "symlink_target"}), and the ids derived from it.
//
// Ids are SHA-1 digests the service never sees: a file's content id hashes its bytes, a
// directory's id hashes "dir:" and its path. Every read of the multiplayer backend goes through
// an index, never through the document, so a read sees one state of the document.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/ids.hpp"
#include "crdt/doc.hpp"

namespace tolv::data {

inline constexpr uint32_t kModeFile = 100644;
inline constexpr uint32_t kModeSymlink = 120000;

struct FileEntry {
  std::string content;
  std::optional<std::string> symlink_target;
  uint32_t mode = kModeFile;
  // Neither the path's value nor its content was ever set again in the document (the file was
  // not written, replaced, removed and made again or moved onto since the document got it): the
  // file is as the document was made with it. Read by `FsIndex::build` only.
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

struct FsIndex {
  std::unordered_map<std::string, base::CommitId> content_ids;
  std::unordered_map<base::CommitId, std::string> content_paths;
  std::unordered_map<std::string, base::CommitId> dir_ids;
  std::unordered_map<base::CommitId, std::string> dir_paths;
  std::map<std::string, FileEntry> files;
  // How many updates the document had committed when this index was read from it: an index
  // never replaces one with a higher number.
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
  // Becomes `fresh` unless `fresh` was read from an earlier state of the document, keeping the
  // retired contents and retiring those of its own that `fresh` lacks (the oldest beyond the
  // bounds are dropped).
  void replace_with(FsIndex fresh);

  // Reads the document in one read transaction; never creates "fs". `version`, when given, is
  // read inside that transaction (update observers bump it inside their commit). Keys that are
  // not clean relative paths (empty, "." or ".." components, a leading or trailing "/") are
  // skipped with a warning: once per key when `warned` is given, else every time.
  static FsIndex build(const crdt::Doc& doc, const std::atomic<uint64_t>* version = nullptr,
                       WarnedKeys* warned = nullptr);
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
