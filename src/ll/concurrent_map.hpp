// `ShardedMap<K, V>`: the concurrent hash map behind the inode layer's tables.
//
// Keys are spread over a fixed number of shards, each a hash map behind its own reader-writer
// mutex. Every operation names one key and is atomic for it; `for_each` visits the shards one
// after the other. A shard is held only for the length of one operation, and the callables
// passed in run under it, so they must be short and must not wait, lock another shard of any
// map, or drop anything whose destructor reaches back into the inode layer (an `InodeGuard`):
// values that leave the map are handed back to the caller and dropped after the shard is free.
//
// Thread-safety: every operation may be called from any thread; waiting for a shard blocks the
// thread for at most one other holder's short critical section.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tolv::ll {

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<>>
class ShardedMap {
 public:
  static constexpr size_t kShards = 64;

  ShardedMap() = default;
  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

  // f(const V&) under shared access; its result, or nothing when the key is absent.
  template <class Q, class F>
  auto read(const Q& key, F&& f) const -> std::optional<std::invoke_result_t<F, const V&>> {
    const Shard& s = shard(key);
    std::shared_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return std::invoke(std::forward<F>(f), it->second);
  }

  // f(V&) under exclusive access; its result, or nothing when the key is absent.
  template <class Q, class F>
  auto update(const Q& key, F&& f) -> std::optional<std::invoke_result_t<F, V&>> {
    Shard& s = shard(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return std::invoke(std::forward<F>(f), it->second);
  }
  template <class Q, class F>
  requires std::is_void_v<std::invoke_result_t<F, V&>>
  bool update(const Q& key, F&& f) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return false;
    std::invoke(std::forward<F>(f), it->second);
    return true;
  }

  bool contains(const K& key) const {
    const Shard& s = shard(key);
    std::shared_lock lock(s.mu);
    return s.map.contains(key);
  }

  // Inserts when the key is absent and answers nothing; otherwise keeps the present value and
  // hands `value` back.
  std::optional<V> insert_if_absent(K key, V value) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mu);
    auto [it, inserted] = s.map.try_emplace(std::move(key), std::move(value));
    if (inserted) return std::nullopt;
    return std::optional<V>(std::move(value));
  }

  // The present value of `key`, or `make()` inserted now; both under one exclusive hold, so
  // racing callers agree on one value and `make` runs at most once per insertion.
  template <class Make>
  V read_or_insert(K key, Make&& make) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it != s.map.end()) return it->second;
    return s.map.emplace(std::move(key), std::invoke(std::forward<Make>(make))).first->second;
  }

  // Under exclusive access: f(V&) with the present value; when it answers true the entry is
  // removed and handed back (dropped after the shard is free). Nothing when the key is absent
  // or f answers false.
  template <class Q, class F>
  std::optional<V> modify(const Q& key, F&& f) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end() || !std::invoke(std::forward<F>(f), it->second)) return std::nullopt;
    std::optional<V> out(std::move(it->second));
    s.map.erase(it);
    return out;
  }

  // Inserts or replaces; answers the value replaced.
  std::optional<V> insert(K key, V value) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) {
      s.map.emplace(std::move(key), std::move(value));
      return std::nullopt;
    }
    return std::optional<V>(std::exchange(it->second, std::move(value)));
  }

  // Removes the key and hands its value to the caller (dropped after the shard is free).
  template <class Q>
  std::optional<V> remove(const Q& key) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    std::optional<V> out(std::move(it->second));
    s.map.erase(it);
    return out;
  }

  // Removes the key when pred(const V&) holds; hands the value back.
  template <class Q, class P>
  std::optional<V> remove_if(const Q& key, P&& pred) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end() || !std::invoke(std::forward<P>(pred), std::as_const(it->second))) {
      return std::nullopt;
    }
    std::optional<V> out(std::move(it->second));
    s.map.erase(it);
    return out;
  }

  // f(const K&, const V&) for every entry, one shard at a time under shared access. Entries
  // added or removed meanwhile may or may not be visited.
  template <class F>
  void for_each(F&& f) const {
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      for (const auto& [k, v] : s.map) f(k, v);
    }
  }

  size_t size() const {
    size_t n = 0;
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      n += s.map.size();
    }
    return n;
  }

 private:
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<K, V, Hash, Eq> map;
  };

  template <class Q>
  Shard& shard(const Q& key) {
    return shards_[Hash{}(key) % kShards];
  }
  template <class Q>
  const Shard& shard(const Q& key) const {
    return shards_[Hash{}(key) % kShards];
  }

  std::array<Shard, kShards> shards_;
};

}  // namespace tolv::ll
