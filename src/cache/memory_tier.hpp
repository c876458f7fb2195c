// `MemoryTier`: the sharded least-recently-used memory tier of a hybrid cache.
//
// Keys are spread over a fixed number of shards by hash; each shard has its own mutex, its
// own recency list and an equal part of the capacity (capacity / shards, the remainder going
// to the first shards), and evicts its least recently used entries until its weight fits. So
// the order of eviction is per shard, approximate across shards. An entry heavier than its
// shard's capacity is never kept: it is handed back at once as evicted.
//
// A hit moves its entry to the front of the recency list unless the entry is already among
// the most recent quarter of the shard's entries (fewer than entries / 4 promotions and
// inserts happened since it was last placed at the front): moving an entry touches three
// other entries, and skipping it for entries that are nowhere near eviction keeps hits on
// large caches cheap. Below four entries per shard every hit moves its entry, so the order
// is exact there.
//
// Evicted entries are appended to the caller's list instead of being dropped, so the hybrid
// cache can write them to its disk tier outside the shard's lock. `from_disk` marks an entry
// that was read back from the disk tier and is still stored there.
//
// Thread-safety: every operation may be called from any thread; a lookup holds one shard's
// mutex for a hash-map probe and a list splice.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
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

  MemoryTier(uint64_t capacity, size_t shards)
      : n_(shards == 0 ? 1 : shards), shards_(std::make_unique<Shard[]>(n_)) {
    set_capacities(capacity);
  }
  MemoryTier(const MemoryTier&) = delete;
  MemoryTier& operator=(const MemoryTier&) = delete;

  // The value under `key`, made recently used; nothing when absent.
  std::optional<V> get(const K& key) {
    const size_t h = Hash{}(key);
    Shard& s = shard_at(h);
    std::lock_guard lk(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    Entry& e = it->second;
    if (s.tick - e.tick >= s.map.size() / 4) {
      s.unlink(e);
      s.push_front(e);
    }
    return e.value;
  }

  // Inserts or replaces `key` as the most recently used entry, evicting into `out`. With
  // `only_if_absent`, an existing entry is kept and the new value is dropped (false).
  bool insert(K key, V value, uint64_t weight, bool from_disk, Evicted& out,
              bool only_if_absent = false) {
    Shard& s = shard_at(Hash{}(key));
    std::lock_guard lk(s.mu);
    auto it = s.map.find(key);
    if (it != s.map.end()) {
      if (only_if_absent) return false;
      erase_locked(s, it);
    }
    if (weight > s.capacity) {
      out.push_back(EvictedEntry<K, V>{std::move(key), std::move(value), weight, from_disk});
      return true;
    }
    auto [pos, inserted] = s.map.try_emplace(std::move(key));
    Entry& e = pos->second;
    e.key = &pos->first;
    e.value = std::move(value);
    e.weight = weight;
    e.from_disk = from_disk;
    s.push_front(e);
    s.usage += weight;
    usage_.fetch_add(weight, std::memory_order_relaxed);
    evict_locked(s, out);
    return true;
  }

  // Removes `key`; true when it was present.
  bool remove(const K& key) {
    Shard& s = shard_at(Hash{}(key));
    std::lock_guard lk(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return false;
    erase_locked(s, it);
    return true;
  }

  bool contains(const K& key) const {
    const Shard& s = shard_at(Hash{}(key));
    std::lock_guard lk(s.mu);
    return s.map.contains(key);
  }

  // Sets the capacity, evicting what no longer fits into `out`.
  void resize(uint64_t capacity, Evicted& out) {
    set_capacities(capacity);
    for (size_t i = 0; i < n_; ++i) {
      std::lock_guard lk(shards_[i].mu);
      evict_locked(shards_[i], out);
    }
  }

  uint64_t usage() const { return usage_.load(std::memory_order_relaxed); }
  uint64_t capacity() const { return capacity_.load(std::memory_order_relaxed); }
  size_t shard_count() const { return n_; }
  size_t entries() const {
    size_t n = 0;
    for (size_t i = 0; i < n_; ++i) {
      std::lock_guard lk(shards_[i].mu);
      n += shards_[i].map.size();
    }
    return n;
  }
  // Keys from the most to the least recently placed, shard by shard (tests).
  std::vector<K> keys_by_recency() const {
    std::vector<K> keys;
    for (size_t i = 0; i < n_; ++i) {
      std::lock_guard lk(shards_[i].mu);
      for (const Links* l = shards_[i].head.next; l != &shards_[i].head; l = l->next) {
        keys.push_back(*static_cast<const Entry*>(l)->key);
      }
    }
    return keys;
  }

 private:
  // The recency list is intrusive: its links live in the hash map's nodes, whose addresses
  // never change.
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
  struct Shard {
    mutable std::mutex mu;
    Links head;  // head.next: most recently placed; head.prev: least
    std::unordered_map<K, Entry, Hash> map;
    uint64_t usage = 0;
    uint64_t capacity = 0;
    uint64_t tick = 0;

    void push_front(Entry& e) {
      e.tick = ++tick;
      e.prev = &head;
      e.next = head.next;
      head.next->prev = &e;
      head.next = &e;
    }
    void unlink(Entry& e) {
      e.prev->next = e.next;
      e.next->prev = e.prev;
    }
  };

  static size_t mix(size_t h) {
    uint64_t x = h;
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return static_cast<size_t>(x);
  }
  Shard& shard_at(size_t h) { return shards_[n_ == 1 ? 0 : mix(h) % n_]; }
  const Shard& shard_at(size_t h) const { return shards_[n_ == 1 ? 0 : mix(h) % n_]; }

  void set_capacities(uint64_t capacity) {
    capacity_.store(capacity, std::memory_order_relaxed);
    const uint64_t base = capacity / n_;
    const uint64_t extra = capacity % n_;
    for (size_t i = 0; i < n_; ++i) {
      std::lock_guard lk(shards_[i].mu);
      shards_[i].capacity = base + (i < extra ? 1 : 0);
    }
  }

  void erase_locked(Shard& s, typename std::unordered_map<K, Entry, Hash>::iterator it) {
    s.unlink(it->second);
    s.usage -= it->second.weight;
    usage_.fetch_sub(it->second.weight, std::memory_order_relaxed);
    s.map.erase(it);
  }

  void evict_locked(Shard& s, Evicted& out) {
    while (s.usage > s.capacity && s.head.prev != &s.head) {
      Entry& e = *static_cast<Entry*>(s.head.prev);
      auto it = s.map.find(*e.key);
      out.push_back(EvictedEntry<K, V>{it->first, std::move(e.value), e.weight, e.from_disk});
      erase_locked(s, it);
    }
  }

  size_t n_;
  std::unique_ptr<Shard[]> shards_;
  std::atomic<uint64_t> usage_{0};
  std::atomic<uint64_t> capacity_{0};
};

}  // namespace tolv::cache
