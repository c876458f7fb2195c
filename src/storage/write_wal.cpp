// Entries of the write log: loading, writing, reading, flushing and discarding.
#include "storage/write_wal.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "base/fault.hpp"
#include "runtime/trace.hpp"
#include "storage/leaky_bucket.hpp"
#include "storage/private_dir.hpp"

namespace tolv::storage {

namespace asio = boost::asio;
using errors::WalFlushError;
using Result = std::expected<void, WalFlushError>;

namespace {

int64_t ticks(SteadyTime t) { return t.time_since_epoch().count(); }
SteadyTime from_ticks(int64_t n) { return SteadyTime(SteadyTime::duration(n)); }

WalFlushError inode_layer_gone() {
  return errors::LlError::internal("TolvLL dropped before WAL backend call");
}

}  // namespace

// An entry and what lets tasks coordinate on it without taking its lock.
struct WriteWal::Slot {
  explicit Slot(WalEntry e) : entry(std::in_place, std::move(e)) {}

  runtime::RwLock<WalEntry> entry;
  // One flush of the entry at a time; the holder sets `in_flight` for the sweeper's scan.
  runtime::Semaphore flushing{1};
  std::atomic<bool> in_flight{false};
  // Mirrors of the entry's fields for the sweeper's scan, written under the entry's lock.
  std::atomic<bool> dirty{false};
  std::atomic<int64_t> last_write{0};
  std::atomic<int64_t> dirty_since{0};
};

// ---- WalBackend ----------------------------------------------------------------------------

asio::awaitable<std::expected<WalBackend::Loaded, WalFlushError>> WalBackend::load(
    uint64_t addr, bool with_bytes) const {
  auto ll = layer_.lock();
  if (!ll) co_return std::unexpected(inode_layer_gone());
  auto oid = co_await ll->stored_oid(addr);
  if (!oid) co_return std::unexpected(WalFlushError(std::move(oid.error())));
  if (!with_bytes) co_return Loaded{*oid, {}};
  auto bytes = co_await ll->read_full_blob(addr);
  if (!bytes) co_return std::unexpected(WalFlushError(std::move(bytes.error())));
  co_return Loaded{*oid, std::move(*bytes)};
}

asio::awaitable<std::expected<base::CommitId, WalFlushError>> WalBackend::flush(
    uint64_t addr, base::SharedBytes bytes) const {
  auto ll = layer_.lock();
  if (!ll) co_return std::unexpected(inode_layer_gone());
  auto oid = co_await ll->flush_stored_content(addr, std::move(bytes));
  if (!oid) co_return std::unexpected(WalFlushError(std::move(oid.error())));
  co_return *oid;
}

// ---- WalKeepScope --------------------------------------------------------------------------

bool WalKeepScope::open() const {
  std::lock_guard lock(mu_);
  return !ended_;
}

void WalKeepScope::kept(std::filesystem::path dir) {
  {
    std::lock_guard lock(mu_);
    if (!ended_) {
      kept_.push_back(std::move(dir));
      return;
    }
  }
  remove_own_work_dir(dir);
}

void WalKeepScope::end() {
  std::vector<std::filesystem::path> kept;
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    kept.swap(kept_);
  }
  for (const auto& dir : kept) remove_own_work_dir(dir);
}

// ---- WriteWal ------------------------------------------------------------------------------

WriteWal::WriteWal(std::unique_ptr<MmapHeap> heap, base::WalConfig config, WalBackend backend,
                   WalClock clock, std::shared_ptr<WalKeepScope> keep_scope)
    : heap_(std::move(heap)),
      config_(std::move(config)),
      backend_(std::move(backend)),
      clock_(std::move(clock)),
      keep_scope_(std::move(keep_scope)) {}

WriteWal::~WriteWal() {
  // Nothing replays a write log, but bytes never stored are the user's only copy of them: their
  // chunk files stay, and the directory with them, while its scope is open. A write log with
  // nothing unstored leaves nothing behind.
  uint64_t unstored = 0;
  for (const Shard& shard : shards_) {
    std::shared_lock lock(shard.mu);
    for (const auto& [addr, slot] : shard.slots) unstored += slot->dirty.load() ? 1 : 0;
  }
  if (unstored == 0 || !heap_) return;
  const std::filesystem::path dir = heap_->dir();
  if (keep_scope_ && !keep_scope_->open()) {
    runtime::trace::event(
        runtime::trace::Level::Warn, "tolv_core::write_wal",
        "write log dropped with unstored writes after its environment ended — "
        "its files are removed",
        {runtime::trace::field("dir", dir.string()), runtime::trace::field("unstored", unstored)});
    return;
  }
  heap_->keep_files();
  runtime::trace::event(
      runtime::trace::Level::Warn, "tolv_core::write_wal",
      "write log dropped with unstored writes — its files are kept",
      {runtime::trace::field("dir", dir.string()), runtime::trace::field("unstored", unstored)});
  if (!keep_scope_) return;
  // Kept now (the directory outlives its heap, locked), then recorded: a scope that ends
  // meanwhile removes it either way.
  heap_.reset();
  keep_scope_->kept(dir);
}

