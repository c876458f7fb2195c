// The write log: per-file buffers of content being written, kept until it is stored.
//
// `WriteWal` holds one entry per file inode; the entry holds the file's whole current content
// in a `HeapBuf` of the write log's own chunk heap. Writes and truncations change only that
// buffer; reads are answered from it while it exists; a flush sends the whole buffer to the
// inode layer (through `WalBackend`), which uploads it and snapshots the change. After a flush
// the entry stays, clean, until the file is unlinked (`discard`). Nothing is logged to disk:
// no records, no replay; unflushed bytes end with the write log.
//
// A flush that finds another flush of the same entry running waits for it, then flushes again
// if the entry is still dirty (a write landed meanwhile, or that flush failed), so the outcome
// it reports is the real one: success means the bytes written before the call are stored. The
// sweeper (leaky_bucket.hpp) uses `flush_if_idle`, which leaves an entry being flushed alone.
//
// An entry is removed only when its file is gone (`discard`: unlink, a rename over it) or when
// what it holds is stored (`discard_if_stored`: eviction, repository resets); a flush that finds
// its entry removed reports success only in the second case.
//
// Thread-safety: every operation may be called from any task on any thread. The entry map is
// sharded; each entry has its own asynchronous reader-writer lock (waiting suspends the task),
// so writes and truncations of one file are serialised and counted by `generation`, and reads
// of it run in parallel. Loads and uploads run with no lock held. At most one flush of an entry
// runs at a time; flushes of different entries run in parallel.
//
// Lifetime: the operations are member coroutines, so the caller keeps the write log alive until
// each call completes (the inode layer holds it for its whole life; the sweeper holds a strong
// reference for the length of a sweep). Buffers being flushed when it goes stay valid: their
// chunk mappings live as long as they do.
//
// Lending: a flush uploads the entry's buffer itself, and `write_kept` hands the writer the
// buffer it wrote, without copying either (for a large file each copy is as large as the file).
// A buffer lent out is never changed: the next write or truncation of the entry while it is out
// gives the entry a buffer of its own (a truncation to nothing copies no bytes).
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/config.hpp"
#include "base/ids.hpp"
#include "base/shared_bytes.hpp"
#include "errors/wal_flush_error.hpp"
#include "runtime/rwlock.hpp"
#include "runtime/semaphore.hpp"
#include "storage/mmap_heap.hpp"
#include "storage/wal_backend.hpp"

namespace tolv::storage {

using SteadyTime = std::chrono::steady_clock::time_point;
// The monotonic clock the write log stamps entries with; tests inject their own.
using WalClock = std::function<SteadyTime()>;

class SweepHandle;

// How long the files of write logs dropped with unstored writes stay. Nothing replays a write
// log, but such bytes are the user's only copy: their files stay (a WARN names them) while the
// scope is open, which for the write logs of a JavaScript environment is as long as it lives.
// Once it has ended (a worker thread that ended), nobody can get at them any more: what was
// kept goes, and a write log dropped later keeps nothing. A write log without a scope keeps its
// files until the process ends.
class WalKeepScope {
 public:
  // Whether a write log going now with unstored writes keeps its files.
  bool open() const;
  // Records a directory just kept (one this process made, see private_dir.hpp), to go at `end`;
  // one kept after the end goes at once.
  void kept(std::filesystem::path dir);
  // Removes what was kept; from now on nothing is.
  void end();

 private:
  mutable std::mutex mu_;
  bool ended_ = false;
  std::vector<std::filesystem::path> kept_;
};

// An entry's bytes, and how many holders they are lent to (see the file comment).
struct WalBuffer {
  explicit WalBuffer(HeapBuf b) : bytes(std::move(b)) {}
  HeapBuf bytes;
  std::atomic<uint32_t> loans{0};
};

// The state of one entry, under the entry's lock.
struct WalEntry {
  SteadyTime last_write;
  SteadyTime dirty_since;
  // Null once the entry is removed.
  std::shared_ptr<WalBuffer> data;
  uint64_t generation = 0;
  std::optional<InodeGuard> guard;
  base::CommitId oid;
  bool dirty = false;
  // Set by `discard` for a task that found the entry before it went.
  bool removed = false;
  // Set with `removed` when the entry went while dirty: its bytes were never stored, and a flush
  // that waited for it must not say they were.
  bool dropped_unstored = false;
};

class WriteWal {
 public:
  // An empty write log over `heap` (the write-log directory's heap, made with
  // config.chunk_size). `config` is kept as configured. Cannot fail.
  WriteWal(
      std::unique_ptr<MmapHeap> heap, base::WalConfig config, WalBackend backend,
      WalClock clock = [] { return std::chrono::steady_clock::now(); },
      std::shared_ptr<WalKeepScope> keep_scope = nullptr);
  WriteWal(const WriteWal&) = delete;
  WriteWal& operator=(const WriteWal&) = delete;
  ~WriteWal();

