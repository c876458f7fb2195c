// `MemoryTier`: the sharded least-recently-used memory tier of a hybrid cache.
//
// Keys are spread over a fixed number of shards by hash; each shard holds an equal part of the
// capacity (capacity / shards, the remainder going to the first shards) and evicts its least
// recently used entries until its weight fits. So the order of eviction is per shard,
// approximate across shards. An entry heavier than its shard's capacity is never kept: it is
// handed back at once as evicted.
//
// Lookups write nothing that other threads read, so hits scale with threads:
// - A shard's lock counts its readers in one cache line per thread (`SpreadLock`); a writer
//   raises a flag and waits until every count is zero. Lookups take it shared, inserts,
//   removals, evictions and resizes exclusive.
// - Entries live in an open-addressing table (linear probing, at most half full) whose slots
//   hold the key's hash, the key, the value and the entry's access stamp side by side: a hit
//   reads one slot (usually one cache line) and copies the value.
// - A shared value (std::shared_ptr) is handed out as a copy of the stored pointer while one
//   thread reads its entry, or several seldom each. Once hits of several threads interleave
//   closely, each copy would write the value's one reference count, and that count would move
//   from processor to processor on every hit; from then on each thread (by its lock slot) gets
//   a handle of its own instead: a small block holding one more reference to the value, whose
//   count only that thread writes, and a hit answers a pointer to the value that shares
//   ownership with the thread's handle. The entry owns its handles and drops them when it goes
//   (replaced, removed, evicted); a value handed out lives as long as its holders, as before.
//   Such an entry costs 128 bytes more and 64 per reading thread, outside the weigher's count.
// - Recency is recorded lazily. Every insert advances the shard's clock by 2; a hit stamps its
//   slot with the clock + 1 (after that insert, before the next), and only when the stamp it
//   finds is stale: older than the clock at all in shards of fewer than 64 entries (whose
//   order is then exact), older by more than a quarter of the shard's entries in inserts in
//   larger ones. A read-mostly cache serves hits without writing to its slots.
// - The recency queue (writers only) orders entries by the stamp they had when they were last
//   queued. Eviction looks at the front: an entry stamped since it was queued was read, and is
//   queued again by its new stamp (walking back from the tail, a few steps at most in large
//   shards, any number in small ones); one not stamped since is the least recently used, and
//   goes.
//
// Evicted entries are appended to the caller's list instead of being dropped, so the hybrid
// cache can write them to its disk tier outside the locks. `from_disk` marks an entry that was
// read back from the disk tier and is still stored there.
//
// Thread-safety: every operation may be called from any thread. A lookup holds its shard's
// lock shared for one probe; a writer holds it exclusive for one change and the evictions it
// causes. Values replaced or removed are released after the lock.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace tolv::cache {

template <class K, class V>
struct EvictedEntry {
  K key;
  V value;
  uint64_t weight;
  bool from_disk;
};

namespace detail {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Spins briefly, then gives the processor away: a writer's section lasts a hash-table change,
// but the thread holding it may have been descheduled.
inline void backoff(int& spins) {
  if (++spins < 128) {
    cpu_relax();
  } else {
    std::this_thread::yield();
  }
}

// A reader-writer lock for read-mostly data: each reader counts itself in a cache line of its
// own thread's slot, so readers on different threads never write the same line. A writer
// takes a mutex (writers queue there), raises its flag, and waits until every slot's count is
// zero; a reader that sees the flag steps back and waits until it falls. A reader that keeps
// losing to writers takes the lock exclusive instead, so it cannot starve.
class SpreadLock {
 public:
  static constexpr size_t kSlots = 16;
  static constexpr size_t kExclusive = std::numeric_limits<size_t>::max();

  // Answers the token for `unlock_shared`.
  size_t lock_shared() noexcept {
    const size_t slot = thread_slot();
    std::atomic<uint32_t>& count = readers_[slot].count;
    for (int attempt = 0; attempt < 16; ++attempt) {
      // Counting in before reading the flag, against the writer raising the flag before
      // reading the counts: one of the two sees the other (both sequentially consistent).
      count.fetch_add(1, std::memory_order_seq_cst);
      if (!writer_.load(std::memory_order_seq_cst)) return slot;
      count.fetch_sub(1, std::memory_order_release);
      int spins = 0;
      while (writer_.load(std::memory_order_relaxed)) backoff(spins);
    }
    lock();
    return kExclusive;
  }
  void unlock_shared(size_t token) noexcept {
    if (token == kExclusive) {
      unlock();
    } else {
      readers_[token].count.fetch_sub(1, std::memory_order_release);
    }
  }