std::shared_ptr<WriteWal::Slot> WriteWal::find(uint64_t addr) const {
  const Shard& shard = shards_[addr % kShards];
  std::shared_lock lock(shard.mu);
  auto it = shard.slots.find(addr);
  return it == shard.slots.end() ? nullptr : it->second;
}

asio::awaitable<Result> WriteWal::ensure_entry(uint64_t addr) {
  if (find(addr)) co_return Result{};
  auto slot = co_await load_slot(addr, true);
  if (!slot) co_return std::unexpected(std::move(slot.error()));
  // An entry another task made meanwhile stays; ours is freed when `slot` goes.
  insert_slot(addr, std::move(*slot));
  co_return Result{};
}

asio::awaitable<std::expected<std::shared_ptr<WriteWal::Slot>, WalFlushError>> WriteWal::load_slot(
    uint64_t addr, bool with_content) {
  // Loaded with no lock held: a slow service blocks no other file.
  auto loaded = co_await backend_.load(addr, with_content);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  auto buf = HeapBuf::from_slice(*heap_, loaded->bytes);
  if (!buf) co_return std::unexpected(WalFlushError(base::Fault::system(buf.error())));
  const SteadyTime now = clock_();
  auto slot =
      std::make_shared<Slot>(WalEntry{now, now, std::make_shared<WalBuffer>(std::move(*buf)), 0,
                                      std::nullopt, loaded->oid, false, false});
  slot->last_write = ticks(now);
  slot->dirty_since = ticks(now);
  co_return slot;
}

bool WriteWal::insert_slot(uint64_t addr, std::shared_ptr<Slot> slot) {
  Shard& shard = shards_[addr % kShards];
  std::unique_lock lock(shard.mu);
  return shard.slots.try_emplace(addr, std::move(slot)).second;
}

namespace {

// The clean → dirty and every-change bookkeeping of a write or truncation, under the entry's
// write lock. A guard displaced by a new one is handed out to be dropped after the lock.
template <class Slot>
void mark_written(Slot& slot, WalEntry& e, SteadyTime now, const WalBackend& backend, uint64_t addr,
                  std::optional<InodeGuard>& displaced) {
  if (!e.dirty) {
    e.dirty_since = now;
    displaced = std::move(e.guard);
    e.guard = InodeGuard::from_weak(backend.layer(), addr);
    slot.dirty_since = ticks(now);
  }
  e.dirty = true;
  e.last_write = now;
  ++e.generation;
  slot.last_write = ticks(now);
  slot.dirty = true;
}

// The entry's buffer, made its own before a change that keeps its first `keep` bytes: a buffer
// lent out stays as it is, and the entry goes on with a copy of what it keeps.
std::expected<void, IoError> unshare(MmapHeap& heap, WalEntry& e, uint64_t keep) {
  // Holders let go on any thread, but loans are made only under the entry's lock, which the
  // caller holds for writing: once none is out, none comes. The acquire pairs with the release
  // of the last loan's end, so the holders' reads come before the changes that follow.
  if (e.data->loans.load(std::memory_order_acquire) == 0) return {};
  const HeapBuf& lent = e.data->bytes;
  auto own = HeapBuf::from_slice(heap, lent.bytes().first(std::min(keep, lent.len())));
  if (!own) return std::unexpected(std::move(own.error()));
  e.data = std::make_shared<WalBuffer>(std::move(*own));
  return {};
}

// The entry's buffer, lent: it stays unchanged while the answer lives.
base::SharedBytes lend(const WalEntry& e) {
  std::shared_ptr<WalBuffer> buf = e.data;
  buf->loans.fetch_add(1, std::memory_order_relaxed);
  const std::span<const uint8_t> b = buf->bytes.bytes();
  const std::string_view view(reinterpret_cast<const char*>(b.data()), b.size());
  WalBuffer* raw = buf.get();
  std::shared_ptr<const void> loan(raw, [buf = std::move(buf)](const void*) {
    buf->loans.fetch_sub(1, std::memory_order_release);
  });
  return base::SharedBytes(std::move(loan), view);
}

}  // namespace

