// `HybridCache<K, V>`: a named cache with a sharded LRU memory tier and an optional disk tier.
//
// Values are weighed by the cache's weigher (keys are not weighed); both tiers' capacities are
// in those weights. An entry reaches the disk tier when the memory tier evicts it (write on
// eviction: a background writer encodes and stores it; until then it is still found), and a
// disk hit is read back into memory. The memory capacity can be changed at run time; the disk
// capacity is fixed.
//
// Lookups: `get_memory` asks the memory tier alone. `get` asks memory, then disk: concurrent
// lookups of one key that miss memory share one disk read, which runs as a task on the
// cache's executor. `get_or_fetch` runs one fetch for all concurrent misses of a key (single
// flight), as a task of its own on the cache's executor that finishes even when every caller
// stopped waiting: its value is stored and handed to every waiter; its failure is handed to
// every waiter and nothing is stored, so the next call tries again. A waiter whose shared read
// or fetch ends without an outcome gets the error "Channel closed => waiter channel closed".
//
// `insert_on_disk` is `insert` for a value the memory tier will not keep (heavier than every
// shard's part of the capacity, see `keeps_in_memory`): such a value would be handed straight
// to the writer, which holds it until written; here the calling thread stores it at once, so
// the caller may hand the bytes on as soon as the call returns.
//
// `remove` drops a key from both tiers and from the writer's queue; a read or fetch of that
// key already running still answers its waiters but no longer stores its value, so a removal
// is never undone by work that started before it.
//
// One disk tier per directory: the tier locks its directory; a cache whose directory is in use
// runs memory-only and logs WARN "disk cache directory in use by another cache — running
// memory-only" (target "tolv_cache").
//
// Metrics (when a registry is given), every family labelled by the cache's name first:
// gauges "tolv_cache_memory_usage_bytes", "tolv_cache_memory_capacity_bytes",
// "tolv_cache_memory_entries", "tolv_cache_disk_usage_bytes", "tolv_cache_disk_capacity_bytes";
// counter "tolv_cache_operations_total" with label op ("hit", "miss", "disk_hit", "disk_miss",
// "insert", "evict", "fetch"); histogram "tolv_cache_disk_read_seconds".
//
// Thread-safety: every operation may be called from any thread. Build with `build`; the cache
// is shared (std::shared_ptr) and its tasks hold it alive while they run.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cache/cache_error.hpp"
#include "cache/disk_store.hpp"
#include "cache/memory_tier.hpp"
#include "cache/metrics.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/trace.hpp"

namespace tolv::cache {

namespace asio = boost::asio;

inline constexpr std::string_view kCacheTarget = "tolv_cache";

// How keys and values are written to and read from the disk tier.
template <class K, class V>
struct CacheCodec {
  std::function<std::string(const K&)> encode_key;
  std::function<std::string(const V&)> encode_value;
  // Nothing when the bytes are not a value (the record is then a miss). Takes the bytes
  // read, so a value that is the bytes themselves can keep them without a copy.
  std::function<std::optional<V>(std::string&&)> decode_value;
  // For values that are bytes themselves (optional): their bytes, stored as they are instead of
  // an encoded copy, which for a large value would hold its size once more until written.
  std::function<std::string_view(const V&)> value_bytes;
};

struct DiskTierOptions {
  std::filesystem::path dir;
  uint64_t capacity = 0;
  Compression compression;
  size_t segments = 8;
};

namespace detail {

// The per-cache metric handles (all null when the cache reports nowhere).
struct CacheMetrics {
  std::unique_ptr<MetricGauge> memory_usage, memory_capacity, memory_entries, disk_usage,
      disk_capacity;
  std::unique_ptr<MetricCounter> hit, miss, disk_hit, disk_miss, insert, evict, fetch;
  std::unique_ptr<MetricHistogram> disk_read_seconds;

  void register_with(MetricsRegistry& r, const std::string& name);
  static void bump(const std::unique_ptr<MetricCounter>& c, uint64_t n = 1) {
    if (c) c->increase(n);
  }
  static void set(const std::unique_ptr<MetricGauge>& g, uint64_t v) {
    if (g) g->set(v);
  }
};

// Opens the disk tier for a cache, or answers null after the WARN when the directory is in use.
std::expected<std::unique_ptr<DiskStore>, CacheError> open_disk_tier(const std::string& name,
                                                                     const DiskTierOptions& o);
void warn_small_capacity(const std::string& name, uint64_t capacity, size_t shards);

// One shared read or fetch: its waiters and, once known, its outcome.
template <class R>
struct Flight {
  std::mutex mu;
  std::optional<R> outcome;
  std::vector<runtime::OneShotSender<R>> waiters;
  std::atomic<bool> invalidated{false};