  void lock() noexcept {
    writers_.lock();
    writer_.store(true, std::memory_order_seq_cst);
    for (const auto& r : readers_) {
      int spins = 0;
      while (r.count.load(std::memory_order_seq_cst) != 0) backoff(spins);
    }
  }
  void unlock() noexcept {
    writer_.store(false, std::memory_order_release);
    writers_.unlock();
  }

  // The calling thread's slot. Threads take slots in turn as they first read, so up to kSlots
  // threads never share one.
  static size_t thread_slot() noexcept {
    static std::atomic<size_t> next{0};
    thread_local size_t slot_plus_one = 0;  // zero-initialised: no guard on the hot path
    if (slot_plus_one == 0) {
      slot_plus_one = next.fetch_add(1, std::memory_order_relaxed) % kSlots + 1;
    }
    return slot_plus_one - 1;
  }

 private:
  struct alignas(64) Readers {
    std::atomic<uint32_t> count{0};
  };
  Readers readers_[kSlots];
  alignas(64) std::atomic<bool> writer_{false};
  std::mutex writers_;
};

class SharedGuard {
 public:
  explicit SharedGuard(SpreadLock& l) noexcept : lock_(l), token_(l.lock_shared()) {}
  ~SharedGuard() { lock_.unlock_shared(token_); }
  // The calling thread's slot.
  size_t thread_slot() const noexcept {
    return token_ == SpreadLock::kExclusive ? SpreadLock::thread_slot() : token_;
  }
  SharedGuard(const SharedGuard&) = delete;
  SharedGuard& operator=(const SharedGuard&) = delete;

 private:
  SpreadLock& lock_;
  size_t token_;
};

// True once in about `n` calls (a power of two), at random per thread.
inline bool one_in(uint32_t n) noexcept {
  thread_local uint64_t state = 0;  // zero-initialised: no guard on the hot path
  if (state == 0) state = reinterpret_cast<uintptr_t>(&state) | 1;
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return (state & (n - 1)) == 0;
}

template <class V>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

}  // namespace detail

template <class K, class V, class Hash = std::hash<K>>
class MemoryTier {
 public:
  using Evicted = std::vector<EvictedEntry<K, V>>;

  MemoryTier(uint64_t capacity, size_t shards)
      : n_(shards == 0 ? 1 : shards), shards_(std::make_unique<Shard[]>(n_)) {
    set_capacities(capacity);
  }
  ~MemoryTier() {
    for (size_t i = 0; i < n_; ++i) shards_[i].clear();
  }
  MemoryTier(const MemoryTier&) = delete;
  MemoryTier& operator=(const MemoryTier&) = delete;

  // The value under `key`, made recently used; nothing when absent.
  std::optional<V> get(const K& key) {
    const uint64_t h = hash_of(key);
    Shard& s = shard_at(h);
    detail::SharedGuard g(s.lock);
    const Slot* slot = s.find(key, h);
    if (!slot) return std::nullopt;
    const uint64_t want = s.clock.load(std::memory_order_relaxed) + 1;
    const uint64_t stamp = slot->stamp.load(std::memory_order_relaxed);
    if (stamp + s.slack.load(std::memory_order_relaxed) < want) {
      slot->stamp.store(want, std::memory_order_relaxed);
    }
    return hand_out(*slot, g.thread_slot());
  }