asio::awaitable<std::optional<WriteWal::Locked>> WriteWal::ensure_locked(uint64_t addr,
                                                                         bool with_content,
                                                                         WalFlushError& error) {
  // A clean entry may be dropped (its inode evicted, its repository reset) between being found
  // and being locked; it is then made again from the stored content, which it held anyway.
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (auto slot = find(addr)) {
      auto e = co_await slot->entry.write();
      if (e->removed) continue;
      co_return Locked{std::move(slot), std::move(e)};
    }
    auto fresh = co_await load_slot(addr, with_content);
    if (!fresh) {
      error = std::move(fresh.error());
      co_return std::nullopt;
    }
    // Locked before it is in the map: a reader that finds it waits for the caller's change, and
    // never answers what it starts with (nothing at all, for an entry made without content).
    auto e = co_await (*fresh)->entry.write();
    if (!insert_slot(addr, *fresh)) continue;  // another task's entry came first: that one next
    co_return Locked{std::move(*fresh), std::move(e)};
  }
  co_return std::nullopt;
}

asio::awaitable<std::expected<uint32_t, WalFlushError>> WriteWal::write(
    uint64_t addr, uint64_t offset, std::vector<uint8_t> bytes) {
  auto written = co_await write_bytes(addr, offset, bytes, false);
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return written->count;
}

asio::awaitable<std::expected<WriteWal::Written, WalFlushError>> WriteWal::write_kept(
    uint64_t addr, uint64_t offset, base::SharedBytes bytes) {
  auto written = co_await write_bytes(addr, offset, bytes.span(), true);
  if (written && written->content.size() != bytes.size()) written->content = std::move(bytes);
  co_return written;
}

asio::awaitable<std::expected<WriteWal::Written, WalFlushError>> WriteWal::write_bytes(
    uint64_t addr, uint64_t offset, std::span<const uint8_t> bytes, bool lend_back) {
  WalFlushError error(base::Fault::internal("wal write: key missing on update"));
  auto locked = co_await ensure_locked(addr, true, error);
  if (!locked) co_return std::unexpected(std::move(error));
  const SteadyTime now = clock_();
  auto& slot = locked->slot;
  auto& e = locked->entry;
  std::optional<InodeGuard> displaced;  // dropped after the lock
  if (bytes.size() > std::numeric_limits<uint64_t>::max() - offset) {
    co_return std::unexpected(WalFlushError(base::Fault::internal("write offset overflow")));
  }
  const uint64_t end = offset + bytes.size();
  if (auto own = unshare(*heap_, *e, e->data->bytes.len()); !own) {
    co_return std::unexpected(WalFlushError(base::Fault::system(own.error())));
  }
  HeapBuf& data = e->data->bytes;
  if (data.len() < end) {
    if (auto grown = data.reserve(*heap_, end); !grown) {
      co_return std::unexpected(WalFlushError(base::Fault::system(grown.error())));
    }
    data.resize(end);  // a gap between the old end and `offset` reads as zeros
  }
  if (!bytes.empty()) std::memcpy(data.data() + offset, bytes.data(), bytes.size());
  mark_written(*slot, *e, now, backend_, addr, displaced);
  Written written{
      static_cast<uint32_t>(std::min<uint64_t>(bytes.size(), std::numeric_limits<uint32_t>::max())),
      {}};
  if (lend_back && offset == 0 && data.len() == bytes.size()) written.content = lend(*e);
  co_return written;
}

asio::awaitable<std::expected<WriteWal::Written, WalFlushError>> WriteWal::replace_kept(
    uint64_t addr, base::SharedBytes bytes) {
  std::optional<InodeGuard> displaced;  // both dropped after the lock
  std::shared_ptr<WalBuffer> dropped;
  WalFlushError error(base::Fault::internal("wal write: key missing on update"));
  auto locked = co_await ensure_locked(addr, false, error);
  if (!locked) co_return std::unexpected(std::move(error));
  const SteadyTime now = clock_();
  auto& slot = locked->slot;
  auto& e = locked->entry;
  std::expected<void, IoError> put;
  if (e->data->loans.load(std::memory_order_acquire) == 0) {
    put = e->data->bytes.assign(*heap_, bytes.span());
  } else if (auto own = HeapBuf::from_slice(*heap_, bytes.span())) {
    // A buffer lent out stays as it is (see `unshare`).
    e->data = std::make_shared<WalBuffer>(std::move(*own));
  } else {
    put = std::unexpected(std::move(own.error()));
  }
  if (!put) {
    // A clean entry holds nothing unstored (one just made here holds nothing at all): it goes,
    // and reads take the stored content again.
    if (!e->dirty) dropped = unlink_locked(addr, slot, *e);
    co_return std::unexpected(WalFlushError(base::Fault::system(put.error())));
  }
  mark_written(*slot, *e, now, backend_, addr, displaced);
  co_return Written{
      static_cast<uint32_t>(std::min<uint64_t>(bytes.size(), std::numeric_limits<uint32_t>::max())),
      lend(*e)};
}

