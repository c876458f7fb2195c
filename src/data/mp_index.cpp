// Building the file index of a shared document.
#include "data/mp_index.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/large_buffers.hpp"
#include "base/trim.hpp"
#include "data/backend.hpp"
#include "runtime/trace.hpp"

namespace trace = tolv::runtime::trace;

namespace tolv::data {

namespace {
// Turns the "fs" map of a shared document into lookup tables for files, directories and content
// ids, and answers listings and content reads from them. A build reads every key and passes each
// file to `add_file`; a refresh reads the given keys again, takes outdated files out through
// `remove_file` and adds the new readings afterwards. Those two methods keep the paths, ids,
// directory counts and running sum in step, so the root directory must exist before either runs.
// The query methods are const and look only at these tables, not at the document.
constexpr std::string_view kMpTarget = "tolv_core::tolv_data::mp_backend";
}  // namespace

// Defined here so that the header needs no OpenSSL include; the destructor must sit in this file
// too, where the type is complete.
struct Sha1::Ctx {
  EVP_MD_CTX* md = nullptr;
};

Sha1::Sha1() : ctx_(std::make_unique<Ctx>()) {
  ctx_->md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx_->md, EVP_sha1(), nullptr);
}

Sha1::~Sha1() { EVP_MD_CTX_free(ctx_->md); }

void Sha1::update(std::string_view bytes) {
  EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size());
}

// Ends the digest: the context is not initialised again, so one object serves one hash, with all
// `update` calls made before this one.
base::CommitId Sha1::finish() {
  base::CommitId::Bytes out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_->md, out.data(), &len);
  return base::CommitId(out);
}

base::CommitId sha1_of(std::string_view bytes) {
  // An index hashes every file's content: one context per thread, the algorithm fetched once
  // (a lookup by name for each hash costs more than hashing a small file).
  struct Hasher {
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Hasher() {
      EVP_MD_CTX_free(ctx);
      EVP_MD_free(md);
    }
  };
  thread_local Hasher h;
  base::CommitId::Bytes out{};
  unsigned int len = 0;
  // Initialising again resets the thread's context, so nothing of the previous hash carries over
  // into this one.
  EVP_DigestInit_ex(h.ctx, h.md, nullptr);
  EVP_DigestUpdate(h.ctx, bytes.data(), bytes.size());
  EVP_DigestFinal_ex(h.ctx, out.data(), &len);
  return base::CommitId(out);
}

base::CommitId dir_id(std::string_view path) {
  std::string text;
  text.reserve(4 + path.size());
  text.append("dir:").append(path);
  return sha1_of(text);
}