  // Inserts or replaces `key` as the most recently used entry, evicting into `out`. With
  // `only_if_absent`, an existing entry is kept and the new value is dropped (false).
  bool insert(K key, V value, uint64_t weight, bool from_disk, Evicted& out,
              bool only_if_absent = false) {
    const uint64_t h = hash_of(key);
    Shard& s = shard_at(h);
    auto fresh = std::make_unique<Entry>();
    std::optional<V> replaced;  // released after the lock
    std::lock_guard lk(s.lock);
    if (Slot* old = s.find(key, h)) {
      if (only_if_absent) return false;
      replaced.emplace(std::move(old->value));
      erase_locked(s, s.owner_of(*old));
    }
    if (weight > s.capacity.load(std::memory_order_relaxed)) {
      out.push_back(EvictedEntry<K, V>{std::move(key), std::move(value), weight, from_disk});
      return true;
    }
    s.reserve_one();
    Entry* e = fresh.release();
    e->weight = weight;
    e->from_disk = from_disk;
    const uint64_t now = s.clock.load(std::memory_order_relaxed) + 2;
    s.clock.store(now, std::memory_order_relaxed);
    e->queued = now;
    s.place(h, std::move(key), std::move(value), e, now);
    s.queue_back(*e);
    s.usage.store(s.usage.load(std::memory_order_relaxed) + weight, std::memory_order_relaxed);
    s.set_count(s.count() + 1);
    usage_.fetch_add(weight, std::memory_order_relaxed);
    evict_locked(s, out);
    return true;
  }

  // Removes `key`; true when it was present.
  bool remove(const K& key) {
    const uint64_t h = hash_of(key);
    Shard& s = shard_at(h);
    std::optional<V> removed;  // released after the lock
    std::lock_guard lk(s.lock);
    Slot* slot = s.find(key, h);
    if (!slot) return false;
    removed.emplace(std::move(slot->value));
    erase_locked(s, s.owner_of(*slot));
    s.maybe_shrink();
    return true;
  }

  bool contains(const K& key) const {
    const uint64_t h = hash_of(key);
    Shard& s = shard_at(h);
    detail::SharedGuard g(s.lock);
    return s.find(key, h) != nullptr;
  }

  // Sets the capacity, evicting what no longer fits into `out`.
  void resize(uint64_t capacity, Evicted& out) {
    set_capacities(capacity);
    for (size_t i = 0; i < n_; ++i) {
      Shard& s = shards_[i];
      std::lock_guard lk(s.lock);
      evict_locked(s, out);
    }
  }

  uint64_t usage() const { return usage_.load(std::memory_order_relaxed); }
  uint64_t capacity() const { return capacity_.load(std::memory_order_relaxed); }
  size_t shard_count() const { return n_; }
  size_t entries() const {
    size_t n = 0;
    for (size_t i = 0; i < n_; ++i) n += shards_[i].entries.load(std::memory_order_relaxed);
    return n;
  }
  // Keys from the most to the least recently used by their stamps, shard by shard (tests).
  std::vector<K> keys_by_recency() const {
    std::vector<K> keys;
    for (size_t i = 0; i < n_; ++i) {
      Shard& s = shards_[i];
      std::vector<std::pair<uint64_t, K>> shard_keys;
      {
        std::lock_guard lk(s.lock);
        // From the tail, so that entries of one stamp keep their queue order.
        for (const Links* l = s.head.prev; l != &s.head; l = l->prev) {
          const Slot& slot = s.slots[static_cast<const Entry*>(l)->slot];
          shard_keys.emplace_back(slot.stamp.load(std::memory_order_relaxed), slot.key);
        }
      }
      std::stable_sort(shard_keys.begin(), shard_keys.end(),
                       [](const auto& a, const auto& b) { return a.first > b.first; });
      for (auto& [stamp, k] : shard_keys) keys.push_back(std::move(k));
    }
    return keys;
  }

 private:
  // Shards of fewer entries keep an exact order.
  static constexpr uint64_t kExactEntries = 64;
  // How far back from the tail a large shard looks for the place of an entry queued again.
  static constexpr int kRequeueSteps = 8;
  static constexpr size_t kMinSlots = 8;
  static constexpr bool kHandles = detail::IsSharedPtr<V>::value;
  static constexpr size_t kReaderSlots = detail::SpreadLock::kSlots;