asio::awaitable<Result> WriteWal::truncate(uint64_t addr, uint64_t size) {
  // Cut to nothing, the current content is never read: a whole-file write of a file not in
  // the log (every write once its inode left the table) would otherwise download it first.
  WalFlushError error(base::Fault::internal("wal truncate: key missing on update"));
  auto locked = co_await ensure_locked(addr, size > 0, error);
  if (!locked) co_return std::unexpected(std::move(error));
  const SteadyTime now = clock_();
  auto& slot = locked->slot;
  auto& e = locked->entry;
  std::optional<InodeGuard> displaced;
  if (auto own = unshare(*heap_, *e, size); !own) {
    co_return std::unexpected(WalFlushError(base::Fault::system(own.error())));
  }
  HeapBuf& data = e->data->bytes;
  if (data.len() < size) {
    if (auto grown = data.reserve(*heap_, size); !grown) {
      co_return std::unexpected(WalFlushError(base::Fault::system(grown.error())));
    }
  }
  data.resize(size);  // storage is kept when shortening
  mark_written(*slot, *e, now, backend_, addr, displaced);
  co_return Result{};
}

template <class Bytes>
asio::awaitable<std::optional<Bytes>> WriteWal::range_of(uint64_t addr, uint64_t offset,
                                                         uint64_t size) {
  auto slot = find(addr);
  if (!slot) co_return std::nullopt;
  auto e = co_await slot->entry.read();
  if (e->removed) co_return std::nullopt;
  const HeapBuf& data = e->data->bytes;
  const uint64_t start = std::min(offset, data.len());
  const auto* p = reinterpret_cast<const typename Bytes::value_type*>(data.data()) + start;
  co_return Bytes(p, p + std::min(size, data.len() - start));
}

asio::awaitable<std::optional<std::vector<uint8_t>>> WriteWal::read_overlay(uint64_t addr,
                                                                            uint64_t offset,
                                                                            uint32_t size) {
  co_return co_await range_of<std::vector<uint8_t>>(addr, offset, size);
}

asio::awaitable<std::optional<std::string>> WriteWal::read_string(uint64_t addr, uint64_t offset,
                                                                  uint64_t size) {
  co_return co_await range_of<std::string>(addr, offset, size);
}

asio::awaitable<Result> WriteWal::flush_inode(uint64_t addr) {
  co_return co_await flush(addr, FlushMode::WaitForRunning);
}

asio::awaitable<Result> WriteWal::flush_if_idle(uint64_t addr) {
  co_return co_await flush(addr, FlushMode::SkipIfRunning);
}

asio::awaitable<Result> WriteWal::flush(uint64_t addr, FlushMode mode) {
  auto slot = find(addr);
  if (!slot) co_return Result{};
  std::optional<runtime::SemaphorePermit> permit;
  if (mode == FlushMode::SkipIfRunning) {
    permit = slot->flushing.try_acquire();
    if (!permit) co_return Result{};
  } else {
    // Behind a running flush: when it ends the entry is clean (our bytes are stored, or came
    // after its copy and keep the entry dirty) or still dirty, and then we upload ourselves.
    auto acquired = co_await slot->flushing.acquire();
    permit.emplace(std::move(acquired));
  }
  // Cleared however this flush ends, also when the task is abandoned mid-upload; declared after
  // the permit, so it is cleared before the next flush is let in.
  slot->in_flight = true;
  struct ClearInFlight {
    Slot* s;
    ~ClearInFlight() { s->in_flight = false; }
  } clear{slot.get()};

  // The buffer itself goes up, lent: a write meanwhile gives the entry a buffer of its own.
  base::SharedBytes content;
  uint64_t generation = 0;
  {
    auto e = co_await slot->entry.read();
    if (e->dropped_unstored) co_return std::unexpected(WalFlushError(errors::LlError::Stale{addr}));
    if (e->removed || !e->dirty) co_return Result{};
    content = lend(*e);
    generation = e->generation;
  }

  auto stored = co_await backend_.flush(addr, std::move(content));

  std::optional<InodeGuard> released;  // dropped after the lock: it may evict the inode
  {
    auto e = co_await slot->entry.write();
    if (stored && !e->removed && e->generation == generation) {
      e->dirty = false;
      slot->dirty = false;
      e->oid = *stored;
      released = std::move(e->guard);
      e->guard.reset();
    }
  }
  released.reset();
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  co_return Result{};
}