  void finish(R r) {
    std::vector<runtime::OneShotSender<R>> ws;
    {
      std::lock_guard lk(mu);
      outcome = r;
      ws.swap(waiters);
    }
    for (auto& w : ws) w.send(r);
  }
  // Ends the flight without an outcome: every waiter's receiver learns the sender is gone.
  void abandon() {
    std::vector<runtime::OneShotSender<R>> ws;
    {
      std::lock_guard lk(mu);
      ws.swap(waiters);
    }
  }
};

}  // namespace detail

template <class K, class V, class Hash = std::hash<K>>
class HybridCache : public std::enable_shared_from_this<HybridCache<K, V, Hash>> {
 public:
  using Weigher = std::function<uint64_t(const K&, const V&)>;
  using Codec = CacheCodec<K, V>;
  using LookupResult = std::expected<std::optional<V>, CacheError>;
  using FetchResult = std::expected<V, CacheError>;

  struct Options {
    std::string name;
    uint64_t memory_capacity = 0;
    size_t shards = 8;
    Weigher weigher;  // none: every entry weighs 1
    std::shared_ptr<MetricsRegistry> metrics;
    std::optional<DiskTierOptions> disk;
    Codec codec;  // REQUIRED with a disk tier
    // Where shared disk reads and fetches run.
    asio::any_io_executor executor;
  };

  // Builds the cache, opening its disk tier when one is configured. Fails only when the disk
  // tier cannot be opened (directory, lock or segment files); a directory in use by another
  // cache gives a memory-only cache (with the WARN above).
  static std::expected<std::shared_ptr<HybridCache>, CacheError> build(Options o) {
    std::unique_ptr<DiskStore> disk;
    if (o.disk) {
      auto opened = detail::open_disk_tier(o.name, *o.disk);
      if (!opened) return std::unexpected(opened.error());
      disk = std::move(*opened);
    }
    if (o.memory_capacity < std::max<size_t>(o.shards, 1)) {
      detail::warn_small_capacity(o.name, o.memory_capacity, o.shards);
    }
    return std::shared_ptr<HybridCache>(new HybridCache(std::move(o), std::move(disk)));
  }

  ~HybridCache() {
    if (writer_.joinable()) {
      {
        std::lock_guard lk(queue_mu_);
        stopping_ = true;
      }
      queue_cv_.notify_all();
      writer_.join();
    }
  }
  HybridCache(const HybridCache&) = delete;
  HybridCache& operator=(const HybridCache&) = delete;

  const std::string& name() const { return name_; }

  // The memory tier's value for `key` (made most recently used), without touching the disk.
  std::optional<V> get_memory(const K& key) {
    auto v = memory_.get(key);
    detail::CacheMetrics::bump(v ? metrics_.hit : metrics_.miss);
    return v;
  }

  // Memory, then disk. Fails only when the disk cannot be read (or the shared read vanished).
  asio::awaitable<LookupResult> get(K key) {
    if (auto v = get_memory(key)) co_return LookupResult(std::move(*v));
    if (!disk_ || !maybe_on_disk(key)) co_return LookupResult(std::nullopt);
    co_return co_await join_flight<LookupResult>(disk_reads_, std::move(key),
                                                 [](FlightGuard<LookupResult> g) {
                                                   HybridCache* self = g.self.get();
                                                   return self->run_disk_read(std::move(g));
                                                 });
  }

  // Inserts or replaces `key`. Evicted entries go to the disk writer; those that find its
  // queue full (write_queue_limit()) are written by the calling thread before it returns.
  void insert(K key, V value) {
    const uint64_t w = weigh(key, value);
    auto order = removal_order();
    Evicted out;
    memory_.insert(std::move(key), std::move(value), w, false, out);
    detail::CacheMetrics::bump(metrics_.insert);
    after_memory_change(std::move(out), Overflow::kWrite);
  }

  // The weight of evicted entries that may wait for the disk writer (the one being written
  // included) before an inserting thread writes its evictions itself: a sixteenth of the
  // memory capacity, at most 64 MiB, and always at least one entry.
  uint64_t write_queue_limit() const {
    return std::min(memory_.capacity() / kQueueShareDivisor, kMaxQueuedBytes);
  }

