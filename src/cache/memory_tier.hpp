// `MemoryTier`: the sharded least-recently-used memory tier of a hybrid cache.
//
// Keys are spread over a fixed number of shards by hash; each shard holds an equal part of the
// capacity (capacity / shards, the remainder going to the first shards) and evicts its least
// recently used entries until its weight fits. So the order of eviction is per shard,
// approximate across shards. An entry heavier than its shard's capacity is never kept: it is
// handed back at once as evicted.
//
// Inside a shard, entries live in 8 lock stripes (by hash), each with its own mutex, hash map
// and recency list, so that threads hitting one shard rarely meet on one lock. Every entry
// carries the shard's tick from when it was last placed at the front of its stripe; eviction
// takes the stripe tail with the oldest tick, which is the shard's least recently used entry.
//
// The tick counts inserts (and, in shards of fewer than 64 entries, every placement, which
// makes the order exact there). A hit moves its entry to the front only when at least
// entries / 4 ticks passed since it was last placed there: entries that are nowhere near
// eviction are left alone, so a read-mostly cache serves hits without writing to anything
// shared but the stripe's lock and the value's reference count.
//
// Evicted entries are appended to the caller's list instead of being dropped, so the hybrid
// cache can write them to its disk tier outside the locks. `from_disk` marks an entry that was
// read back from the disk tier and is still stored there.
//
// Thread-safety: every operation may be called from any thread; a lookup holds one stripe's
// mutex for a hash-map probe (and, now and then, a list splice). Concurrent inserts into one
// shard may together evict a little more than needed; the weights stay exact.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace tolv::cache {

template <class K, class V>
struct EvictedEntry {
  K key;
  V value;
  uint64_t weight;
  bool from_disk;
};

template <class K, class V, class Hash = std::hash<K>>
class MemoryTier {
 public:
  using Evicted = std::vector<EvictedEntry<K, V>>;
  static constexpr size_t kStripes = 8;

  MemoryTier(uint64_t capacity, size_t shards)
      : n_(shards == 0 ? 1 : shards), shards_(std::make_unique<Shard[]>(n_)) {
    set_capacities(capacity);
  }
  MemoryTier(const MemoryTier&) = delete;
  MemoryTier& operator=(const MemoryTier&) = delete;

  // The value under `key`, made recently used; nothing when absent.
  std::optional<V> get(const K& key) {
    const size_t h = mix(Hash{}(key));
    Shard& s = shard_at(h);
    Stripe& st = s.stripes[stripe_index(h)];
    std::lock_guard lk(st.mu);
    auto it = st.map.find(key);
    if (it == st.map.end()) return std::nullopt;
    Entry& e = it->second;
    const uint64_t now = s.tick.load(std::memory_order_relaxed);
    const uint64_t entries = s.entries.load(std::memory_order_relaxed);
    if (now - e.tick >= entries / 4) {
      st.unlink(e);
      // Small shards keep an exact order (every placement its own tick); large ones stamp a
      // promoted entry with the current tick, so hits never write to the shard's counter.
      st.push_front(
          e, entries < kExactEntries ? s.tick.fetch_add(1, std::memory_order_relaxed) + 1 : now);
    }
    return e.value;
  }

  // Inserts or replaces `key` as the most recently used entry, evicting into `out`. With
  // `only_if_absent`, an existing entry is kept and the new value is dropped (false).
  bool insert(K key, V value, uint64_t weight, bool from_disk, Evicted& out,
              bool only_if_absent = false) {
    const size_t h = mix(Hash{}(key));
    Shard& s = shard_at(h);
    Stripe& st = s.stripes[stripe_index(h)];
    {
      std::lock_guard lk(st.mu);
      auto it = st.map.find(key);
      if (it != st.map.end()) {
        if (only_if_absent) return false;
        erase_locked(s, st, it);
      }
      if (weight > s.capacity.load(std::memory_order_relaxed)) {
        out.push_back(EvictedEntry<K, V>{std::move(key), std::move(value), weight, from_disk});
        return true;
      }
      auto [pos, inserted] = st.map.try_emplace(std::move(key));
      Entry& e = pos->second;
      e.key = &pos->first;
      e.value = std::move(value);
      e.weight = weight;
      e.from_disk = from_disk;
      st.push_front(e, s.tick.fetch_add(1, std::memory_order_relaxed) + 1);
      s.usage.fetch_add(weight, std::memory_order_relaxed);
      s.entries.fetch_add(1, std::memory_order_relaxed);
      usage_.fetch_add(weight, std::memory_order_relaxed);
    }
    evict(s, out);
    return true;
  }

  // Removes `key`; true when it was present.
  bool remove(const K& key) {
    const size_t h = mix(Hash{}(key));
    Shard& s = shard_at(h);
    Stripe& st = s.stripes[stripe_index(h)];
    std::lock_guard lk(st.mu);
    auto it = st.map.find(key);
    if (it == st.map.end()) return false;
    erase_locked(s, st, it);
    return true;
  }

  bool contains(const K& key) const {
    const size_t h = mix(Hash{}(key));
    const Stripe& st = shard_at(h).stripes[stripe_index(h)];
    std::lock_guard lk(st.mu);
    return st.map.contains(key);
  }

  // Sets the capacity, evicting what no longer fits into `out`.
  void resize(uint64_t capacity, Evicted& out) {
    set_capacities(capacity);
    for (size_t i = 0; i < n_; ++i) evict(shards_[i], out);
  }