  struct Links {
    Links* prev = this;
    Links* next = this;
  };
  // What only writers use: the recency queue's links and the accounting. Entries stay where
  // they were allocated; their slots move when the table grows, shrinks or closes a gap.
  struct Entry : Links {
    size_t slot = 0;
    uint64_t queued = 0;  // the stamp the entry had when it was last queued
    uint64_t weight = 0;
    bool from_disk = false;
  };
  // Which thread reads an entry is recorded in its slot: the first reader, then one hit in
  // kRecordOneIn (drawn at random) of those on another thread than the recorded one, with the
  // time. Hits on the recorded thread take plain copies and write nothing; so does a thread
  // that took over an entry, once it is recorded. When kHotTurns records in a row each
  // followed the one before within kHotWindow ticks, hits of several threads interleave
  // closely, the count would move between processors' caches on every hit, and the entry goes
  // over to handles. Entries read by many threads but seldom by each keep plain copies, and
  // are written on a few of their hits only. A tick is 1024 cycles of the time-stamp counter
  // (a quarter to one microsecond), elsewhere 1024 ns: the window is half a millisecond to
  // two, wide enough for the sampling (a closely shared entry is hit every few microseconds).
  static constexpr uint32_t kRecordOneIn = 32;
  static constexpr uint64_t kHotTurns = 4;
  static constexpr uint64_t kHotWindow = 2048;
  // Bit 0 set (a `Handles` address has it clear), the last reader's slot, the turns so far,
  // the time of the last turn.
  struct ReadBy {
    static constexpr int kSlotBits = 4;
    static constexpr int kTurnBits = 3;
    static_assert(kReaderSlots <= (1u << kSlotBits) && kHotTurns < (1u << kTurnBits));
    static_assert(sizeof(uintptr_t) == sizeof(uint64_t));
    static constexpr int kTimeShift = 1 + kSlotBits + kTurnBits;

    static uintptr_t make(uintptr_t slot, uintptr_t turns, uint64_t time) {
      return 1 | slot << 1 | turns << (1 + kSlotBits) | time << kTimeShift;
    }
    static uintptr_t slot(uintptr_t w) { return (w >> 1) & ((1u << kSlotBits) - 1); }
    static uintptr_t turns(uintptr_t w) { return (w >> (1 + kSlotBits)) & ((1u << kTurnBits) - 1); }
    static uint64_t since(uintptr_t w) { return w >> kTimeShift; }
    static uint64_t now() {
#if defined(__x86_64__)
      return __builtin_ia32_rdtsc() >> 10;
#else
      const auto ns = std::chrono::steady_clock::now().time_since_epoch();
      return static_cast<uint64_t>(std::chrono::nanoseconds(ns).count()) >> 10;
#endif
    }
  };
  // One reading thread's reference to a shared value. `self` is the entry's ownership of the
  // handle (kept in the handle, beside the count that hits raise); the entry's end moves it
  // out, and then the handed-out pointers are the handle's only owners.
  struct Handle {
    std::shared_ptr<Handle> self;
    V value;
  };
  // The handles of an entry read by more than one thread, by reader slot. A slot's handle is
  // made by its first hit and kept until the entry goes.
  struct Handles {
    std::atomic<Handle*> of[kReaderSlots] = {};
  };
  // What lookups read, side by side: one cache line for a 20-byte key and a shared value.
  struct alignas(64) Slot {
    uint64_t tag = 0;  // 0: empty; else the key's hash with its lowest bit set
    mutable std::atomic<uint64_t> stamp{0};
    // Who was handed the value: 0 nobody yet; a `ReadBy` word while threads get plain copies;
    // else the entry's `Handles`. Changes with the lock shared only on a hit on another thread
    // than the last one, and to `Handles` once; back to 0 only with it exclusive.
    mutable std::atomic<uintptr_t> readers{0};
    union {
      K key;
    };
    union {
      V value;
    };
    Slot() {}
    ~Slot() {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
  };

  // The value of a slot found with the lock shared, as the thread of reader slot `me` gets it.
  static V hand_out(const Slot& slot, uintptr_t me) {
    if constexpr (!kHandles) {
      return slot.value;
    } else {
      const uintptr_t r = slot.readers.load(std::memory_order_acquire);
      if (r & 1) {
        // Another thread's hits are recorded one in kRecordOneIn, drawn at random.
        if (ReadBy::slot(r) == me || !detail::one_in(kRecordOneIn)) return slot.value;
      } else if (r != 0) {
        if (Handle* h = reinterpret_cast<Handles*>(r)->of[me].load(std::memory_order_acquire)) {
          return V(h->self, slot.value.get());
        }
      }
      return hand_out_slowly(slot, me);
    }
  }