asio::awaitable<void> WriteWal::mark_unstored(uint64_t addr) {
  auto slot = find(addr);
  if (!slot) co_return;
  std::optional<InodeGuard> displaced;  // dropped after the lock: it may evict the inode
  {
    auto e = co_await slot->entry.write();
    if (e->removed) co_return;
    mark_written(*slot, *e, clock_(), backend_, addr, displaced);
  }
}

asio::awaitable<void> WriteWal::discard(uint64_t addr) {
  std::shared_ptr<Slot> slot;
  {
    Shard& shard = shards_[addr % kShards];
    std::unique_lock lock(shard.mu);
    auto it = shard.slots.find(addr);
    if (it == shard.slots.end()) co_return;
    slot = std::move(it->second);
    shard.slots.erase(it);
  }
  // Tasks that found the entry before it went see it removed; its storage and guard go now,
  // after the lock, not when the last of them lets go.
  std::optional<InodeGuard> guard;
  std::shared_ptr<WalBuffer> storage;
  {
    auto e = co_await slot->entry.write();
    e->removed = true;
    e->dropped_unstored = e->dirty;
    e->dirty = false;
    slot->dirty = false;
    guard = std::move(e->guard);
    e->guard.reset();
    storage = std::move(e->data);
  }
}

asio::awaitable<std::optional<uint64_t>> WriteWal::stored_generation(uint64_t addr) const {
  auto slot = find(addr);
  if (!slot) co_return 0;
  auto e = co_await slot->entry.read();
  if (e->removed) co_return 0;
  if (e->dirty) co_return std::nullopt;
  co_return e->generation;
}

asio::awaitable<void> WriteWal::take_back(uint64_t addr, uint64_t stored) {
  auto slot = find(addr);
  if (!slot) co_return;
  std::optional<InodeGuard> guard;  // released after the lock
  std::shared_ptr<WalBuffer> storage;
  {
    auto e = co_await slot->entry.write();
    if (e->removed || !e->dirty || e->generation != stored + 1) co_return;
    e->dirty = false;
    slot->dirty = false;
    guard = std::move(e->guard);
    e->guard.reset();
    storage = unlink_locked(addr, slot, *e);
  }
}

asio::awaitable<bool> WriteWal::discard_if_stored(uint64_t addr) {
  auto slot = find(addr);
  if (!slot) co_return true;
  std::shared_ptr<WalBuffer> storage;
  {
    auto e = co_await slot->entry.write();
    if (e->removed) co_return !e->dropped_unstored;
    if (e->dirty) co_return false;
    storage = unlink_locked(addr, slot, *e);
  }
  co_return true;
}

std::shared_ptr<WalBuffer> WriteWal::unlink_locked(uint64_t addr, const std::shared_ptr<Slot>& slot,
                                                   WalEntry& e) {
  {
    Shard& shard = shards_[addr % kShards];
    std::unique_lock lock(shard.mu);
    auto it = shard.slots.find(addr);
    if (it != shard.slots.end() && it->second == slot) shard.slots.erase(it);
  }
  e.removed = true;  // clean: it holds no guard
  return std::move(e.data);
}

std::vector<uint64_t> WriteWal::due_entries(SteadyTime now) const {
  auto elapsed = [now](int64_t since, std::chrono::nanoseconds delay) {
    const SteadyTime t = from_ticks(since);
    return t <= now && now - t >= delay;
  };
  std::vector<uint64_t> due;
  for (const Shard& shard : shards_) {
    std::shared_lock lock(shard.mu);
    for (const auto& [addr, slot] : shard.slots) {
      if (!slot->dirty.load() || slot->in_flight.load()) continue;
      if (elapsed(slot->last_write.load(), config_.idle_delay) ||
          elapsed(slot->dirty_since.load(), config_.max_delay)) {
        due.push_back(addr);
      }
    }
  }
  std::sort(due.begin(), due.end());
  return due;
}

asio::awaitable<std::optional<WriteWal::EntryInfo>> WriteWal::entry_info(uint64_t addr) const {
  auto slot = find(addr);
  if (!slot) co_return std::nullopt;
  auto e = co_await slot->entry.read();
  if (e->removed) co_return std::nullopt;
  co_return EntryInfo{e->last_write, e->dirty_since, e->data->bytes.len(), e->generation,
                      e->oid,        e->dirty,       slot->in_flight,      e->guard.has_value()};
}

}  // namespace tolv::storage