  // Makes sure `addr` has an entry, seeded (clean) with the file's current content.
  boost::asio::awaitable<std::expected<void, errors::WalFlushError>> ensure_entry(uint64_t addr);
  // Writes `bytes` at `offset` (a gap past the end reads as zeros); answers
  // min(bytes.size(), 2^32 - 1). The entry turns dirty.
  boost::asio::awaitable<std::expected<uint32_t, errors::WalFlushError>> write(
      uint64_t addr, uint64_t offset, std::vector<uint8_t> bytes);
  // `write`, answering also the entry's content right after it, lent (unchanged while the
  // caller holds it) when it is exactly `bytes` (a write at 0 into an empty entry), else
  // `bytes` itself: either way what the caller wrote, with no copy of it made for the answer.
  struct Written {
    uint32_t count;
    base::SharedBytes content;
  };
  boost::asio::awaitable<std::expected<Written, errors::WalFlushError>> write_kept(
      uint64_t addr, uint64_t offset, base::SharedBytes bytes);
  // Makes `bytes` the whole content, as a truncation to nothing and a `write_kept` at 0 would,
  // in one step: the current content is never loaded, and a refusal (no room for the bytes)
  // leaves the entry's content as it was (an entry holding only stored bytes goes instead, so
  // that reads take the stored content).
  boost::asio::awaitable<std::expected<Written, errors::WalFlushError>> replace_kept(
      uint64_t addr, base::SharedBytes bytes);
  // Sets the size (extending with zeros). The entry turns dirty, also for the same size.
  boost::asio::awaitable<std::expected<void, errors::WalFlushError>> truncate(uint64_t addr,
                                                                              uint64_t size);
  // The bytes [offset, offset + size) clamped to the content (empty past the end), or nothing
  // when `addr` has no entry.
  boost::asio::awaitable<std::optional<std::vector<uint8_t>>> read_overlay(uint64_t addr,
                                                                           uint64_t offset,
                                                                           uint32_t size);
  // As `read_overlay`, with no bound on `size`, copied under one hold of the entry's lock: the
  // bytes are all of one moment, each write and truncation in them whole or not at all. The
  // whole content is `read_string(addr, 0, UINT64_MAX)`.
  boost::asio::awaitable<std::optional<std::string>> read_string(uint64_t addr, uint64_t offset,
                                                                 uint64_t size);
  // Stores the entry's content if it is dirty (see the file comment for a flush in progress).
  // No entry, or a clean one: success without an upload. A failed upload leaves the entry dirty.
  boost::asio::awaitable<std::expected<void, errors::WalFlushError>> flush_inode(uint64_t addr);
  // As `flush_inode`, but returns success at once when a flush of the entry is in progress.
  boost::asio::awaitable<std::expected<void, errors::WalFlushError>> flush_if_idle(uint64_t addr);
  // Turns the entry of `addr` (when it is there) dirty again with the bytes it holds, for the
  // sweeper to store them once more: the inode layer could not finish recording a flush that
  // had answered success.
  boost::asio::awaitable<void> mark_unstored(uint64_t addr);
  // Drops the entry of `addr`, if any; unstored bytes are lost, and a flush waiting for the
  // entry then fails with `Stale` instead of reporting them stored.
  boost::asio::awaitable<void> discard(uint64_t addr);
  // When everything written to the entry of `addr` is stored (or there is none), the count of
  // writes it has taken (0 without an entry); nothing while it holds unstored bytes.
  boost::asio::awaitable<std::optional<uint64_t>> stored_generation(uint64_t addr) const;
  // Drops the entry of `addr` when the one write after `stored` (`stored_generation`) is all it
  // holds unstored: that write is taken back, and reads take the stored content again.
  boost::asio::awaitable<void> take_back(uint64_t addr, uint64_t stored);
  // Whether `addr` has an entry now; never waits.
  bool has_entry(uint64_t addr) const { return find(addr) != nullptr; }
  // Drops the entry of `addr` only when everything written to it is stored; answers whether the
  // entry is gone (also when there was none). A dirty entry stays.
  boost::asio::awaitable<bool> discard_if_stored(uint64_t addr);