  // False when a value of weight `w` is heavier than every shard's part of the memory capacity,
  // so that `insert` would hand it straight to the disk tier (or drop it without one).
  bool keeps_in_memory(uint64_t w) const {
    const uint64_t n = memory_.shard_count();
    return w <= (memory_.capacity() + n - 1) / n;
  }

  // Stores `value` on the disk tier on the calling thread, replacing what the tier or its
  // writer's queue held for `key` (nothing without a disk tier), as `insert` would through the
  // writer. The cache keeps no reference to `value` once the call returns. REQUIRES:
  // !keeps_in_memory(weight of the value); the memory tier is not touched.
  void insert_on_disk(K key, const V& value) {
    detail::CacheMetrics::bump(metrics_.insert);
    detail::CacheMetrics::bump(metrics_.evict);
    if (!disk_) return;
    auto order = removal_order();
    const std::string kb = codec_.encode_key(key);
    std::lock_guard wl(write_mu_);
    {
      // An older value still queued must not be written over this one afterwards.
      std::lock_guard lk(queue_mu_);
      pending_.erase(kb);
    }
    store_record(kb, value);
    detail::CacheMetrics::set(metrics_.disk_usage, disk_->usage());
  }

  // The value of `key` from memory or disk, else from `fetch` (a callable answering
  // asio::awaitable<std::expected<V, CacheError>>), run once for all concurrent callers. A
  // `fetch` that takes a std::optional<CacheError> is given the failure of the disk read that
  // came before it, if any (a failed disk read counts as a miss).
  template <class Fetch>
  asio::awaitable<FetchResult> get_or_fetch(K key, Fetch fetch) {
    if (auto v = get_memory(key)) co_return FetchResult(std::move(*v));
    co_return co_await join_flight<FetchResult>(
        fetches_, std::move(key), [&fetch](FlightGuard<FetchResult> g) {
          HybridCache* self = g.self.get();
          return self->run_fetch(std::move(g), std::move(fetch));
        });
  }

  // Drops `key` from memory, from the writer's queue and from disk.
  void remove(const K& key) {
    std::unique_lock<std::shared_mutex> order;
    if (disk_) order = std::unique_lock(removal_mu_);
    invalidate_flights(key);
    memory_.remove(key);
    if (disk_) {
      const std::string kb = codec_.encode_key(key);
      std::lock_guard wl(write_mu_);
      {
        std::lock_guard lk(queue_mu_);
        pending_.erase(kb);
      }
      disk_->remove(kb);
    }
    update_gauges();
  }

  uint64_t usage() const { return memory_.usage(); }
  uint64_t capacity() const { return memory_.capacity(); }
  size_t entries() const { return memory_.entries(); }
  // Sets the memory tier's capacity; what no longer fits is evicted (to disk when there is a
  // disk tier). Never fails today; the result leaves room for tiers that can.
  std::expected<void, CacheError> resize(uint64_t capacity) {
    if (capacity < memory_.shard_count())
      detail::warn_small_capacity(name_, capacity, memory_.shard_count());
    auto order = removal_order();
    Evicted out;
    memory_.resize(capacity, out);
    detail::CacheMetrics::set(metrics_.memory_capacity, capacity);
    after_memory_change(std::move(out), Overflow::kDrop);
    return {};
  }

  bool has_disk() const { return disk_ != nullptr; }
  uint64_t disk_capacity() const { return disk_ ? disk_->capacity() : 0; }
  uint64_t disk_usage() const { return disk_ ? disk_->usage() : 0; }
  size_t disk_entries() const { return disk_ ? disk_->entries() : 0; }
  const std::filesystem::path* disk_dir() const { return disk_ ? &disk_->dir() : nullptr; }
  // Blocks until every entry evicted so far has been written (or dropped) by the disk writer.
  void flush_disk_writes() {
    std::unique_lock lk(queue_mu_);
    queue_cv_.wait(lk, [&] { return queue_.empty() && !writing_; });
  }
  // Keys of the memory tier from most to least recently used, shard by shard (tests).
  std::vector<K> memory_keys_by_recency() const { return memory_.keys_by_recency(); }