  // `hand_out` on a hit that records something: the entry's first, or one drawn on another
  // thread than the one recorded.
  [[gnu::noinline]] static V hand_out_slowly(const Slot& slot, uintptr_t me) {
    if (!slot.value) return V();
    uintptr_t r = slot.readers.load(std::memory_order_acquire);
    while (r == 0 || (r & 1)) {
      if (r != 0 && ReadBy::slot(r) == me) return slot.value;
      const uint64_t now = ReadBy::now();
      const bool quick = r != 0 && now - ReadBy::since(r) <= kHotWindow;
      const uintptr_t turns = quick ? ReadBy::turns(r) + 1 : 1;
      if (turns < kHotTurns) {
        if (slot.readers.compare_exchange_weak(r, ReadBy::make(me, turns, now),
                                               std::memory_order_acq_rel)) {
          return slot.value;
        }
        continue;
      }
      auto fresh = std::make_unique<Handles>();
      const auto made = reinterpret_cast<uintptr_t>(fresh.get());
      if (slot.readers.compare_exchange_strong(r, made, std::memory_order_acq_rel)) {
        fresh.release();
        r = made;
      }
    }
    std::atomic<Handle*>& mine = reinterpret_cast<Handles*>(r)->of[me];
    Handle* handle = mine.load(std::memory_order_acquire);
    if (!handle) {
      auto made = std::make_shared<Handle>();
      made->value = slot.value;
      made->self = made;
      if (mine.compare_exchange_strong(handle, made.get(), std::memory_order_acq_rel)) {
        handle = made.get();
      } else {  // a thread of the same slot was first
        made->self.reset();
      }
    }
    return V(handle->self, slot.value.get());
  }

  // Drops a slot's handles (the entry's end); holders of pointers they gave keep theirs.
  static void drop_handles(Slot& slot) {
    if constexpr (kHandles) {
      const uintptr_t r = slot.readers.load(std::memory_order_relaxed);
      slot.readers.store(0, std::memory_order_relaxed);
      if (r == 0 || (r & 1)) return;
      std::unique_ptr<Handles> handles(reinterpret_cast<Handles*>(r));
      for (auto& h : handles->of) {
        if (Handle* handle = h.load(std::memory_order_relaxed)) {
          std::shared_ptr<Handle> last = std::move(handle->self);
        }
      }
    }
  }

  // The slots of a shard's table and, behind them in the same allocation, the entry of each
  // (kept out of the slots so that a slot stays one cache line; one allocation, so that the
  // heap is laid out as for the slots alone).
  class Table {
   public:
    explicit Table(size_t size) : size_(size) {
      const size_t bytes = size * (sizeof(Slot) + sizeof(Entry*));
      slots_ = static_cast<Slot*>(allocate(bytes));
      for (size_t i = 0; i < size; ++i) std::construct_at(slots_ + i);
      std::uninitialized_fill_n(owners(), size, nullptr);
    }
    ~Table() {
      if (!slots_) return;
      std::destroy_n(slots_, size_);
      release(slots_);
    }
    Table(Table&& o) noexcept
        : slots_(std::exchange(o.slots_, nullptr)), size_(std::exchange(o.size_, 0)) {}
    Table& operator=(Table&& o) noexcept {
      std::swap(slots_, o.slots_);
      std::swap(size_, o.size_);
      return *this;
    }

    Slot& operator[](size_t i) const { return slots_[i]; }
    Slot* get() const { return slots_; }
    Entry** owners() const { return reinterpret_cast<Entry**>(slots_ + size_); }

   private:
    static void* allocate(size_t bytes) {
      return ::operator new (bytes, std::align_val_t{alignof(Slot)});
    }
    static void release(void* p) { ::operator delete (p, std::align_val_t{alignof(Slot)}); }

    Slot* slots_;
    size_t size_;
  };

  // A key's first slot: from the bits of its hash above the tag's lowest.
  static size_t home(uint64_t tag, size_t mask) { return static_cast<size_t>(tag >> 1) & mask; }