// Checks the path component by component. For "a/" the second round starts at 2, the end of the
// text, and tests an empty component, which is how a trailing slash is caught; "a//b" meets an
// empty one in the middle.
bool is_clean_path(std::string_view path) {
  if (path.empty()) return false;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    const std::string_view part = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!is_entry_name(part)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

namespace {

// Peers may store the mode as an integer or a double, or leave it out. A missing value or one of
// another type reads as a plain file; an integer is cut to its low 32 bits.
uint32_t mode_of(const std::optional<crdt::Value>& v) {
  const crdt::Any* a = v ? v->any() : nullptr;
  if (!a) return kModeFile;
  if (auto* i = a->get_if<std::int64_t>()) return static_cast<uint32_t>(*i);
  if (auto* d = a->get_if<double>()) {
    // Converting a double outside the target's range is undefined in C++, so NaN and negatives
    // become 0 and large values are clamped before the cast.
    if (std::isnan(*d) || *d < 0) return 0;
    if (*d > 4294967295.0) return 4294967295u;
    return static_cast<uint32_t>(*d);
  }
  return kModeFile;
}

}  // namespace

// Tolerates incomplete maps: content that is absent or not bytes leaves an empty file, and a
// target that is not a string leaves none. The entry still counts as a file, and `untouched` is
// left for `read_key` to set.
FileEntry read_file_map(const crdt::ReadTxn& txn, const crdt::MapRef& file) {
  FileEntry e;
  if (auto c = file.get(txn, "content")) {
    if (const crdt::Any* a = c->any()) {
      if (auto* b = a->get_if<crdt::Bytes>()) e.content.assign(b->begin(), b->end());
    }
  }
  e.mode = mode_of(file.get(txn, "mode"));
  if (auto t = file.get(txn, "symlink_target")) {
    if (const crdt::Any* a = t->any()) {
      if (auto* s = a->get_if<std::string>()) e.symlink_target = *s;
    }
  }
  return e;
}

bool WarnedKeys::first(std::string_view key) {
  std::lock_guard lk(mu_);
  return keys_.emplace(key).second;
}

namespace {

// The file that the key `path` of "fs" holds, read as a build reads it; none when the key names
// no file of the index.
std::optional<FileEntry> read_key(const crdt::ReadTxn& txn, const crdt::MapRef& fs,
                                  std::string_view path, const crdt::Value& value,
                                  WarnedKeys* warned) {
  const crdt::MapRef* file = value.map();
  if (!file) return std::nullopt;
  if (!is_clean_path(path)) {
    // A peer wrote a key that no file system path can name; listing it would make phantom or
    // self-referencing directories.
    if (warned && !warned->first(path)) return std::nullopt;
    trace::event(trace::Level::Warn, kMpTarget, "mp: skipping malformed path key",
                 {trace::field("path", trace::debug(std::string(path)))});
    return std::nullopt;
  }
  FileEntry entry = read_file_map(txn, *file);
  // Both levels are checked because a file can change in two ways: the path key can be given a new
  // map, or the content inside the same map can be set again.
  entry.untouched = fs.holds_first_value(txn, path) && file->holds_first_value(txn, "content");
  return entry;
}

// The directory holding `path` ("" for the root) and the path's last component.
std::pair<std::string_view, std::string_view> split_last(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

// Can be called repeatedly. The root stays once made: `remove_file` lowers its count but erases
// only directories named by a slash in the path.
void FsIndex::ensure_root() {
  if (dirs_.contains("")) return;
  dirs_.try_emplace("");
  const base::CommitId root = dir_id("");
  dir_ids.insert_or_assign("", root);
  dir_paths.insert_or_assign(root, "");
}

void FsIndex::add_to_sum(std::string_view path, const base::CommitId& cid, uint32_t mode,
                         bool add) {
  std::string text;
  // 25 is the NUL after the path, the 20 bytes of the SHA-1 id and the 4 mode bytes.
  text.reserve(path.size() + 25);
  text.append(path).push_back('\0');
  text.append(reinterpret_cast<const char*>(cid.bytes().data()), cid.bytes().size());
  for (int shift = 0; shift < 32; shift += 8)
    text.push_back(static_cast<char>((mode >> shift) & 0xff));
  const base::CommitId d = sha1_of(text);
  std::array<uint32_t, 5> x{};
  std::memcpy(x.data(), d.bytes().data(), sizeof(x));
  uint64_t carry = 0;
  // Adds or subtracts modulo 2^160, word by word from the lowest; a carry out of the last word is
  // dropped. Subtracting the same hash therefore undoes an addition exactly, whatever came
  // between.
  for (size_t i = 0; i < x.size(); ++i) {
    if (add) {
      const uint64_t t = uint64_t{sum_[i]} + x[i] + carry;
      sum_[i] = static_cast<uint32_t>(t);
      carry = t >> 32;
    } else {
      const uint64_t t = uint64_t{sum_[i]} - x[i] - carry;
      sum_[i] = static_cast<uint32_t>(t);
      // A borrow shows in the upper half: 0 - 1 wraps to 2^64 - 1, which stores 0xffffffff in this
      // word and takes 1 from the next.
      carry = (t >> 32) != 0 ? 1 : 0;
    }
  }
}

// Costs the same for any number of files, since it hashes just the running sum and the file count.
// Symlink targets and `untouched` are not part of it.
base::CommitId FsIndex::digest() const {
  Sha1 h;
  h.update("files:");
  h.update(std::string_view(reinterpret_cast<const char*>(sum_.data()), sizeof(sum_)));
  const uint64_t n = files.size();
  char count[8];
  for (size_t i = 0; i < 8; ++i) count[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  h.update(std::string_view(count, 8));
  return h.finish();
}

void FsIndex::add_file(std::string path, FileEntry entry, const base::CommitId& cid) {
  // The file goes in first because `p` and the views in `also_held_` refer to the map's own key,
  // which stays in place until that element is erased.
  auto file = files.insert_or_assign(std::move(path), std::move(entry)).first;
  const std::string& p = file->first;
  content_ids.insert_or_assign(p, cid);
  if (auto [held, first] = content_paths.try_emplace(cid, p); !first) {
    also_held_[cid].insert(std::string_view(p));
  }
  add_to_sum(p, cid, file->second.mode, true);
  // Every directory above the file counts it; a directory counted for the first time appears
  // in its parent's entries.
  ++dirs_.find(std::string_view())->second.files_below;
  // Goes from the outermost directory inwards: "a/b/c.txt" visits "a", then "a/b". A new directory
  // thus finds its parent already in `dirs_` when it enters itself there.
  for (size_t slash = p.find('/'); slash != std::string::npos; slash = p.find('/', slash + 1)) {
    const std::string_view dir(p.data(), slash);
    auto it = dirs_.find(dir);
    if (it == dirs_.end()) {
      it = dirs_.try_emplace(std::string(dir)).first;
      const base::CommitId did = dir_id(dir);
      dir_paths.insert_or_assign(did, std::string(dir));
      dir_ids.insert_or_assign(std::string(dir), did);
      auto [parent, name] = split_last(dir);
      dirs_.find(parent)->second.entries.emplace(std::string(name) + "/");
    }
    ++it->second.files_below;
  }
  auto [parent, name] = split_last(p);
  dirs_.find(parent)->second.entries.emplace(name);
}

void FsIndex::remove_file(std::map<std::string, FileEntry>::iterator file,
                          std::vector<std::pair<base::CommitId, std::string>>& vanished) {
  const std::string& p = file->first;
  auto id = content_ids.find(p);
  const base::CommitId cid = id->second;
  content_ids.erase(id);
  // Must use the same id and mode the file was added with, or the sum no longer matches the files.
  add_to_sum(p, cid, file->second.mode, false);
  auto named = content_paths.find(cid);
  auto also = also_held_.find(cid);
  if (named->second == p) {
    // No entry in `also_held_` means this was the last file with these bytes, so they can be moved
    // out instead of copied.
    if (also == also_held_.end()) {
      content_paths.erase(named);
      vanished.emplace_back(cid, std::move(file->second.content));
    } else {
      // Another file with these bytes names them from now on.
      named->second = std::string(*also->second.begin());
      also->second.erase(also->second.begin());
    }
  } else {
    also->second.erase(std::string_view(p));
  }
  // An empty set must not stay behind: the test above takes a set's presence as proof of another
  // holder and reads its first element.
  if (also != also_held_.end() && also->second.empty()) also_held_.erase(also);
  auto [parent, name] = split_last(p);
  auto& entries = dirs_.find(parent)->second.entries;
  entries.erase(entries.find(name));
  --dirs_.find(std::string_view())->second.files_below;
  for (size_t slash = p.find('/'); slash != std::string::npos; slash = p.find('/', slash + 1)) {
    const std::string_view dir(p.data(), slash);
    auto it = dirs_.find(dir);
    if (--it->second.files_below > 0) continue;
    dirs_.erase(it);
    auto did = dir_ids.find(dir);
    dir_paths.erase(did->second);
    dir_ids.erase(did);
    auto [up, dir_name] = split_last(dir);
    auto above = dirs_.find(up);
    // The parent may already be gone. When "a/b/c.txt" was the last file below "a", the loop
    // erases "a" first and then finds no parent for "a/b".
    if (above != dirs_.end()) above->second.entries.erase(std::string(dir_name) + "/");
  }
  // Comes last because `p` is the key of this element and is read up to here.
  files.erase(file);
}

FsIndex FsIndex::build(const crdt::Doc& doc, const std::atomic<uint64_t>* version,
                       WarnedKeys* warned) {
  auto txn = doc.read();
  FsIndex idx = build(txn, warned);
  // Loaded while `txn` is still open, so the number belongs to the state just read.
  if (version) idx.doc_version = version->load();
  return idx;
}

FsIndex FsIndex::build(const crdt::ReadTxn& txn, WarnedKeys* warned) {
  FsIndex idx;
  idx.ensure_root();
  if (auto fs = txn.find_map("fs")) {
    const size_t keys = fs->size(txn);
    idx.content_ids.reserve(keys);
    idx.content_paths.reserve(keys);
    fs->for_each(txn, [&](std::string_view path, const crdt::Value& value) {
      // Kept apart from the files so that `paths_at_or_below` can report such keys although they
      // have no entry in `files`.
      if (!value.map() && is_clean_path(path)) idx.values_.emplace(path);
      std::optional<FileEntry> entry = read_key(txn, *fs, path, value, warned);
      if (!entry) return;
      // Hashed before the call, because the entry is moved from in the same argument list.
      const base::CommitId cid = sha1_of(entry->content);
      idx.add_file(std::string(path), std::move(*entry), cid);
    });
  }
  return idx;
}

void FsIndex::refresh(const crdt::ReadTxn& txn, std::vector<StaleKey> keys, WarnedKeys* warned,
                      std::vector<ChangedPath>* changes) {
  ensure_root();
  // The loops below follow this order, which is what puts the reported changes in path order.
  std::sort(keys.begin(), keys.end(),
            [](const StaleKey& a, const StaleKey& b) { return a.key < b.key; });
  struct Read {
    std::optional<FileEntry> entry;
    base::CommitId cid;
  };
  // All keys are read before the index changes. A reading left empty, because the key or "fs"
  // itself is absent or holds no file, makes the loop below drop any file held under that key.
  std::vector<Read> now(keys.size());
  if (auto fs = txn.find_map("fs")) {
    for (size_t i = 0; i < keys.size(); ++i) {
      auto value = fs->get(txn, keys[i].key);
      const bool plain = value && !value->map() && is_clean_path(keys[i].key);
      if (auto held = values_.find(keys[i].key); held != values_.end() && !plain) {
        values_.erase(held);
      } else if (plain) {
        values_.emplace(keys[i].key);
      }
      if (!value) continue;
      now[i].entry = read_key(txn, *fs, keys[i].key, *value, warned);
      if (now[i].entry) now[i].cid = sha1_of(now[i].entry->content);
    }
  }
  std::vector<ChangedPath> deleted, others;
  std::vector<std::pair<base::CommitId, std::string>> vanished;
  // Removals first, so that a content moving from one file to another is not retired.
  std::vector<size_t> added;
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string& key = keys[i].key;
    const Read& r = now[i];
    auto old = files.find(key);
    if (old == files.end()) {
      if (!r.entry) continue;
      if (keys[i].reported) others.push_back({key, ChangedPath::Kind::Added});
      added.push_back(i);
      continue;
    }
    const base::CommitId& old_cid = content_ids.find(key)->second;
    if (r.entry) {
      const FileEntry& o = old->second;
      const bool reads_alike = old_cid == r.cid && o.mode == r.entry->mode;
      // A change of symlink target alone gets past this test, so the entry is replaced, yet it is
      // not reported as modified below.
      if (reads_alike && o.untouched == r.entry->untouched &&
          o.symlink_target == r.entry->symlink_target) {
        continue;
      }
      // A file written back with the bytes it held reads differently when that ended its
      // conflict.
      if (keys[i].reported && (!reads_alike || o.untouched != r.entry->untouched)) {
        others.push_back({key, ChangedPath::Kind::Modified});
      }
      added.push_back(i);
    } else if (keys[i].reported) {
      deleted.push_back({key, ChangedPath::Kind::Deleted});
    }
    // Reached for deleted and changed files alike; a changed one comes back through `added`.
    remove_file(old, vanished);
  }
  for (size_t i : added) add_file(keys[i].key, std::move(*now[i].entry), now[i].cid);
  // The copies of a content let go (the update's, the document's, this index's, the reads')
  // leave their pages free in the arenas of the threads that made them: glibc hands such pages
  // back only in a trim, and the updates of a large file that keeps growing, each a little larger
  // than every block freed before it, leave tens of MiB so. The trim comes once the updates stop
  // (and once a second while they go on).
  uint64_t let_go = 0;
  // Counted before the loop below moves the contents out, and including those that another file
  // has taken over.
  for (const auto& [cid, content] : vanished) let_go += content.size();
  if (let_go >= base::kMappedBytes) base::trim_soon();
  for (auto& [cid, content] : vanished) {
    // Runs after the additions, so a file moved from "a" to "b" finds its id named again and is
    // not retired. A content over the byte limit by itself would push out everything else and
    // still not fit.
    if (content_paths.contains(cid) || content.size() > kRetiredBytes) continue;
    bool known = false;
    for (const auto& r : retired) known = known || r.first == cid;
    if (!known) retired.emplace_back(cid, std::move(content));
  }
  uint64_t bytes = 0;
  for (const auto& r : retired) bytes += r.second.size();
  // Drops the oldest first until both limits hold: with 20 MiB retired and then 15 MiB more, the
  // total of 35 exceeds 32, so the 20 MiB go and the 15 stay.
  while (!retired.empty() && (retired.size() > kRetiredEntries || bytes > kRetiredBytes)) {
    bytes -= retired.front().second.size();
    retired.pop_front();
  }
  if (changes) {
    changes->insert(changes->end(), std::make_move_iterator(deleted.begin()),
                    std::make_move_iterator(deleted.end()));
    changes->insert(changes->end(), std::make_move_iterator(others.begin()),
                    std::make_move_iterator(others.end()));
  }
}

std::optional<TreeItem> FsIndex::file_item(std::string name, const std::string& full) const {
  auto file = files.find(full);
  if (file == files.end()) return std::nullopt;
  TreeItem item;
  item.name = std::move(name);
  item.object = TreeItem::Blob{content_ids.at(full)};
  item.size = file->second.content.size();
  item.mode = file->second.mode;
  item.kind = file->second.mode == kModeSymlink ? EntryKind::Symlink : EntryKind::File;
  return item;
}

TreeItem FsIndex::dir_item(std::string name, const std::string& full) const {
  TreeItem item;
  item.name = std::move(name);
  item.object = TreeItem::Tree{dir_ids.at(full)};
  item.size = 0;
  // A decimal number whose digits spell the octal directory mode, in the same form as `kModeFile`
  // and `kModeSymlink`.
  item.mode = 40000;
  item.kind = EntryKind::Directory;
  return item;
}

std::vector<TreeItem> FsIndex::list(const base::CommitId& id) const {
  std::vector<TreeItem> out;
  auto path = dir_paths.find(id);
  if (path == dir_paths.end()) return out;
  auto dir = dirs_.find(path->second);
  if (dir == dirs_.end()) return out;
  const std::string prefix = path->second.empty() ? std::string() : path->second + "/";
  out.reserve(dir->second.entries.size());
  for (const std::string& entry : dir->second.entries) {
    // The trailing slash marks a directory and also sets the order: '.' sorts before '/', so
    // "a.txt" comes before "a/".
    if (entry.ends_with('/')) {
      std::string name = entry.substr(0, entry.size() - 1);
      // A file of the same name hides the directory.
      if (dir->second.entries.contains(name)) continue;
      const std::string full = prefix + name;
      out.push_back(dir_item(std::move(name), full));
    } else if (auto item = file_item(entry, prefix + entry)) {
      out.push_back(std::move(*item));
    }
  }
  return out;
}

std::optional<TreeItem> FsIndex::entry(std::string_view dir_path, std::string_view name) const {
  auto dir = dirs_.find(dir_path);
  if (dir == dirs_.end()) return std::nullopt;
  const std::string full =
      dir_path.empty() ? std::string(name) : std::string(dir_path) + "/" + std::string(name);
  // A file of the name hides a directory of the same name, as in the listing.
  if (dir->second.entries.contains(name)) return file_item(std::string(name), full);
  if (dir->second.entries.contains(std::string(name) + "/")) {
    return dir_item(std::string(name), full);
  }
  return std::nullopt;
}

std::vector<std::string> FsIndex::paths_at_or_below(std::string_view path, bool values) const {
  std::vector<std::string> out;
  const std::string below = std::string(path) + "/";
  // Looked up separately because the path and what lies below it need not be neighbours: "a.txt"
  // sorts between "a" and "a/b". The scan from "a/" then ends at the first key without that
  // prefix.
  if (auto it = files.find(std::string(path)); it != files.end()) out.push_back(it->first);
  for (auto it = files.lower_bound(below); it != files.end() && it->first.starts_with(below);
       ++it) {
    out.push_back(it->first);
  }
  // These follow after the files, so the combined result is two sorted runs, not one.
  if (values) {
    if (values_.contains(path)) out.emplace_back(path);
    for (auto it = values_.lower_bound(below); it != values_.end() && it->starts_with(below);
         ++it) {
      out.push_back(*it);
    }
  }
  return out;
}

// The pointer refers to the index's own storage, so it holds only while that file or retired entry
// stays unchanged; a later `refresh` may end it.
const std::string* FsIndex::content_of(const base::CommitId& id) const {
  if (auto path = content_paths.find(id); path != content_paths.end()) {
    if (auto file = files.find(path->second); file != files.end()) return &file->second.content;
  }
  for (auto it = retired.rbegin(); it != retired.rend(); ++it) {
    if (it->first == id) return &it->second;
  }
  return nullptr;
}

}  // namespace tolv::data