 private:
  using Evicted = typename MemoryTier<K, V, Hash>::Evicted;
  template <class R>
  using FlightMap = std::unordered_map<K, std::shared_ptr<detail::Flight<R>>, Hash>;
  // Evicted entries wait for the writer outside the memory tier's capacity, holding their
  // values: memory the cache's share does not count. Counting them against that share cannot
  // bound it (what the memory tier gives up to make room is itself queued), and dropping them
  // loses cached values, so the queue is kept small (write_queue_limit()) and a thread whose
  // insert evicts past it writes those entries itself, as insert_on_disk does: what is cached
  // stays the same; beside the share, evicted values are held only by the queue (a sixteenth
  // of the share at most) and by inserting threads until they have stored what their own
  // insert evicted; such a thread waits for the records stored ahead of its own (one at a time:
  // the writer's current one, and those of other such threads).
  // A resize, which may evict much at once on any thread, queues up to kMaxQueuedBytes and
  // drops the rest.
  static constexpr uint64_t kMaxQueuedBytes = 64ull << 20;
  static constexpr uint64_t kQueueShareDivisor = 16;
  enum class Overflow { kWrite, kDrop };

  struct QueuedWrite {
    std::string key_bytes;
    V value;
    uint64_t weight;
    uint64_t seq;
  };

  HybridCache(Options o, std::unique_ptr<DiskStore> disk)
      : name_(std::move(o.name)),
        weigher_(std::move(o.weigher)),
        codec_(std::move(o.codec)),
        executor_(std::move(o.executor)),
        memory_(o.memory_capacity, o.shards),
        disk_(std::move(disk)) {
    if (o.metrics) metrics_.register_with(*o.metrics, name_);
    detail::CacheMetrics::set(metrics_.memory_capacity, o.memory_capacity);
    detail::CacheMetrics::set(metrics_.disk_capacity, disk_ ? disk_->capacity() : 0);
    if (disk_) writer_ = std::thread([this] { writer_loop(); });
  }

  uint64_t weigh(const K& k, const V& v) const { return weigher_ ? weigher_(k, v) : 1; }

  // Held shared from a memory-tier change until its evicted entries are queued for the disk,
  // and exclusively by `remove`, so that a removal never races with the queueing of an older
  // value of its key (which would bring that value back on disk).
  std::shared_lock<std::shared_mutex> removal_order() {
    if (!disk_) return {};
    return std::shared_lock(removal_mu_);
  }

  void update_gauges() {
    detail::CacheMetrics::set(metrics_.memory_usage, memory_.usage());
    if (metrics_.memory_entries) metrics_.memory_entries->set(memory_.entries());
  }

  void after_memory_change(Evicted out, Overflow overflow) {
    update_gauges();
    if (out.empty()) return;
    detail::CacheMetrics::bump(metrics_.evict, out.size());
    if (!disk_) return;
    const uint64_t limit = overflow == Overflow::kWrite ? write_queue_limit() : kMaxQueuedBytes;
    std::vector<std::string> dropped;
    std::vector<QueuedWrite> own;
    {
      std::lock_guard lk(queue_mu_);
      for (auto& e : out) {
        if (e.from_disk) continue;  // its record is still on disk
        std::string kb = codec_.encode_key(e.key);
        const bool full = queued_bytes_ + e.weight > limit && queued_bytes_ > 0;
        if (full && overflow == Overflow::kDrop) {
          // Drop the entry, and with it any older record of the key, which would otherwise
          // be read back in its place.
          pending_.erase(kb);
          dropped.push_back(std::move(kb));
          continue;
        }
        // Pending either way, so that readers find it until it is stored.
        const uint64_t seq = ++next_seq_;
        pending_.insert_or_assign(kb, std::make_pair(e.value, seq));
        if (full) {
          own.push_back(QueuedWrite{std::move(kb), std::move(e.value), e.weight, seq});
          continue;
        }
        queued_bytes_ += e.weight;
        queue_.push_back(QueuedWrite{std::move(kb), std::move(e.value), e.weight, seq});
      }
    }
    queue_cv_.notify_all();
    for (const auto& kb : dropped) disk_->remove(kb);
    if (own.empty()) return;
    for (auto& item : own) {
      write_if_current(item);
      item.value = V();  // let go of each as soon as it is stored
    }
    detail::CacheMetrics::set(metrics_.disk_usage, disk_->usage());
  }

  // Stores a queued or overflowing entry unless a newer value of its key was queued or its key
  // removed since, then lets its pending record go.
  void write_if_current(const QueuedWrite& item) {
    std::lock_guard wl(write_mu_);
    bool current;
    {
      std::lock_guard lk(queue_mu_);
      auto it = pending_.find(item.key_bytes);
      current = it != pending_.end() && it->second.second == item.seq;
    }
    if (!current) return;
    store_record(item.key_bytes, item.value);
    std::lock_guard lk(queue_mu_);
    auto it = pending_.find(item.key_bytes);
    if (it != pending_.end() && it->second.second == item.seq) pending_.erase(it);
  }