  struct Shard {
    detail::SpreadLock lock;
    // Read by every lookup; written with the lock held exclusive.
    alignas(64) Table slots{kMinSlots};
    size_t mask = kMinSlots - 1;
    std::atomic<uint64_t> clock{0};
    std::atomic<uint64_t> slack{0};  // how stale a stamp may be before a hit renews it
    // Written with the lock held exclusive; read by the size queries without it.
    alignas(64) std::atomic<uint64_t> entries{0};
    std::atomic<uint64_t> usage{0};
    std::atomic<uint64_t> capacity{0};
    // Writers only: the entry of each full slot, by slot index (in the table's allocation).
    Entry** owners = slots.owners();
    Links head;  // head.next: the least recently queued entry; head.prev: the most

    size_t count() const { return entries.load(std::memory_order_relaxed); }
    void set_count(size_t n) {
      entries.store(n, std::memory_order_relaxed);
      // Counted in clock units (2 per insert): a quarter of the entries in inserts.
      slack.store(n < kExactEntries ? 0 : n / 4 * 2, std::memory_order_relaxed);
    }

    Slot* find(const K& key, uint64_t h) const {
      const uint64_t tag = h | 1;
      for (size_t i = home(tag, mask);; i = (i + 1) & mask) {
        Slot& s = slots[i];
        if (s.tag == 0) return nullptr;
        if (s.tag == tag && std::equal_to<K>{}(s.key, key)) return &s;
      }
    }
    Entry& owner_of(const Slot& s) const { return *owners[static_cast<size_t>(&s - slots.get())]; }

    // REQUIRES: the key is absent and there is a free slot.
    void place(uint64_t h, K key, V value, Entry* e, uint64_t stamp) {
      const uint64_t tag = h | 1;
      size_t i = home(tag, mask);
      while (slots[i].tag != 0) i = (i + 1) & mask;
      Slot& s = slots[i];
      std::construct_at(&s.key, std::move(key));
      std::construct_at(&s.value, std::move(value));
      s.tag = tag;
      s.stamp.store(stamp, std::memory_order_relaxed);
      owners[i] = e;
      e->slot = i;
    }

    // Empties slot `i` (its key and value already dealt with, its handles dropped), closing
    // the gap behind it so that every probe still reaches its key.
    void vacate(size_t i) {
      for (size_t j = (i + 1) & mask;; j = (j + 1) & mask) {
        Slot& next = slots[j];
        if (next.tag == 0) break;
        const size_t from = home(next.tag, mask);
        // `next` may move into the gap when its home is not between the gap and it.
        const bool stays = i <= j ? (i < from && from <= j) : (i < from || from <= j);
        if (stays) continue;
        move_slot(next, owners[j], slots[i], owners[i], i);
        i = j;
      }
      Slot& s = slots[i];
      std::destroy_at(&s.key);
      std::destroy_at(&s.value);
      s.tag = 0;
      owners[i] = nullptr;
    }

    // Moves a full slot, its handles and its owner into an empty (key and value destroyed or
    // moved from) one at `to_index`.
    static void move_slot(Slot& from, Entry*& from_owner, Slot& to, Entry*& to_owner,
                          size_t to_index) {
      if (to.tag != 0) {
        std::destroy_at(&to.key);
        std::destroy_at(&to.value);
      }
      std::construct_at(&to.key, std::move(from.key));
      std::construct_at(&to.value, std::move(from.value));
      to.tag = from.tag;
      to.stamp.store(from.stamp.load(std::memory_order_relaxed), std::memory_order_relaxed);
      to.readers.store(from.readers.load(std::memory_order_relaxed), std::memory_order_relaxed);
      from.readers.store(0, std::memory_order_relaxed);
      to_owner = from_owner;
      to_owner->slot = to_index;
    }

