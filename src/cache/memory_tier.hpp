// `MemoryTier`: the sharded least-recently-used memory tier of a hybrid cache.
//
// Keys are spread over a fixed number of shards by hash; each shard has its own mutex, its
// own recency list and an equal part of the capacity (capacity / shards, the remainder going
// to the first shards), and evicts its least recently used entries until its weight fits. So
// the order of eviction is strict per shard and approximate across shards. An entry heavier
// than its shard's capacity is never kept: it is handed back at once as evicted.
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
#include <list>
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

  // The value under `key`, made the most recently used; nothing when absent.
  std::optional<V> get(const K& key) {
    Shard& s = shard_of(key);
    std::lock_guard lk(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    s.lru.splice(s.lru.begin(), s.lru, it->second);
    return it->second->value;
  }

  // Inserts or replaces `key` as the most recently used entry, evicting into `out`. With
  // `only_if_absent`, an existing entry is kept and the new value is dropped (false).
  bool insert(K key, V value, uint64_t weight, bool from_disk, Evicted& out,
              bool only_if_absent = false) {
    Shard& s = shard_of(key);
    std::lock_guard lk(s.mu);
    auto it = s.map.find(key);
    if (it != s.map.end()) {
      if (only_if_absent) return false;
      s.usage -= it->second->weight;
      usage_.fetch_sub(it->second->weight, std::memory_order_relaxed);
      s.lru.erase(it->second);
      s.map.erase(it);
    }
    if (weight > s.capacity) {
      out.push_back(EvictedEntry<K, V>{std::move(key), std::move(value), weight, from_disk});
      return true;
    }
    s.lru.push_front(Entry{key, std::move(value), weight, from_disk});
    s.map.emplace(std::move(key), s.lru.begin());
    s.usage += weight;
    usage_.fetch_add(weight, std::memory_order_relaxed);
    evict_locked(s, out);
    return true;
  }

  // Removes `key`; true when it was present.
  bool remove(const K& key) {
    Shard& s = shard_of(key);
    std::lock_guard lk(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return false;
    s.usage -= it->second->weight;
    usage_.fetch_sub(it->second->weight, std::memory_order_relaxed);
    s.lru.erase(it->second);
    s.map.erase(it);
    return true;
  }

  bool contains(const K& key) const {
    const Shard& s = shard_of(key);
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
  // Keys from the most to the least recently used, shard by shard (tests).
  std::vector<K> keys_by_recency() const {
    std::vector<K> keys;
    for (size_t i = 0; i < n_; ++i) {
      std::lock_guard lk(shards_[i].mu);
      for (const auto& e : shards_[i].lru) keys.push_back(e.key);
    }
    return keys;
  }

 private:
  struct Entry {
    K key;
    V value;
    uint64_t weight;
    bool from_disk;
  };
  struct Shard {
    mutable std::mutex mu;
    std::list<Entry> lru;  // front: most recently used
    std::unordered_map<K, typename std::list<Entry>::iterator, Hash> map;
    uint64_t usage = 0;
    uint64_t capacity = 0;
  };

  static uint64_t mix(uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return h;
  }
  Shard& shard_of(const K& key) { return shards_[n_ == 1 ? 0 : mix(Hash{}(key)) % n_]; }
  const Shard& shard_of(const K& key) const { return shards_[n_ == 1 ? 0 : mix(Hash{}(key)) % n_]; }

  void set_capacities(uint64_t capacity) {
    capacity_.store(capacity, std::memory_order_relaxed);
    const uint64_t base = capacity / n_;
    const uint64_t extra = capacity % n_;
    for (size_t i = 0; i < n_; ++i) {
      std::lock_guard lk(shards_[i].mu);
      shards_[i].capacity = base + (i < extra ? 1 : 0);
    }
  }

  void evict_locked(Shard& s, Evicted& out) {
    while (s.usage > s.capacity && !s.lru.empty()) {
      Entry& e = s.lru.back();
      s.usage -= e.weight;
      usage_.fetch_sub(e.weight, std::memory_order_relaxed);
      s.map.erase(e.key);
      out.push_back(
          EvictedEntry<K, V>{std::move(e.key), std::move(e.value), e.weight, e.from_disk});
      s.lru.pop_back();
    }
  }

  size_t n_;
  std::unique_ptr<Shard[]> shards_;
  std::atomic<uint64_t> usage_{0};
  std::atomic<uint64_t> capacity_{0};
};

}  // namespace tolv::cache