  void writer_loop() {
    for (;;) {
      QueuedWrite item;
      {
        std::unique_lock lk(queue_mu_);
        queue_cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        item = std::move(queue_.front());
        queue_.pop_front();
        writing_ = true;
      }
      write_if_current(item);
      item.value = V();
      detail::CacheMetrics::set(metrics_.disk_usage, disk_->usage());
      {
        // Counted until stored: its value is held until then.
        std::lock_guard lk(queue_mu_);
        queued_bytes_ -= item.weight;
        writing_ = false;
      }
      queue_cv_.notify_all();
    }
  }

  // Writes one record. REQUIRES: write_mu_.
  void store_record(const std::string& key_bytes, const V& value) {
    std::expected<bool, CacheError> stored;
    if (codec_.value_bytes) {
      stored = disk_->store(key_bytes, codec_.value_bytes(value));
    } else {
      const std::string bytes = codec_.encode_value(value);
      stored = disk_->store(key_bytes, bytes);
    }
    if (!stored) {
      runtime::trace::event(runtime::trace::Level::Error, kCacheTarget,
                            "disk cache write failed — entry dropped",
                            {runtime::trace::field("cache", name_),
                             runtime::trace::field("error", stored.error().to_string())});
    }
  }

  // False when the disk tier surely lacks `key` (no task is started for such a miss).
  bool maybe_on_disk(const K& key) {
    const std::string kb = codec_.encode_key(key);
    {
      std::lock_guard lk(queue_mu_);
      if (pending_.contains(kb)) return true;
    }
    if (disk_->contains(kb)) return true;
    detail::CacheMetrics::bump(metrics_.disk_miss);
    return false;
  }