    void rehash(size_t size) {
      Table fresh(size);
      Entry** fresh_owners = fresh.owners();
      const size_t fresh_mask = size - 1;
      for (size_t i = 0; i <= mask; ++i) {
        Slot& s = slots[i];
        if (s.tag == 0) continue;
        size_t j = home(s.tag, fresh_mask);
        while (fresh[j].tag != 0) j = (j + 1) & fresh_mask;
        move_slot(s, owners[i], fresh[j], fresh_owners[j], j);
        std::destroy_at(&s.key);
        std::destroy_at(&s.value);
        s.tag = 0;
      }
      slots = std::move(fresh);
      owners = fresh_owners;
      mask = fresh_mask;
    }
    // Keeps the table at most half full after one more entry.
    void reserve_one() {
      if ((count() + 1) * 2 > mask + 1) rehash((mask + 1) * 2);
    }
    // Gives memory back once the table is less than an eighth full.
    void maybe_shrink() {
      if (mask + 1 > kMinSlots && count() * 8 < mask + 1) {
        rehash(std::max<size_t>(kMinSlots, std::bit_ceil(count() * 4)));
      }
    }

    void queue_back(Entry& e) {
      e.prev = head.prev;
      e.next = &head;
      head.prev->next = &e;
      head.prev = &e;
    }
    static void unqueue(Entry& e) {
      e.prev->next = e.next;
      e.next->prev = e.prev;
    }
    // Queues `e` again by `stamp`: behind the last entry queued at or before it.
    void requeue(Entry& e, uint64_t stamp) {
      unqueue(e);
      e.queued = stamp;
      Links* pos = head.prev;
      const bool exact = count() < kExactEntries;
      for (int steps = 0; pos != &head && static_cast<Entry*>(pos)->queued > stamp; ++steps) {
        if (!exact && steps == kRequeueSteps) break;
        pos = pos->prev;
      }
      e.prev = pos;
      e.next = pos->next;
      pos->next->prev = &e;
      pos->next = &e;
    }

    void clear() {
      for (size_t i = 0; i <= mask; ++i) {
        Slot& s = slots[i];
        if (s.tag == 0) continue;
        drop_handles(s);
        std::destroy_at(&s.key);
        std::destroy_at(&s.value);
        delete owners[i];
        owners[i] = nullptr;
        s.tag = 0;
      }
    }
  };

  static uint64_t hash_of(const K& key) {
    uint64_t x = Hash{}(key);
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return x;
  }
  // Shards use the high half of the hash, tables the low bits (above the lowest).
  Shard& shard_at(uint64_t h) const { return shards_[((h >> 32) * n_) >> 32]; }

  void set_capacities(uint64_t capacity) {
    capacity_.store(capacity, std::memory_order_relaxed);
    const uint64_t base = capacity / n_;
    const uint64_t extra = capacity % n_;
    for (size_t i = 0; i < n_; ++i) {
      shards_[i].capacity.store(base + (i < extra ? 1 : 0), std::memory_order_relaxed);
    }
  }

  // Drops entry `e` and its handles. Its value must have been moved out first: the lock is
  // held, and dropping a handle must not free the value there.
  void erase_locked(Shard& s, Entry& e) {
    Shard::unqueue(e);
    s.usage.store(s.usage.load(std::memory_order_relaxed) - e.weight, std::memory_order_relaxed);
    s.set_count(s.count() - 1);
    usage_.fetch_sub(e.weight, std::memory_order_relaxed);
    drop_handles(s.slots[e.slot]);
    s.vacate(e.slot);
    delete &e;
  }

  // Evicts the shard's least recently used entries until its weight fits its capacity.
  void evict_locked(Shard& s, Evicted& out) {
    const size_t before = s.count();
    while (s.usage.load(std::memory_order_relaxed) > s.capacity.load(std::memory_order_relaxed) &&
           s.head.next != &s.head) {
      Entry& e = *static_cast<Entry*>(s.head.next);
      Slot& slot = s.slots[e.slot];
      const uint64_t stamp = slot.stamp.load(std::memory_order_relaxed);
      if (stamp > e.queued) {  // read since it was queued
        s.requeue(e, stamp);
        continue;
      }
      out.push_back(
          EvictedEntry<K, V>{std::move(slot.key), std::move(slot.value), e.weight, e.from_disk});
      erase_locked(s, e);
    }
    if (s.count() != before) s.maybe_shrink();
  }

  size_t n_;
  std::unique_ptr<Shard[]> shards_;
  std::atomic<uint64_t> usage_{0};
  std::atomic<uint64_t> capacity_{0};
};

}  // namespace tolv::cache
