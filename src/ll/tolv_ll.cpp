// The inode table, guards and construction of the inode layer, and the write log's seam.
#include "ll/tolv_ll.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <utility>

#include "base/fault.hpp"
#include "base/text.hpp"
#include "data/mp_backend.hpp"
#include "runtime/trace.hpp"
#include "sdk/api_client.hpp"
#include "storage/mmap_heap.hpp"
#include "storage/private_dir.hpp"

namespace tolv::ll {

namespace trace = runtime::trace;
using trace::Level;

namespace {

std::string repo_key(std::string_view org, std::string_view repo) {
  std::string key;
  key.reserve(org.size() + 1 + repo.size());
  key.append(org).push_back('/');
  key.append(repo);
  return key;
}

InodeEntry directory_entry(std::optional<uint64_t> parent, uint64_t ino, std::string name,
                           const base::FsConfig& config) {
  InodeEntry e;
  e.parent = parent;
  e.crtime = std::chrono::system_clock::now();
  e.mtime = std::chrono::system_clock::now();
  e.ino = ino;
  e.uid = config.uid;
  e.gid = config.gid;
  e.perm = 0755;
  e.itype = InodeType::Directory;
  e.name = std::move(name);
  e.backing = InodeBacking::synthetic();
  return e;
}

// A setting as a refusal shows it: quoted, and cut short when it is long.
std::string shown_setting(std::string_view text) {
  constexpr size_t kShown = 200;
  if (text.size() <= kShown) return base::quoted_path(text);
  return base::quoted_path(text.substr(0, kShown)) + "… (" + std::to_string(text.size()) +
         " bytes)";
}

// A URL setting as a refusal shows it: without query and fragment, and without user
// information, where a password or a token would be. User information is read as widely as any
// URL parser reads it: from after "scheme:" and any run of "/" or "\" (from the start when no
// "/" follows the scheme), up to the last "@" before the next "/" or "\".
std::string shown_url_setting(std::string_view url) {
  std::string kept(url.substr(0, std::min(url.find_first_of("?#"), url.size())));
  size_t start = 0;
  const size_t colon = kept.find(':');
  if (colon != std::string::npos && colon < kept.find_first_of("/\\@")) {
    size_t after = colon + 1;
    while (after < kept.size() && (kept[after] == '/' || kept[after] == '\\')) ++after;
    if (after > colon + 1) start = after;
  }
  const size_t end = std::min(kept.find_first_of("/\\", start), kept.size());
  if (const size_t at = std::string_view(kept).substr(start, end - start).rfind('@');
      at != std::string_view::npos) {
    kept.erase(start, at + 1);
  }
  return shown_setting(kept);
}

// Why an organisation's client could not be built, naming the setting at fault. The API key is
// never shown, nor what a URL setting holds for a password or a token.
std::string refusal(const sdk::ApiClientError& e, const base::FsConfig& config) {
  using Kind = sdk::ApiClientError::Kind;
  switch (e.kind()) {
    case Kind::InvalidHeader:
      return "the API key holds a control character (such as CR or LF), which a request header "
             "cannot carry";
    case Kind::BaseUrl:
      return "the API base URL " + shown_url_setting(config.api_base_url) +
             " is not a URL with a scheme and a host: " + e.detail();
    case Kind::InvalidUri:
      return "the VCS URL " + shown_url_setting(config.vcs_url) +
             " is not a URL with a scheme and a host: " + e.detail();
    case Kind::Http:
    case Kind::Transport:
      break;
  }
  return e.to_string();
}

}  // namespace

size_t TolvLL::DentryHash::operator()(const std::pair<uint64_t, std::string>& k) const {
  return std::hash<std::string>{}(k.second) * 31 + std::hash<uint64_t>{}(k.first);
}

size_t TolvLL::PairHash::operator()(const std::pair<std::string, std::string>& k) const {
  return std::hash<std::string>{}(k.first) * 31 + std::hash<std::string>{}(k.second);
}

TolvLL::~TolvLL() = default;

// ---- construction ----------------------------------------------------------------------------

namespace {

// The write log's heap: in a directory made afresh for this instance when `dir` was drawn for
// it, else in `dir` as configured (or inside the disk cache).
std::expected<std::unique_ptr<storage::MmapHeap>, storage::IoError> make_wal_heap(
    const std::filesystem::path& dir, bool drawn, uint64_t chunk_size) {
  if (!drawn) return storage::MmapHeap::create(dir, chunk_size);
  auto made =
      storage::PrivateDir::create_fresh(dir, [] { return base::unique_temp_dir("tolvfs-wal"); });
  if (!made) return std::unexpected(made.error());
  return storage::MmapHeap::create(std::move(*made), chunk_size);
}

}  // namespace

asio::awaitable<LlResult<std::shared_ptr<TolvLL>>> TolvLL::create(
    base::FsConfig config, std::shared_ptr<KernelCacheInvalidator> invalidator, LlOptions options) {
  std::shared_ptr<TolvLL> self(new TolvLL());
  const asio::any_io_executor background = options.data.executor;

  auto data = co_await data::TolvData::create(config.cache, std::move(options.data));
  if (!data) co_return std::unexpected(LlError(std::move(data.error())));
  self->data_ = std::move(*data);
  data::MpOptions mp;
  if (options.mp_silence_limit) mp.silence_limit = *options.mp_silence_limit;
  self->data_->set_mp_connector(data::mp_connector(mp));

  const uint64_t root = self->next_addr_.fetch_add(1);
  if (self->itable_.insert_if_absent(root, directory_entry(std::nullopt, root, "", config))) {
    co_return std::unexpected(LlError::internal("failed to insert root inode into itable"));
  }

  for (const base::OrgConfig& org : config.orgs) {
    // A skipped organisation still uses up its number, so the next ones keep theirs.
    const uint64_t ino = self->next_addr_.fetch_add(1);
    auto client = sdk::ApiClient::for_org(org.api_key, config.api_base_url, config.vcs_url);
    if (!client) {
      std::string why = refusal(client.error(), config);
      trace::event(Level::Error, kLlTarget,
                   "failed to create a tolv client for org " + org.name + ". skipping...",
                   {trace::field("error", why)});
      self->refused_orgs_.insert_or_assign(org.name, std::move(why));
      continue;
    }
    std::set<std::string> read_only;
    for (const auto& repo : org.repos) {
      if (repo.read_only) read_only.insert(repo.name);
    }
    if (self->itable_.insert_if_absent(ino, directory_entry(root, ino, org.name, config))) {
      co_return std::unexpected(
          LlError::internal("failed to insert org inode for " + org.name + " into itable"));
    }
    self->org_by_name_.emplace(org.name, ino);
    self->org_by_ino_.emplace(ino, org.name);
    self->org_order_.emplace_back(org.name, ino);
    self->data_->add_org_sync(org.name, std::move(*client), data::MountMode{org.mounted_repos},
                              std::move(read_only));
  }

  const cache::ConflictCacheSizing sizing = cache::conflict_cache_sizing(config.cache);
  if (config.prefetch.enabled) {
    self->prefetcher_ =
        data::Prefetcher::create(self->data_, config.prefetch,
                                 options.method_executor ? options.method_executor : background);
  }
  auto conflicts =
      self->data_->build_conflict_cache(sizing.memory, sizing.disk_dir, sizing.disk_capacity);
  if (!conflicts) co_return std::unexpected(LlError(std::move(conflicts.error())));
  self->conflicts_ = std::move(*conflicts);
  self->conflict_sizes_ = cache::build_conflict_sizes();

  // The ephemeral directory outlives its heap (the heap's own directory goes with the heap);
  // it is private to the user like everything that holds user content.
  const base::WorkingDirs dirs = base::derive_working_dirs(config);
  // Without a disk cache both directories are drawn afresh under TMPDIR (the write log's unless
  // it was configured elsewhere), each locked for its whole life.
  const bool drawn = !config.cache.disk.dir();
  const bool wal_drawn = drawn && config.wal.dir == base::default_wal_dir();
  if (drawn) storage::use_temp_base(base::temp_base_dir());
  std::optional<storage::PrivateDir> ephemeral_dir;
  std::filesystem::path ephemeral_path = dirs.ephemeral;
  if (drawn) {
    auto made = storage::PrivateDir::create_fresh(
        dirs.ephemeral, [] { return base::unique_temp_dir("tolvfs-ephemeral"); });
    if (!made) co_return std::unexpected(LlError(base::Fault::system(std::move(made.error()))));
    ephemeral_path = made->path();
    ephemeral_dir.emplace(std::move(*made));
  } else if (auto made = storage::create_owned_dir(dirs.ephemeral); !made) {
    co_return std::unexpected(LlError(base::Fault::system(std::move(made.error()))));
  }
  auto ephemeral =
      storage::EphemeralHeap::create(ephemeral_path / "heap_chunks", kEphemeralChunkSize);
  if (!ephemeral) {
    co_return std::unexpected(
        LlError::from_heap_error(errors::EphemeralHeapError::heap(std::move(ephemeral.error()))));
  }
  // A directory drawn for this instance alone goes with it; one inside the disk cache stays.
  if (ephemeral_dir) (*ephemeral)->hold_dir(std::move(*ephemeral_dir));
  self->ephemeral_ = std::move(*ephemeral);
  auto wal_heap = make_wal_heap(dirs.wal, wal_drawn, config.wal.chunk_size);
  if (!wal_heap)
    co_return std::unexpected(LlError(base::Fault::system(std::move(wal_heap.error()))));

  self->invalidator_ = std::move(invalidator);
  self->method_executor_ = options.method_executor ? options.method_executor : background;
  self->data_->set_view_behind_hook(
      [weak = std::weak_ptr<TolvLL>(self)](const std::string& org, const std::string& repo,
                                           data::TolvData::ViewNeed need) {
        if (auto ll = weak.lock()) ll->view_behind(org, repo, need);
      });
  self->weak_seam_ = std::shared_ptr<storage::WalInodeLayer>(self, &self->seam_);
  const base::WalConfig wal_config = config.wal;
  self->config_ = std::move(config);

  storage::WalClock wal_clock = std::move(options.wal_clock);
  if (!wal_clock) wal_clock = [] { return std::chrono::steady_clock::now(); };
  auto wal = std::make_shared<storage::WriteWal>(
      std::move(*wal_heap), wal_config, storage::WalBackend(self->weak_seam_), std::move(wal_clock),
      std::move(options.wal_keep_scope));
  if (options.sweep_ticker) {
    storage::LeakyBucket::start_with(wal, background, std::move(options.sweep_ticker));
  } else {
    storage::LeakyBucket::start(wal, background);
  }
  if (auto set = self->set_file_wal(std::move(wal)); !set) {
    co_return std::unexpected(std::move(set.error()));
  }
  co_return self;
}

LlResult<void> TolvLL::set_file_wal(std::shared_ptr<storage::WriteWal> wal) {
  std::unique_lock lock(wal_mu_);
  if (file_wal_) {
    lock.unlock();
    wal.reset();  // dropped outside the lock: its entries' guards come back here
    return std::unexpected(LlError::internal("file_wal already initialized"));
  }
  file_wal_ = std::move(wal);
  return {};
}

std::shared_ptr<storage::WriteWal> TolvLL::file_wal() const {
  std::shared_lock lock(wal_mu_);
  return file_wal_;
}

LlResult<std::shared_ptr<storage::WriteWal>> TolvLL::wal() const {
  auto wal = file_wal();
  if (!wal)
    return std::unexpected(LlError::internal("file_wal must be initialized in TolvLL::new"));
  return wal;
}

// ---- guards ------------------------------------------------------------------------------------

std::weak_ptr<storage::WalInodeLayer> TolvLL::weak_seam() const { return weak_seam_; }

InodeGuard TolvLL::guard(uint64_t addr) { return InodeGuard::from_weak(weak_seam_, addr); }

void TolvLL::acquire_inode(uint64_t addr) {
  itable_.update(addr, [](InodeEntry& e) { ++e.refcount; });
}

void TolvLL::release_inode(uint64_t addr) {
  const bool protect = is_protected(addr);
  bool underflow = false;
  std::optional<InodeEntry> evicted = itable_.modify(addr, [&](InodeEntry& e) {
    if (e.refcount == 0) {
      underflow = true;
      return false;
    }
    --e.refcount;
    return e.refcount == 0 && !protect;
  });
  if (underflow) {
    trace::event(Level::Error, kLlTarget,
                 "inode refcount underflow — invariant violated, skipping decrement",
                 {trace::field("addr", addr)});
    return;
  }
  if (!evicted) return;
  trace::event(Level::Debug, kLlTarget, "evicting inode (refcount → 0)",
               {trace::field("addr", addr)});
  drop_inode_state(addr, true);
}

void TolvLL::drop_inode_state(uint64_t addr, bool with_wal) {
  auto buffer = local_write_buffers_.remove(addr);
  if (!with_wal) return;
  auto wal = file_wal();
  // Most evicted inodes were only read and have no entry; a task and a wake-up of the
  // background runtime for each would cost a cached read about as much as the read itself.
  // An entry cannot appear for this inode later: writing needs a guard, so a new lookup first.
  if (!wal || !wal->has_entry(addr)) return;
  // The write log's removal waits for the entry's lock, which a guard release cannot do: it
  // runs as a task of its own. An entry that still held unstored bytes would have held a
  // guard, so what goes here is a clean copy; should the number come back into the table and
  // be written before the task runs, the removal leaves the now dirty entry alone.
  std::weak_ptr<TolvLL> weak_self = weak_from_this();
  std::weak_ptr<storage::WriteWal> weak_wal = wal;
  auto task = [](std::weak_ptr<TolvLL> weak_self, std::weak_ptr<storage::WriteWal> weak_wal,
                 uint64_t addr) -> asio::awaitable<void> {
    auto self = weak_self.lock();
    auto wal = weak_wal.lock();
    if (!self || !wal || self->has_entry(addr)) co_return;
    self.reset();
    co_await wal->discard_if_stored(addr);
  };
  asio::co_spawn(background_executor(), task(std::move(weak_self), std::move(weak_wal), addr),
                 asio::detached);
}

// ---- the table ---------------------------------------------------------------------------------

uint64_t TolvLL::child_addr(uint64_t parent, std::string_view name) {
  std::pair<uint64_t, std::string> key(parent, std::string(name));
  if (auto bound = dentries_.read(key, [](uint64_t n) { return n; })) return *bound;
  // Numbers are drawn only under the key's shard, once it is seen unbound, so racing callers
  // for one pair agree on one number and advance the counter once.
  return dentries_.read_or_insert(std::move(key), [this] { return next_addr_.fetch_add(1); });
}

void TolvLL::rebind_child(uint64_t old_parent, std::string_view old_name, uint64_t new_parent,
                          std::string_view new_name) {
  auto moved = dentries_.remove(std::pair<uint64_t, std::string>(old_parent, old_name));
  if (!moved) return;
  dentries_.insert_if_absent({new_parent, std::string(new_name)}, *moved);
}

void TolvLL::detach_inode(uint64_t parent, std::string_view name) {
  auto bound = dentries_.remove(std::pair<uint64_t, std::string>(parent, name));
  if (!bound) return;
  const uint64_t ino = *bound;
  if (invalidator_) invalidator_->inode_detached(ino);
  std::optional<InodeEntry> removed = itable_.modify(ino, [](InodeEntry& e) {
    if (e.refcount == 0) return true;
    e.stale = true;
    return false;
  });
  if (removed) drop_inode_state(ino, false);
}

void TolvLL::touch(uint64_t addr) {
  const WallTime now = std::chrono::system_clock::now();
  itable_.update(addr, [now](InodeEntry& e) { e.mtime = now; });
}

WallTime TolvLL::repo_time(std::string_view org, std::string_view repo) const {
  if (auto t = repo_times_.read(repo_key(org, repo), [](WallTime t) { return t; })) return *t;
  return std::chrono::system_clock::now();
}

void TolvLL::record_repo_time(std::string_view org, std::string_view repo, WallTime t) {
  repo_times_.insert_if_absent(repo_key(org, repo), t);
}

std::optional<std::optional<RepoLocation>> TolvLL::out_with_parent(uint64_t parent,
                                                                   std::string_view name) const {
  auto out = itable_.read(parent,
                          [](const InodeEntry& e) { return std::pair(e.stale, e.reset_location); });
  if (!out || !out->first) return std::nullopt;
  if (out->second) out->second->path = out->second->child_path(name);
  return std::move(out->second);
}

std::optional<RepoLocation> TolvLL::child_location_now(uint64_t parent,
                                                       std::string_view name) const {
  auto at = location_now(parent);
  if (!at) return std::nullopt;
  at->path = at->child_path(name);
  return std::move(*at);
}

void TolvLL::mark_out(uint64_t ino, std::optional<RepoLocation> where) {
  itable_.update(ino, [&](InodeEntry& e) {
    if (e.stale) return;
    e.stale = true;
    e.reset_location = std::move(where);
  });
}

GuardedAttr TolvLL::insert_child_inode(InodeEntry entry, bool* inserted) {
  const uint64_t ino = entry.ino;
  InodeAttr fallback = entry.attr();
  // A parent already out of the name space takes the child with it, marked before it goes in:
  // an entry marked after it went in may have been found meanwhile and be written in. The
  // checks after the insert catch a parent that goes out in between.
  if (entry.parent && !entry.stale) {
    if (auto out = out_with_parent(*entry.parent, entry.name)) {
      entry.stale = true;
      entry.reset_location = std::move(*out);
    }
  }
  // The present entry may lose its last other holder, and be evicted, between the insert and
  // the count of this caller's reference; a guard counted then would count nothing and its
  // holder would find no entry. So one reference is first counted in the same step that finds
  // the entry (inserting the candidate again if it went), and held while the guard counts its
  // own.
  bool won = false;
  for (;;) {
    // A candidate that lost to a present entry is dropped here, after the shard is free.
    auto lost = itable_.insert_if_absent(ino, entry);
    won = !lost;
    lost.reset();
    if (itable_.update(ino, [](InodeEntry& e) { ++e.refcount; })) break;
  }
  if (inserted) *inserted = won;
  InodeGuard g = guard(ino);
  itable_.update(ino, [](InodeEntry& e) { --e.refcount; });  // the guard's count remains
  // The checks after the insert mark only an entry this call placed: a present one may be
  // another caller's, with a write under way in it that a mark would cut in two; one that
  // should go is the reset's to take out, under its content lock (the reset lists the children
  // of what it marked again until none is left).
  if (won && entry.parent) {
    // A number a reset (or an unlink or a rename) unbound between the caller's `child_addr` and
    // this insert no longer names the path: an entry made for it now would stand for the path
    // beside the next number the path gets, and both would take writes. It goes out at once,
    // as one a reset took, and the caller resolves the path again.
    if (!org_name_of_inode(*entry.parent)) {
      auto bound = dentries_.read(std::pair<uint64_t, std::string>(*entry.parent, entry.name),
                                  [](uint64_t n) { return n; });
      if (bound != ino) mark_out(ino, child_location_now(*entry.parent, entry.name));
    }
    // A parent taken out of the name space meanwhile (a reset that listed its children before
    // this one came) takes the child with it: checked after the insert, so that either the
    // reset finds the child or the child finds its parent out.
    if (auto out = out_with_parent(*entry.parent, entry.name)) mark_out(ino, std::move(*out));
  }
  auto attr = itable_.read(ino, [](const InodeEntry& e) { return e.attr(); });
  return GuardedAttr{std::move(g), attr ? *attr : fallback};
}

void TolvLL::note_children_changed(uint64_t dir) {
  const uint64_t now = tick_change_clock();
  itable_.update(dir,
                 [now](InodeEntry& e) { e.children_changed = std::max(e.children_changed, now); });
}

bool TolvLL::withdraw_child(uint64_t parent, const std::string& name, uint64_t ino) {
  std::optional<RepoLocation> where = child_location_now(parent, name);
  // Counted under the shard that lookups count their own references in: an entry another
  // caller holds already may be written in, and taking it out would leave that writer beside
  // the name's next inode.
  bool withdrawn = false;
  itable_.update(ino, [&](InodeEntry& e) {
    if (e.stale || e.refcount != 1) return;
    e.stale = true;
    e.reset_location = std::move(where);
    withdrawn = true;
  });
  if (!withdrawn) return false;
  dentries_.remove_if(std::pair<uint64_t, std::string>(parent, name),
                      [ino](uint64_t n) { return n == ino; });
  invalidate(Invalidation{Invalidation::Entry{parent, name}});
  invalidate(Invalidation{Invalidation::Inode{ino}});
  return true;
}

LlResult<InodeEntry> TolvLL::entry_copy(uint64_t addr) const {
  auto e = itable_.read(addr, [](const InodeEntry& e) { return e; });
  if (!e) return std::unexpected(LlError::internal("itable lookup failed on active inode"));
  return std::move(*e);
}

bool TolvLL::has_entry(uint64_t addr) const { return itable_.contains(addr); }

std::optional<LlError> TolvLL::stale_error(uint64_t addr) const {
  auto stale = itable_.read(
      addr, [](const InodeEntry& e) { return std::pair(e.stale, e.reset_location.has_value()); });
  if (!stale || !stale->first) return std::nullopt;
  return LlError(LlError::Stale{addr, stale->second});
}

std::optional<std::string> TolvLL::org_name_of_inode(uint64_t addr) const {
  auto it = org_by_ino_.find(addr);
  if (it == org_by_ino_.end()) return std::nullopt;
  return it->second;
}

std::string TolvLL::org_refusal(std::string_view org) const {
  if (org_by_name_.contains(org)) return {};
  auto it = refused_orgs_.find(org);
  if (it == refused_orgs_.end()) return {};
  return "organisation " + base::quoted_path(org) +
         " is not open: its configuration was refused: " + it->second;
}

std::optional<uint64_t> TolvLL::org_ino(std::string_view org) const {
  auto it = org_by_name_.find(org);
  if (it == org_by_name_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::pair<std::string, uint64_t>> TolvLL::org_inodes() const { return org_order_; }

bool TolvLL::is_protected(uint64_t addr) const {
  return addr == kRootIno || org_by_ino_.contains(addr);
}

bool TolvLL::is_multiplayer(std::string_view org, std::string_view repo) const {
  std::lock_guard lock(multiplayer_mu_);
  return multiplayer_repos_.contains(std::pair<std::string, std::string>(org, repo));
}

void TolvLL::mark_multiplayer(std::string_view org, std::string_view repo) {
  std::lock_guard lock(multiplayer_mu_);
  multiplayer_repos_.emplace(org, repo);
}

void TolvLL::unmark_multiplayer(std::string_view org, std::string_view repo) {
  std::lock_guard lock(multiplayer_mu_);
  multiplayer_repos_.erase(std::pair<std::string, std::string>(org, repo));
}

void TolvLL::invalidate(Invalidation what) const {
  if (invalidator_) invalidator_->invalidate(std::move(what));
}

void TolvLL::repo_changed(std::string org, std::string repo,
                          std::vector<data::ChangedPath> paths) const {
  if (invalidator_) invalidator_->repo_changed(std::move(org), std::move(repo), std::move(paths));
}

// ---- the write log's seam ----------------------------------------------------------------------

asio::awaitable<std::expected<base::CommitId, LlError>> TolvLL::WalSeam::stored_oid(uint64_t addr) {
  auto backing = ll_.itable_.read(addr, [](const InodeEntry& e) { return e.backing; });
  if (backing) {
    if (const TreeRef* target = backing->tracked_target()) {
      if (const auto* blob = std::get_if<TreeBlob>(target)) co_return blob->oid;
      if (std::holds_alternative<TreeConflict>(*target)) co_return base::CommitId();
    }
  }
  co_return std::unexpected(LlError::internal("stored_oid called on non-blob inode"));
}

asio::awaitable<std::expected<std::vector<uint8_t>, LlError>> TolvLL::WalSeam::read_full_blob(
    uint64_t addr) {
  auto content = co_await ll_.read_full_blob(addr);
  if (!content) co_return std::unexpected(std::move(content.error()));
  co_return content->value_or(std::vector<uint8_t>{});
}

asio::awaitable<std::expected<base::CommitId, LlError>> TolvLL::WalSeam::flush_stored_content(
    uint64_t addr, base::SharedBytes bytes) {
  co_return co_await ll_.flush_stored_content(std::move(bytes), addr);
}

void TolvLL::WalSeam::acquire_inode(uint64_t addr) { ll_.acquire_inode(addr); }

void TolvLL::WalSeam::release_inode(uint64_t addr) { ll_.release_inode(addr); }

}  // namespace tolv::ll
