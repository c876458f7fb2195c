// Building the file index of a shared document.
#include "data/mp_index.hpp"

#include <openssl/evp.h>

#include <cmath>

#include "data/backend.hpp"
#include "runtime/trace.hpp"

namespace trace = tolv::runtime::trace;

namespace tolv::data {

namespace {
constexpr std::string_view kMpTarget = "tolv_core::tolv_data::mp_backend";
}  // namespace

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

base::CommitId Sha1::finish() {
  base::CommitId::Bytes out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_->md, out.data(), &len);
  return base::CommitId(out);
}

base::CommitId sha1_of(std::string_view bytes) {
  Sha1 h;
  h.update(bytes);
  return h.finish();
}

base::CommitId dir_id(std::string_view path) {
  Sha1 h;
  h.update("dir:");
  h.update(path);
  return h.finish();
}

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

uint32_t mode_of(const std::optional<crdt::Value>& v) {
  const crdt::Any* a = v ? v->any() : nullptr;
  if (!a) return kModeFile;
  if (auto* i = a->get_if<std::int64_t>()) return static_cast<uint32_t>(*i);
  if (auto* d = a->get_if<double>()) {
    if (std::isnan(*d) || *d < 0) return 0;
    if (*d > 4294967295.0) return 4294967295u;
    return static_cast<uint32_t>(*d);
  }
  return kModeFile;
}

}  // namespace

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

FsIndex FsIndex::build(const crdt::Doc& doc, const std::atomic<uint64_t>* version,
                       WarnedKeys* warned) {
  FsIndex idx;
  {
    auto txn = doc.read();
    if (version) idx.doc_version = version->load();
    if (auto fs = txn.find_map("fs")) {
      fs->for_each(txn, [&](std::string_view path, const crdt::Value& value) {
        const crdt::MapRef* file = value.map();
        if (!file) return;
        if (!is_clean_path(path)) {
          // A peer wrote a key that no file system path can name; listing it would make
          // phantom or self-referencing directories.
          if (warned && !warned->first(path)) return;
          trace::event(trace::Level::Warn, kMpTarget, "mp: skipping malformed path key",
                       {trace::field("path", trace::debug(std::string(path)))});
          return;
        }
        FileEntry entry = read_file_map(txn, *file);
        entry.untouched =
            fs->holds_first_value(txn, path) && file->holds_first_value(txn, "content");
        const base::CommitId cid = sha1_of(entry.content);
        std::string p(path);
        idx.content_ids.insert_or_assign(p, cid);
        idx.content_paths.insert_or_assign(cid, p);
        for (size_t slash = p.find('/'); slash != std::string::npos;
             slash = p.find('/', slash + 1)) {
          std::string dir = p.substr(0, slash);
          if (idx.dir_ids.contains(dir)) continue;
          const base::CommitId did = dir_id(dir);
          idx.dir_paths.insert_or_assign(did, dir);
          idx.dir_ids.emplace(std::move(dir), did);
        }
        idx.files.insert_or_assign(std::move(p), std::move(entry));
      });
    }
  }
  const base::CommitId root = dir_id("");
  idx.dir_ids.insert_or_assign("", root);
  idx.dir_paths.insert_or_assign(root, "");
  return idx;
}

const std::string* FsIndex::content_of(const base::CommitId& id) const {
  if (auto path = content_paths.find(id); path != content_paths.end()) {
    if (auto file = files.find(path->second); file != files.end()) return &file->second.content;
  }
  for (auto it = retired.rbegin(); it != retired.rend(); ++it) {
    if (it->first == id) return &it->second;
  }
  return nullptr;
}

void FsIndex::replace_with(FsIndex fresh) {
  // A build of an earlier state never replaces a later one.
  if (doc_version > fresh.doc_version) return;
  fresh.retired = std::move(retired);
  auto held = [&](const base::CommitId& id) {
    if (fresh.content_paths.contains(id)) return true;
    for (const auto& r : fresh.retired) {
      if (r.first == id) return true;
    }
    return false;
  };
  uint64_t bytes = 0;
  for (const auto& r : fresh.retired) bytes += r.second.size();
  for (const auto& [id, path] : content_paths) {
    if (held(id)) continue;
    auto file = files.find(path);
    if (file == files.end() || file->second.content.size() > kRetiredBytes) continue;
    bytes += file->second.content.size();
    fresh.retired.emplace_back(id, std::move(file->second.content));
  }
  while (!fresh.retired.empty() &&
         (fresh.retired.size() > kRetiredEntries || bytes > kRetiredBytes)) {
    bytes -= fresh.retired.front().second.size();
    fresh.retired.pop_front();
  }
  *this = std::move(fresh);
}

}  // namespace tolv::data