  uint64_t usage() const { return usage_.load(std::memory_order_relaxed); }
  uint64_t capacity() const { return capacity_.load(std::memory_order_relaxed); }
  size_t shard_count() const { return n_; }
  size_t entries() const {
    size_t n = 0;
    for (size_t i = 0; i < n_; ++i) n += shards_[i].entries.load(std::memory_order_relaxed);
    return n;
  }
  // Keys from the most to the least recently placed, shard by shard (tests).
  std::vector<K> keys_by_recency() const {
    std::vector<K> keys;
    for (size_t i = 0; i < n_; ++i) {
      std::vector<std::pair<uint64_t, K>> shard_keys;
      for (const auto& st : shards_[i].stripes) {
        std::lock_guard lk(st.mu);
        for (const Links* l = st.head.next; l != &st.head; l = l->next) {
          const auto* e = static_cast<const Entry*>(l);
          shard_keys.emplace_back(e->tick, *e->key);
        }
      }
      std::sort(shard_keys.begin(), shard_keys.end(),
                [](const auto& a, const auto& b) { return a.first > b.first; });
      for (auto& [tick, k] : shard_keys) keys.push_back(std::move(k));
    }
    return keys;
  }

 private:
  static constexpr uint64_t kEmptyTail = std::numeric_limits<uint64_t>::max();
  static constexpr uint64_t kExactEntries = 64;

  // The recency lists are intrusive: their links live in the hash maps' nodes, whose
  // addresses never change.
  struct Links {
    Links* prev = this;
    Links* next = this;
  };
  struct Entry : Links {
    const K* key = nullptr;
    V value{};
    uint64_t weight = 0;
    uint64_t tick = 0;  // the shard's tick when the entry was last put at the front
    bool from_disk = false;
  };
  struct Stripe {
    mutable std::mutex mu;
    Links head;  // head.next: most recently placed; head.prev: least
    std::unordered_map<K, Entry, Hash> map;
    // The tick of the tail entry (kEmptyTail when empty), readable without the lock.
    std::atomic<uint64_t> tail_tick{kEmptyTail};

    void push_front(Entry& e, uint64_t tick) {
      e.tick = tick;
      e.prev = &head;
      e.next = head.next;
      head.next->prev = &e;
      head.next = &e;
      update_tail();
    }
    void unlink(Entry& e) {
      e.prev->next = e.next;
      e.next->prev = e.prev;
      update_tail();
    }
    void update_tail() {
      tail_tick.store(head.prev == &head ? kEmptyTail : static_cast<Entry*>(head.prev)->tick,
                      std::memory_order_relaxed);
    }
  };
  struct Shard {
    Stripe stripes[kStripes];
    std::atomic<uint64_t> usage{0};
    std::atomic<uint64_t> capacity{0};
    std::atomic<uint64_t> entries{0};
    std::atomic<uint64_t> tick{0};
  };

  static size_t mix(size_t h) {
    uint64_t x = h;
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return static_cast<size_t>(x);
  }
  Shard& shard_at(size_t h) { return shards_[n_ == 1 ? 0 : h % n_]; }
  const Shard& shard_at(size_t h) const { return shards_[n_ == 1 ? 0 : h % n_]; }
  // Stripes use other bits of the hash than shards.
  static size_t stripe_index(size_t h) { return (h >> 40) % kStripes; }

  void set_capacities(uint64_t capacity) {
    capacity_.store(capacity, std::memory_order_relaxed);
    const uint64_t base = capacity / n_;
    const uint64_t extra = capacity % n_;
    for (size_t i = 0; i < n_; ++i) {
      shards_[i].capacity.store(base + (i < extra ? 1 : 0), std::memory_order_relaxed);
    }
  }

  void erase_locked(Shard& s, Stripe& st,
                    typename std::unordered_map<K, Entry, Hash>::iterator it) {
    st.unlink(it->second);
    s.usage.fetch_sub(it->second.weight, std::memory_order_relaxed);
    s.entries.fetch_sub(1, std::memory_order_relaxed);
    usage_.fetch_sub(it->second.weight, std::memory_order_relaxed);
    st.map.erase(it);
  }

  // Evicts the shard's oldest entries until its weight fits its capacity.
  void evict(Shard& s, Evicted& out) {
    while (s.usage.load(std::memory_order_relaxed) > s.capacity.load(std::memory_order_relaxed)) {
      Stripe* oldest = nullptr;
      uint64_t oldest_tick = kEmptyTail;
      for (auto& st : s.stripes) {
        const uint64_t t = st.tail_tick.load(std::memory_order_relaxed);
        if (t < oldest_tick) {
          oldest_tick = t;
          oldest = &st;
        }
      }
      if (!oldest) return;  // nothing left (another thread emptied the shard)
      std::lock_guard lk(oldest->mu);
      if (oldest->head.prev == &oldest->head) continue;
      if (s.usage.load(std::memory_order_relaxed) <= s.capacity.load(std::memory_order_relaxed)) {
        return;
      }
      Entry& e = *static_cast<Entry*>(oldest->head.prev);
      auto it = oldest->map.find(*e.key);
      out.push_back(EvictedEntry<K, V>{it->first, std::move(e.value), e.weight, e.from_disk});
      erase_locked(s, *oldest, it);
    }
  }

  size_t n_;
  std::unique_ptr<Shard[]> shards_;
  std::atomic<uint64_t> usage_{0};
  std::atomic<uint64_t> capacity_{0};
};

}  // namespace tolv::cache
