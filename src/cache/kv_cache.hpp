// `KvCache<V>`: a time-limited map from a text key to a shared value.
//
// An entry counts as present while its age (monotonic time since its insertion, zero when the
// clock reads earlier than that) is strictly below the lifetime; an expired entry stays in
// place until an insert for its key replaces it. No bound and no eviction: the data layer
// keeps one entry per organisation (its repository listing, for 300 s).
//
// Concurrency: a map sharded by key hash with a reader-writer lock per shard, held only for
// one lookup or store, never across a fetch. Fetches are not coalesced: concurrent misses of
// one key each fetch and each insert, the last insert staying. A value handed out stays valid
// for its holders after its entry is replaced.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace tolv::cache {

namespace detail {
template <class A>
struct AwaitedValue;
template <class T>
struct AwaitedValue<boost::asio::awaitable<T>> {
  using type = T;
};
}  // namespace detail

template <class V>
class KvCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Value = std::shared_ptr<const V>;

  // `clock` reads the monotonic time (tests pass their own).
  explicit KvCache(
      std::chrono::nanoseconds lifetime,
      Clock clock = [] { return std::chrono::steady_clock::now(); })
      : lifetime_(lifetime), clock_(std::move(clock)) {}
  KvCache(const KvCache&) = delete;
  KvCache& operator=(const KvCache&) = delete;

  std::chrono::nanoseconds lifetime() const { return lifetime_; }

  // The value under `key` when present and not expired.
  boost::asio::awaitable<std::optional<Value>> get(std::string key) const {
    co_return get_now(key);
  }
  // Inserts `value` under `key` as of now, replacing (and restarting the age of) an entry.
  boost::asio::awaitable<void> insert(std::string key, Value value) {
    insert_now(std::move(key), std::move(value));
    co_return;
  }
  // The cached value, or else the value of `fetch()` (an awaitable answering
  // std::expected<Value, E>) after inserting it; a failed fetch changes nothing.
  template <class Fetch>
  auto get_or_insert_with(std::string key, Fetch fetch)
      -> boost::asio::awaitable<typename detail::AwaitedValue<std::invoke_result_t<Fetch&>>::type> {
    if (auto v = get_now(key)) co_return *v;
    auto fetched = co_await fetch();
    if (fetched) insert_now(std::move(key), *fetched);
    co_return fetched;
  }

  // The same, without suspending.
  std::optional<Value> get_now(std::string_view key) const {
    const Shard& s = shard_of(key);
    std::shared_lock lk(s.mu);
    auto it = s.map.find(std::string(key));
    if (it == s.map.end()) return std::nullopt;
    const auto now = clock_();
    const auto age = now > it->second.inserted ? now - it->second.inserted
                                               : std::chrono::steady_clock::duration::zero();
    if (age >= lifetime_) return std::nullopt;
    return it->second.value;
  }
  void insert_now(std::string key, Value value) {
    const auto now = clock_();
    Shard& s = shard_of(key);
    Value old;
    std::unique_lock lk(s.mu);
    auto [it, inserted] = s.map.try_emplace(std::move(key), Entry{value, now});
    if (!inserted) {
      old = std::move(it->second.value);  // released after the lock
      it->second = Entry{std::move(value), now};
    }
  }
  size_t size() const {
    size_t n = 0;
    for (const auto& s : shards_) {
      std::shared_lock lk(s.mu);
      n += s.map.size();
    }
    return n;
  }

 private:
  struct Entry {
    Value value;
    std::chrono::steady_clock::time_point inserted;
  };
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, Entry> map;
  };
  static constexpr size_t kShards = 16;
  Shard& shard_of(std::string_view key) {
    return shards_[std::hash<std::string_view>{}(key) % kShards];
  }
  const Shard& shard_of(std::string_view key) const {
    return shards_[std::hash<std::string_view>{}(key) % kShards];
  }

  std::chrono::nanoseconds lifetime_;
  Clock clock_;
  std::array<Shard, kShards> shards_;
};

}  // namespace tolv::cache