  // The entries due for the sweeper at `now`, in ascending order: dirty, not in flight, and
  // idle for `idle_delay` or dirty for `max_delay` (an instant later than `now` counts as not
  // elapsed).
  std::vector<uint64_t> due_entries(SteadyTime now) const;

  SteadyTime now() const { return clock_(); }
  const base::WalConfig& config() const { return config_; }
  MmapHeap& heap() { return *heap_; }

  // What the entry of `addr` holds, without its bytes, or nothing (diagnostics and tests).
  struct EntryInfo {
    SteadyTime last_write;
    SteadyTime dirty_since;
    uint64_t len;
    uint64_t generation;
    base::CommitId oid;
    bool dirty;
    bool in_flight;
    bool guarded;
  };
  boost::asio::awaitable<std::optional<EntryInfo>> entry_info(uint64_t addr) const;

 private:
  friend class LeakyBucket;
  struct Slot;
  enum class FlushMode { WaitForRunning, SkipIfRunning };

  std::shared_ptr<Slot> find(uint64_t addr) const;
  // `read_overlay` into `Bytes`, a container of bytes built from a pointer range.
  template <class Bytes>
  boost::asio::awaitable<std::optional<Bytes>> range_of(uint64_t addr, uint64_t offset,
                                                        uint64_t size);
  // Takes the entry `e` of `addr` (held for writing) out of the map and marks it removed;
  // answers its storage, to be dropped after the lock.
  std::shared_ptr<WalBuffer> unlink_locked(uint64_t addr, const std::shared_ptr<Slot>& slot,
                                           WalEntry& e);
  // A new entry of `addr`, not yet in the map: seeded with the file's content when
  // `with_content`, else empty.
  boost::asio::awaitable<std::expected<std::shared_ptr<Slot>, errors::WalFlushError>> load_slot(
      uint64_t addr, bool with_content);
  // Puts `slot` in the map unless `addr` has an entry there; answers whether it went in.
  bool insert_slot(uint64_t addr, std::shared_ptr<Slot> slot);
  // The entry of `addr`, made when missing, held for writing; `error` says why not.
  struct Locked {
    std::shared_ptr<Slot> slot;
    runtime::WriteGuard<WalEntry> entry;
  };
  boost::asio::awaitable<std::optional<Locked>> ensure_locked(uint64_t addr, bool with_content,
                                                              errors::WalFlushError& error);
  boost::asio::awaitable<std::expected<void, errors::WalFlushError>> flush(uint64_t addr,
                                                                           FlushMode mode);
  // `write` and `write_kept` (`bytes` lives until the call completes); with `lend`, the
  // answer's content is the entry's buffer when it holds exactly `bytes`, else empty.
  boost::asio::awaitable<std::expected<Written, errors::WalFlushError>> write_bytes(
      uint64_t addr, uint64_t offset, std::span<const uint8_t> bytes, bool lend);

  static constexpr size_t kShards = 64;
  struct Shard {
    mutable std::shared_mutex mu;  // held only to look up, insert or erase; never across a wait
    std::unordered_map<uint64_t, std::shared_ptr<Slot>> slots;
  };

  std::unique_ptr<MmapHeap> heap_;
  base::WalConfig config_;
  WalBackend backend_;
  WalClock clock_;
  std::shared_ptr<WalKeepScope> keep_scope_;
  Shard shards_[kShards];
  // The sweep task's handle, set once by LeakyBucket::start.
  std::mutex sweeper_mu_;
  std::shared_ptr<SweepHandle> sweeper_;
};

}  // namespace tolv::storage