  // The disk tier's value for `key`: the writer's queue first, then the store.
  LookupResult read_disk(const K& key) {
    const std::string kb = codec_.encode_key(key);
    {
      std::lock_guard lk(queue_mu_);
      if (auto it = pending_.find(kb); it != pending_.end()) {
        return LookupResult(it->second.first);
      }
    }
    const auto t0 = std::chrono::steady_clock::now();
    auto loaded = disk_->load(kb);
    if (metrics_.disk_read_seconds) {
      metrics_.disk_read_seconds->record(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    if (!loaded) return std::unexpected(loaded.error());
    if (!*loaded) {
      detail::CacheMetrics::bump(metrics_.disk_miss);
      return LookupResult(std::nullopt);
    }
    auto v = codec_.decode_value(std::move(**loaded));
    if (!v) {
      disk_->remove(kb);
      detail::CacheMetrics::bump(metrics_.disk_miss);
      return LookupResult(std::nullopt);
    }
    detail::CacheMetrics::bump(metrics_.disk_hit);
    return LookupResult(std::move(*v));
  }

  // Puts a value read back from disk into memory, unless the key was removed meanwhile or
  // already holds a (newer) value.
  template <class R>
  void store_from_flight(const K& key, const V& value, const detail::Flight<R>& f, bool from_disk) {
    auto order = removal_order();
    if (f.invalidated.load()) return;
    Evicted out;
    memory_.insert(key, value, weigh(key, value), from_disk, out, /*only_if_absent=*/true);
    after_memory_change(std::move(out), Overflow::kWrite);
  }

  void invalidate_flights(const K& key) {
    std::lock_guard lk(flights_mu_);
    if (auto it = disk_reads_.find(key); it != disk_reads_.end()) {
      it->second->invalidated = true;
      disk_reads_.erase(it);
    }
    if (auto it = fetches_.find(key); it != fetches_.end()) {
      it->second->invalidated = true;
      fetches_.erase(it);
    }
  }

  template <class R>
  void end_flight(FlightMap<R>& map, const K& key, const std::shared_ptr<detail::Flight<R>>& f) {
    std::lock_guard lk(flights_mu_);
    auto it = map.find(key);
    if (it != map.end() && it->second == f) map.erase(it);
  }

  // Joins the running flight of `key` in `map`, or starts one with `start`, and waits for it.
  template <class R, class Start>
  asio::awaitable<R> join_flight(FlightMap<R>& map, K key, Start start) {
    std::shared_ptr<detail::Flight<R>> f;
    bool leader = false;
    {
      std::lock_guard lk(flights_mu_);
      auto it = map.find(key);
      if (it != map.end()) {
        f = it->second;
      } else {
        f = std::make_shared<detail::Flight<R>>();
        map.emplace(key, f);
        leader = true;
      }
    }
    auto [tx, rx] = runtime::make_oneshot<R>();
    {
      std::lock_guard lk(f->mu);
      if (f->outcome) co_return *f->outcome;
      f->waiters.push_back(std::move(tx));
    }
    if (leader) {
      asio::any_io_executor ex = executor_;
      if (!ex) ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, start(FlightGuard<R>(this->shared_from_this(), &map, std::move(key), f)),
                     asio::detached);
    }
    auto r = co_await rx.recv();
    if (!r) co_return R(std::unexpected(CacheError::waiter_closed()));
    co_return std::move(*r);
  }

  // The leader's ticket of a flight, owned by the flight's task (as a parameter, so it is
  // destroyed with the task's frame even when the task never ran): a flight whose task goes
  // away without finishing (its runtime stopped) ends without an outcome.
  template <class R>
  struct FlightGuard {
    std::shared_ptr<HybridCache> self;
    FlightMap<R>* map;
    K key;
    std::shared_ptr<detail::Flight<R>> f;

    FlightGuard(std::shared_ptr<HybridCache> s, FlightMap<R>* m, K k,
                std::shared_ptr<detail::Flight<R>> fl)
        : self(std::move(s)), map(m), key(std::move(k)), f(std::move(fl)) {}
    FlightGuard(FlightGuard&& o) noexcept
        : self(std::move(o.self)), map(o.map), key(std::move(o.key)), f(std::move(o.f)) {}
    FlightGuard& operator=(FlightGuard&&) = delete;
    ~FlightGuard() {
      if (!self || !f) return;
      self->end_flight(*map, key, f);
      f->abandon();
    }
    // Hands the outcome to the waiters; the guard then has nothing left to do.
    void finish(R r) {
      self->end_flight(*map, key, f);
      auto fl = std::move(f);
      fl->finish(std::move(r));
    }
  };

  asio::awaitable<void> run_disk_read(FlightGuard<LookupResult> g) {
    LookupResult r = read_disk(g.key);
    if (r && *r) store_from_flight(g.key, **r, *g.f, true);
    g.finish(std::move(r));
    co_return;
  }

  template <class Fetch>
  asio::awaitable<void> run_fetch(FlightGuard<FetchResult> g, Fetch fetch) {
    std::optional<FetchResult> r;
    // A flight that ended between the caller's memory lookup and its joining has stored its
    // value already (before it ended): one fetch per miss, however the callers interleave.
    if (auto v = memory_.get(g.key)) {
      g.finish(FetchResult(std::move(*v)));
      co_return;
    }
    std::optional<CacheError> disk_error;
    if (disk_) {
      LookupResult d = read_disk(g.key);
      if (!d) {
        disk_error = std::move(d.error());
      } else if (*d) {
        store_from_flight(g.key, **d, *g.f, true);
        r.emplace(std::move(**d));
      }
    }
    if (!r) {
      detail::CacheMetrics::bump(metrics_.fetch);
      try {
        // A failed disk read is a miss here; a fetch that takes it can report it.
        if constexpr (std::is_invocable_v<Fetch&, std::optional<CacheError>>) {
          auto fetched = co_await fetch(std::move(disk_error));
          r.emplace(std::move(fetched));
        } else {
          auto fetched = co_await fetch();
          r.emplace(std::move(fetched));
        }
      } catch (const std::exception& e) {
        r.emplace(std::unexpected(
            CacheError(CacheError::Kind::Join, std::string("fetch panicked: ") + e.what())));
      }
      if (*r) store_from_flight(g.key, **r, *g.f, false);
    }
    g.finish(std::move(*r));
  }

  std::string name_;
  Weigher weigher_;
  Codec codec_;
  asio::any_io_executor executor_;
  MemoryTier<K, V, Hash> memory_;
  std::unique_ptr<DiskStore> disk_;
  detail::CacheMetrics metrics_;

  std::shared_mutex removal_mu_;
  std::mutex flights_mu_;
  FlightMap<LookupResult> disk_reads_;
  FlightMap<FetchResult> fetches_;

  // The disk writer: write_mu_ (held for one record) before queue_mu_.
  std::mutex write_mu_;
  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::deque<QueuedWrite> queue_;
  std::unordered_map<std::string, std::pair<V, uint64_t>> pending_;
  uint64_t queued_bytes_ = 0;
  uint64_t next_seq_ = 0;
  bool writing_ = false;
  bool stopping_ = false;
  std::thread writer_;
};

}  // namespace tolv::cache
