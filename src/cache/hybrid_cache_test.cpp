#include "cache/hybrid_cache.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <cstring>
#include <fstream>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "cache/metrics_store.hpp"
#include "cache/test_support.hpp"
#include "runtime/trace_capture.hpp"

namespace tolv::cache {
namespace {

namespace asio = boost::asio;
using Cache = HybridCache<std::string, std::shared_ptr<const std::string>>;
using Value = std::shared_ptr<const std::string>;
using testing::TempDir;

Value val(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

// `prefix` followed by `n`, appended piece by piece: g++ 12 at -O3 reports a false overlap
// (-Wrestrict) for the temporaries of `"k" + std::to_string(n)` in some of these tests.
std::string numbered(std::string_view prefix, uint64_t n) {
  std::string s(prefix);
  s.append(std::to_string(n));
  return s;
}

Cache::Codec bytes_codec() {
  return {[](const std::string& k) { return k; },
          [](const Value& v) { return *v; },
          [](std::string&& b) -> std::optional<Value> { return val(std::move(b)); },
          {}};
}

struct CacheFixture {
  runtime::Runtime rt{"cache-test", 4};

  std::shared_ptr<Cache> make(uint64_t memory, size_t shards = 1,
                              std::optional<DiskTierOptions> disk = std::nullopt,
                              std::shared_ptr<MetricsRegistry> metrics = nullptr) {
    Cache::Options o;
    o.name = "test";
    o.memory_capacity = memory;
    o.shards = shards;
    o.weigher = [](const std::string&, const Value& v) { return uint64_t{v->size()}; };
    o.disk = std::move(disk);
    o.codec = bytes_codec();
    o.executor = rt.executor();
    o.metrics = std::move(metrics);
    auto c = Cache::build(std::move(o));
    EXPECT_TRUE(c) << (c ? "" : c.error().to_string());
    return c ? *c : nullptr;
  }

  template <class T>
  T wait(asio::awaitable<T> a) {
    return runtime::block_on(rt.executor(), std::move(a));
  }
  std::optional<std::string> get(Cache& c, std::string k) {
    auto r = wait(c.get(std::move(k)));
    EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
    if (!r || !*r) return std::nullopt;
    return ***r;
  }
};

TEST(HybridCache, EvictsLeastRecentlyUsed) {
  CacheFixture f;
  auto c = f.make(3);
  c->insert("a", val("1"));
  c->insert("b", val("1"));
  c->insert("c", val("1"));
  EXPECT_TRUE(c->get_memory("a"));  // a is now the most recent
  c->insert("d", val("1"));         // evicts b
  EXPECT_EQ(c->memory_keys_by_recency(), (std::vector<std::string>{"d", "a", "c"}));
  EXPECT_FALSE(c->get_memory("b"));
  EXPECT_EQ(c->usage(), 3u);
  c->insert("a", val("xx"));  // replacing re-weighs: 4 > 3 evicts c
  EXPECT_EQ(c->memory_keys_by_recency(), (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(c->usage(), 3u);
  c->insert("huge", val("12345"));  // heavier than the tier: never kept
  EXPECT_FALSE(c->get_memory("huge"));
  EXPECT_EQ(c->usage(), 3u);
}

TEST(HybridCache, HotEntriesSurviveInALargeShard) {
  // Above 64 entries hits renew their stamps lazily and eviction queues read entries again;
  // entries in use must still outlive the ones nobody asks for.
  CacheFixture f;
  auto c = f.make(1000);
  auto key = [](const char* p, int i) { return numbered(p, i); };
  for (int i = 0; i < 1000; ++i) c->insert(key("k", i), val("x"));
  for (int i = 0; i < 800; ++i) {
    if (i % 50 == 0) {
      for (int h = 0; h < 100; ++h) ASSERT_TRUE(c->get_memory(key("k", h))) << i << " " << h;
    }
    c->insert(key("n", i), val("x"));
  }
  EXPECT_EQ(c->entries(), 1000u);
  EXPECT_FALSE(c->get_memory("k100"));  // the oldest unused entries went first
  EXPECT_TRUE(c->get_memory("k999"));
}

TEST(HybridCache, ReadEntriesOutliveUnreadOnes) {
  // Hits only stamp their entries; eviction must still take every unread old entry before a
  // read one, in small shards (exact order) and large ones (stamps renewed lazily, entries
  // queued again at eviction).
  struct Case {
    const char* name;
    int capacity;
  };
  for (const Case& cs : {Case{"small shard", 16}, Case{"large shard", 2000}}) {
    SCOPED_TRACE(cs.name);
    CacheFixture f;
    auto c = f.make(cs.capacity);
    const int n = cs.capacity;
    for (int i = 0; i < n; ++i) c->insert(numbered("k", i), val("x"));
    for (int i = 0; i < n / 2; i += 2) ASSERT_TRUE(c->get_memory(numbered("k", i))) << i;
    for (int i = 0; i < n / 2; ++i) c->insert(numbered("n", i), val("x"));
    EXPECT_EQ(c->entries(), static_cast<size_t>(n));
    for (int i = 0; i < n / 2; ++i) {
      EXPECT_EQ(c->get_memory(numbered("k", i)).has_value(), i % 2 == 0) << "k" << i;
    }
    for (int i = n / 2; i < n * 3 / 4; ++i) EXPECT_FALSE(c->get_memory(numbered("k", i))) << i;
    for (int i = 0; i < n / 2; ++i) EXPECT_TRUE(c->get_memory(numbered("n", i))) << i;
  }
}

TEST(HybridCache, ConcurrentHitsSeeTheirOwnValues) {
  // Readers on many threads while writers replace, remove and evict, so that entries move
  // inside their tables (gaps closed, tables grown and shrunk): a hit answers a value stored
  // under its key, never another key's or a half-moved one.
  CacheFixture f;
  auto c = f.make(600, 8);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      while (!stop) {
        const std::string k = numbered("k", rng() % 1500);
        if (auto v = c->get_memory(k)) {
          if (!(*v)->starts_with(k + "=")) ++wrong;
        } else if (t < 3) {
          c->insert(k, val(k + "=" + std::string(rng() % 8, 'v')));
        }
        if (t < 3 && rng() % 16 == 0) c->remove(k);
      }
    });
  }
  std::mt19937 rng(99);
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(c->resize(rng() % 20'000));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  uint64_t sum = 0;
  for (const auto& k : c->memory_keys_by_recency()) sum += (*c->get_memory(k))->size();
  EXPECT_EQ(sum, c->usage());
  EXPECT_LE(c->usage(), c->capacity());
}

TEST(HybridCache, ResizeShrinksAndGrows) {
  CacheFixture f;
  auto c = f.make(10);
  for (char k = 'a'; k < 'a' + 10; ++k) c->insert(std::string(1, k), val("x"));
  ASSERT_TRUE(c->resize(4));
  EXPECT_EQ(c->capacity(), 4u);
  EXPECT_EQ(c->usage(), 4u);
  EXPECT_EQ(c->memory_keys_by_recency(), (std::vector<std::string>{"j", "i", "h", "g"}));
  ASSERT_TRUE(c->resize(0));
  EXPECT_EQ(c->usage(), 0u);
  c->insert("z", val("x"));
  EXPECT_FALSE(c->get_memory("z"));
  ASSERT_TRUE(c->resize(100));
  c->insert("z", val("x"));
  EXPECT_TRUE(c->get_memory("z"));
}

TEST(HybridCache, ResizeUnderLoadKeepsAccounting) {
  CacheFixture f;
  auto c = f.make(1 << 20, 8);
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < 6; ++t) {
    workers.emplace_back([&, t] {
      std::mt19937 rng(t);
      while (!stop) {
        const std::string k = std::to_string(rng() % 5000);
        if (!c->get_memory(k)) c->insert(k, val(std::string(1 + rng() % 200, 'v')));
        if (rng() % 64 == 0) c->remove(k);
      }
    });
  }
  std::mt19937 rng(99);
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(c->resize(rng() % (1 << 18)));
    std::this_thread::yield();
  }
  ASSERT_TRUE(c->resize(50'000));
  stop = true;
  for (auto& w : workers) w.join();
  EXPECT_LE(c->usage(), 50'000u);
  uint64_t sum = 0;
  for (const auto& k : c->memory_keys_by_recency()) sum += (*c->get_memory(k))->size();
  EXPECT_EQ(sum, c->usage());
}

TEST(HybridCache, SmallCapacityWarns) {
  auto cap = runtime::trace::global_capture();
  cap->clear();
  CacheFixture f;
  auto c = f.make(0, 8);
  auto ev = cap->events_with_message(
      "memory capacity below the number of shards — the cache will keep little or nothing");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].level, runtime::trace::Level::Warn);
}

TEST(HybridCache, SingleFlightUnderOneHundredGetters) {
  CacheFixture f;
  auto c = f.make(1 << 20, 8);
  std::atomic<int> fetches{0};
  auto gate = std::make_shared<std::promise<void>>();
  std::shared_future<void> opened = gate->get_future().share();
  auto fetch = [&fetches, opened, ex = f.rt.executor()]() -> asio::awaitable<Cache::FetchResult> {
    ++fetches;
    // Hold the fetch open until every getter has joined.
    while (opened.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      asio::steady_timer t(ex, std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return val("fetched");
  };
  std::vector<std::future<Cache::FetchResult>> results;
  for (int i = 0; i < 100; ++i) {
    results.push_back(
        asio::co_spawn(f.rt.executor(), c->get_or_fetch("k", fetch), asio::use_future));
  }
  // Let every getter reach the flight before the fetch completes.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  gate->set_value();
  for (auto& r : results) {
    auto v = r.get();
    ASSERT_TRUE(v);
    EXPECT_EQ(**v, "fetched");
  }
  EXPECT_EQ(fetches.load(), 1);
  EXPECT_TRUE(c->get_memory("k"));
}

TEST(HybridCache, FailedFetchIsSharedButNotCached) {
  CacheFixture f;
  auto c = f.make(1 << 20);
  int fetches = 0;
  auto failing = [&]() -> asio::awaitable<Cache::FetchResult> {
    ++fetches;
    co_return std::unexpected(CacheError::fetch_failed(base::ErrorMessage{"no such blob"}));
  };
  auto r = f.wait(c->get_or_fetch("k", failing));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "External error => fetch failed, source: no such blob");
  EXPECT_FALSE(c->get_memory("k"));
  auto ok = [&]() -> asio::awaitable<Cache::FetchResult> {
    ++fetches;
    co_return val("v");
  };
  auto r2 = f.wait(c->get_or_fetch("k", ok));
  ASSERT_TRUE(r2);
  EXPECT_EQ(fetches, 2);
  auto r3 = f.wait(c->get_or_fetch("k", ok));
  EXPECT_EQ(fetches, 2);
}

TEST(HybridCache, ThrowingFetchIsAJoinError) {
  CacheFixture f;
  auto c = f.make(1 << 20);
  auto throwing = []() -> asio::awaitable<Cache::FetchResult> {
    throw std::runtime_error("boom");
    co_return val("never");
  };
  auto r = f.wait(c->get_or_fetch("k", throwing));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Join error => fetch panicked: boom");
}

TEST(HybridCache, RemoveDuringFetchIsNotUndone) {
  CacheFixture f;
  auto c = f.make(1 << 20);
  std::promise<void> started;
  auto gate = std::make_shared<std::promise<void>>();
  std::shared_future<void> opened = gate->get_future().share();
  auto fetch = [&started, opened, ex = f.rt.executor()]() -> asio::awaitable<Cache::FetchResult> {
    started.set_value();
    while (opened.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      asio::steady_timer t(ex, std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return val("stale");
  };
  auto pending = asio::co_spawn(f.rt.executor(), c->get_or_fetch("k", fetch), asio::use_future);
  started.get_future().wait();
  c->remove("k");
  gate->set_value();
  auto r = pending.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(**r, "stale");           // the waiter still gets its answer
  EXPECT_FALSE(c->get_memory("k"));  // but it is not stored after the removal
}

TEST(HybridCache, StoppedRuntimeClosesTheWaiters) {
  // A flight whose task never runs (its runtime stopped, then went) ends its waiters with
  // "waiter channel closed".
  auto dead = std::make_unique<runtime::Runtime>("dead", 1);
  dead->stop();
  dead->join();
  CacheFixture f;
  Cache::Options o;
  o.name = "t";
  o.memory_capacity = 100;
  o.executor = dead->executor();
  auto c = *Cache::build(std::move(o));
  auto fetch = []() -> asio::awaitable<Cache::FetchResult> { co_return val("x"); };
  auto pending = asio::co_spawn(f.rt.executor(), c->get_or_fetch("k", fetch), asio::use_future);
  ASSERT_EQ(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  dead.reset();  // destroys the queued task
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Channel closed => waiter channel closed");
}

DiskTierOptions disk_at(const std::filesystem::path& dir, uint64_t capacity,
                        Compression compression = {}) {
  return DiskTierOptions{dir, capacity, compression, 8};
}

// Bytes that do not compress, and where a misplaced slice shows.
std::string noise(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t r = rng();
    std::memcpy(s.data() + i, &r, std::min<size_t>(8, n - i));
  }
  return s;
}

// Bytes of the disk tier's files, without the lock file.
uint64_t disk_file_bytes(const std::filesystem::path& dir) {
  uint64_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename() != "LOCK") n += std::filesystem::file_size(e.path());
  }
  return n;
}

TEST(HybridCache, DiskRoundTripOnEviction) {
  struct Case {
    const char* name;
    Compression compression;
  };
  const Case cases[] = {
      {"none", {}},
      {"zstd", {CompressionAlgorithm::Zstd, 3}},
      {"lz4", {CompressionAlgorithm::Lz4, 0}},
      {"lz4hc", {CompressionAlgorithm::Lz4, 9}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    CacheFixture f;
    TempDir dir;
    auto c = f.make(10, 1, disk_at(dir.path() / "d", 8 << 20, cs.compression));
    ASSERT_TRUE(c->has_disk());
    const std::string compressible(5000, 'q');
    c->insert("a", val(compressible));  // heavier than memory: straight to disk
    c->insert("b", val("123456"));
    c->insert("c", val("7890"));  // evicts b
    c->flush_disk_writes();
    EXPECT_FALSE(c->get_memory("a"));
    EXPECT_EQ(f.get(*c, "a"), compressible);
    EXPECT_EQ(f.get(*c, "b"), "123456");
    EXPECT_TRUE(c->get_memory("b"));  // read back into memory
    EXPECT_EQ(f.get(*c, "missing"), std::nullopt);
    if (cs.compression.algorithm != CompressionAlgorithm::None) {
      EXPECT_LT(c->disk_usage(), compressible.size());
    }
  }
}

TEST(HybridCache, InsertOnDiskStoresBeforeReturning) {
  // A value no shard can keep goes to the disk tier on the caller's thread: the caller's bytes
  // may change right after the call, and an older value of the key still waiting for the
  // writer must not come back over it. Also when the codec stores a value's bytes as they are.
  for (const bool as_bytes : {false, true}) {
    SCOPED_TRACE(as_bytes ? "value bytes" : "encoded");
    CacheFixture f;
    TempDir dir;
    Cache::Options o;
    o.name = "test";
    o.memory_capacity = 11;  // shards of 6 and 5
    o.shards = 2;
    o.weigher = [](const std::string&, const Value& v) { return uint64_t{v->size()}; };
    o.disk = disk_at(dir.path(), 1 << 20);
    o.codec = bytes_codec();
    if (as_bytes) o.codec.value_bytes = [](const Value& v) { return std::string_view(*v); };
    o.executor = f.rt.executor();
    auto c = *Cache::build(std::move(o));
    EXPECT_TRUE(c->keeps_in_memory(6));
    EXPECT_FALSE(c->keeps_in_memory(7));

    c->insert("k", val(noise(5000, 1)));  // to the writer
    std::string bytes = noise(5000, 2);
    c->insert_on_disk("k", Value(std::shared_ptr<void>(), &bytes));
    EXPECT_EQ(c->disk_entries(), 1u);
    bytes.assign(5000, 'x');
    c->flush_disk_writes();
    EXPECT_FALSE(c->get_memory("k"));
    EXPECT_EQ(f.get(*c, "k"), noise(5000, 2));

    // The writer's records are the values' bytes either way.
    c->insert("w", val(noise(3000, 3)));
    c->flush_disk_writes();
    EXPECT_EQ(f.get(*c, "w"), noise(3000, 3));
  }
  // Without a disk tier the value is simply not kept.
  CacheFixture f;
  auto c = f.make(4);
  const std::string bytes(100, 'b');
  c->insert_on_disk("k", Value(std::shared_ptr<void>(), &bytes));
  EXPECT_EQ(f.get(*c, "k"), std::nullopt);
  EXPECT_EQ(c->usage(), 0u);
}

TEST(HybridCache, EntriesWaitingForTheWriterAreFound) {
  CacheFixture f;
  TempDir dir;
  auto c = f.make(1, 1, disk_at(dir.path(), 8 << 20));
  for (int i = 0; i < 200; ++i) c->insert(numbered("k", i), val(std::string(100, 'a' + i % 26)));
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(f.get(*c, numbered("k", i)), std::string(100, 'a' + i % 26)) << i;
  }
}

// Evicted values held for the disk writer stay within its queue's limit (which counts the one
// being written): an insert that evicts past it writes its entries itself. Nothing evicted is
// lost, whether queued or written by the inserting thread, and every value is found meanwhile.
TEST(HybridCache, EvictionsWaitingForTheWriterStayWithinTheQueueLimit) {
  CacheFixture f;
  TempDir dir;
  constexpr uint64_t kValue = 64 << 10;
  auto c = f.make(16 * kValue, 1, disk_at(dir.path(), 64 << 20));
  ASSERT_EQ(c->write_queue_limit(), kValue);
  constexpr int kCount = 200;
  std::vector<std::weak_ptr<const std::string>> held;
  for (int i = 0; i < kCount; ++i) {
    auto v = val(std::string(kValue, static_cast<char>('a' + i % 26)));
    held.push_back(v);
    c->insert(numbered("k", i), std::move(v));
    // Values alive outside the memory tier are the writer's.
    auto in_memory = c->memory_keys_by_recency();
    uint64_t waiting = 0;
    for (int j = 0; j <= i; ++j) {
      if (held[j].expired()) continue;
      if (std::find(in_memory.begin(), in_memory.end(), numbered("k", j)) != in_memory.end()) {
        continue;
      }
      waiting += kValue;
    }
    ASSERT_LE(waiting, c->write_queue_limit()) << i;
  }
  c->flush_disk_writes();
  EXPECT_EQ(c->disk_entries(), size_t{kCount} - 16);
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(f.get(*c, numbered("k", i)), std::string(kValue, static_cast<char>('a' + i % 26)))
        << i;
  }
}

TEST(HybridCache, DiskEvictsOldestAtCapacity) {
  CacheFixture f;
  TempDir dir;
  const uint64_t capacity = 8 * 128 * 1024;  // 8 segments of 128 KiB
  auto c = f.make(0, 1, disk_at(dir.path(), capacity));
  const std::string v(30 * 1024, 'z');
  for (int i = 0; i < 100; ++i) {
    c->insert(numbered("k", i), val(v));
    c->flush_disk_writes();
  }
  EXPECT_LE(c->disk_usage(), capacity);
  EXPECT_EQ(f.get(*c, "k0"), std::nullopt);
  EXPECT_EQ(f.get(*c, "k99"), v);
  EXPECT_GE(c->disk_entries(), 20u);
  EXPECT_LE(disk_file_bytes(dir.path()), capacity);
  // A record of half the capacity evicts the oldest records, as many as it needs and no more:
  // the ones left are the newest, and with one more they would not fit beside it.
  const std::string half(capacity / 2, 'h');
  c->insert("half", val(half));
  c->flush_disk_writes();
  EXPECT_TRUE(f.get(*c, "half") == half);
  size_t kept = 0;
  while (kept < 100 && f.get(*c, "k" + std::to_string(99 - kept)) == v) ++kept;
  for (size_t i = 0; i + kept < 100; ++i)
    EXPECT_EQ(f.get(*c, "k" + std::to_string(i)), std::nullopt);
  const uint64_t record = DiskStore::kRecordHeaderSize + 3 + v.size();  // keys "k10".."k99"
  const uint64_t half_record = DiskStore::kRecordHeaderSize + 4 + half.size();
  EXPECT_LE(kept * record + half_record, capacity);
  EXPECT_GT((kept + 1) * record + half_record, capacity);
  EXPECT_LE(c->disk_usage(), capacity);
  EXPECT_LE(disk_file_bytes(dir.path()), capacity);
}

TEST(HybridCache, DiskHoldsRecordsUpToItsCapacity) {
  const uint64_t capacity = 8 * 128 * 1024;
  // The value that makes the record of key "big" exactly as large as the capacity.
  const uint64_t whole = capacity - DiskStore::kRecordHeaderSize - 3;
  struct Case {
    const char* name;
    uint64_t size;
    bool stored;
    bool older_kept;     // the record written before it
    bool survives_next;  // a small record written after it
  };
  const Case cases[] = {
      {"half the capacity", capacity / 2, true, true, true},
      {"exactly the capacity", whole, true, false, false},
      {"one byte over", whole + 1, false, true, false},
      {"several times over", 3 * capacity, false, true, false},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    CacheFixture f;
    TempDir dir;
    auto c = f.make(0, 1, disk_at(dir.path(), capacity));
    // A first record, so that the large one starts inside a file and, at full size, runs
    // round the ring's end back into its own first bytes.
    const std::string older = noise(1000, 1);
    c->insert("old", val(older));
    // On disk before the large one is inserted: with the writer still busy, the inserting
    // thread stores the large record itself, and the older one written after it would take its
    // place.
    c->flush_disk_writes();
    const std::string big = noise(cs.size, 2);
    c->insert("big", val(big));
    c->flush_disk_writes();
    EXPECT_FALSE(c->get_memory("big"));
    auto got = f.get(*c, "big");
    EXPECT_EQ(got.has_value(), cs.stored);
    EXPECT_TRUE(!got || *got == big) << "the value read back differs";
    EXPECT_EQ(f.get(*c, "old") == older, cs.older_kept);
    EXPECT_LE(c->disk_usage(), capacity);
    EXPECT_LE(disk_file_bytes(dir.path()), capacity);

    const std::string next = noise(1000, 3);
    c->insert("next", val(next));
    c->flush_disk_writes();
    EXPECT_EQ(f.get(*c, "next"), next);
    EXPECT_EQ(f.get(*c, "big") == big, cs.survives_next);
    EXPECT_LE(disk_file_bytes(dir.path()), capacity);
  }
}

TEST(HybridCache, DiskReopenDiscardsEarlierRecords) {
  CacheFixture f;
  TempDir dir;
  const auto path = dir.path() / "c";
  {
    auto c = f.make(0, 1, disk_at(path, 8 * 128 * 1024));
    c->insert("big", val(noise(5 * 128 * 1024, 4)));  // runs over several files
    c->insert("small", val("s"));
    c->flush_disk_writes();
    ASSERT_EQ(c->disk_entries(), 2u);
  }
  // A smaller disk tier over the same directory: none of the old records, none of the old files.
  const uint64_t capacity = 2 * 128 * 1024;
  auto c = f.make(0, 1, disk_at(path, capacity));
  ASSERT_TRUE(c->has_disk());
  EXPECT_EQ(f.get(*c, "big"), std::nullopt);
  EXPECT_EQ(f.get(*c, "small"), std::nullopt);
  EXPECT_EQ(disk_file_bytes(path), 0u);
  const std::string whole = noise(capacity - DiskStore::kRecordHeaderSize - 3, 5);
  c->insert("new", val(whole));
  c->flush_disk_writes();
  EXPECT_TRUE(f.get(*c, "new") == whole);
  EXPECT_EQ(disk_file_bytes(path), capacity);
}

void flip_byte(const std::filesystem::path& file, off_t offset) {
  const int fd = ::open(file.c_str(), O_RDWR);
  ASSERT_GE(fd, 0) << file;
  char b;
  ASSERT_EQ(::pread(fd, &b, 1, offset), 1);
  b ^= 0x40;
  ASSERT_EQ(::pwrite(fd, &b, 1, offset), 1);
  ::close(fd);
}

// Flips one byte at `offset` of every segment file.
void damage_segments(const std::filesystem::path& dir, off_t offset) {
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (!e.path().filename().string().starts_with("segment-")) continue;
    if (std::filesystem::file_size(e.path()) <= static_cast<uint64_t>(offset)) continue;
    flip_byte(e.path(), offset);
  }
}

TEST(HybridCache, DamagedRecordIsAMiss) {
  struct Case {
    const char* where;
    off_t offset;
  };
  // Header magic, key, payload (at the record's start: one record per cache).
  const Case cases[] = {{"magic", 0}, {"length", 16}, {"key", 41}, {"payload", 100}};
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.where);
    CacheFixture f;
    TempDir dir;
    auto c = f.make(0, 1, disk_at(dir.path(), 1 << 20));
    c->insert("key", val(std::string(500, 'p')));
    c->flush_disk_writes();
    ASSERT_EQ(c->disk_entries(), 1u);
    damage_segments(dir.path(), cs.offset);
    EXPECT_EQ(f.get(*c, "key"), std::nullopt);
    EXPECT_EQ(c->disk_entries(), 0u);  // forgotten, not read again
  }
}

TEST(HybridCache, TornRecordIsAMiss) {
  CacheFixture f;
  TempDir dir;
  auto c = f.make(0, 1, disk_at(dir.path(), 1 << 20));
  c->insert("key", val(std::string(5000, 'p')));
  c->flush_disk_writes();
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().filename().string().starts_with("segment-") &&
        std::filesystem::file_size(e.path()) > 0) {
      std::filesystem::resize_file(e.path(), 2000);
    }
  }
  EXPECT_EQ(f.get(*c, "key"), std::nullopt);
}

TEST(HybridCache, DamagedOrTornLargeRecordIsAMiss) {
  struct Case {
    const char* what;
    const char* file;
    off_t offset;
    bool truncate;  // else one byte flipped
  };
  // One record from the start of the ring through 6.5 of its 8 files of 128 KiB.
  const Case cases[] = {
      {"header", "segment-0.bin", 0, false},
      {"payload in a later file", "segment-4.bin", 777, false},
      {"torn in its last file", "segment-6.bin", 100, true},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    CacheFixture f;
    TempDir dir;
    auto c = f.make(0, 1, disk_at(dir.path(), 8 * 128 * 1024));
    c->insert("big", val(noise(6 * 128 * 1024 + 64 * 1024, 6)));
    c->flush_disk_writes();
    ASSERT_EQ(c->disk_entries(), 1u);
    const auto file = dir.path() / cs.file;
    if (cs.truncate) {
      std::filesystem::resize_file(file, cs.offset);
    } else {
      flip_byte(file, cs.offset);
    }
    EXPECT_EQ(f.get(*c, "big"), std::nullopt);
    EXPECT_EQ(c->disk_entries(), 0u);
  }
}

TEST(HybridCache, RemoveDropsBothTiers) {
  CacheFixture f;
  TempDir dir;
  auto c = f.make(5, 1, disk_at(dir.path(), 1 << 20));
  c->insert("old", val("aaaa"));
  c->insert("new", val("bbbb"));  // evicts old to disk
  c->flush_disk_writes();
  c->remove("old");
  c->remove("new");
  EXPECT_EQ(f.get(*c, "old"), std::nullopt);
  EXPECT_EQ(f.get(*c, "new"), std::nullopt);
  // A key given a new value is never answered with its old record.
  c->insert("k", val("v1"));
  c->insert("x", val("xxxxx"));  // evicts k (v1) to disk
  c->flush_disk_writes();
  EXPECT_EQ(f.get(*c, "k"), "v1");  // read back: now in memory and on disk
  c->insert("k", val("v2"));
  c->insert("y", val("yyyyy"));  // evicts k (v2)
  c->flush_disk_writes();
  EXPECT_EQ(f.get(*c, "k"), "v2");
}

TEST(HybridCache, ConcurrentDiskReadsOfOneKeyShareOneRead) {
  CacheFixture f;
  TempDir dir;
  auto store = std::make_shared<CacheMetricsStore>();
  auto c = f.make(0, 1, disk_at(dir.path(), 1 << 20), std::make_shared<InMemoryRegistry>(store));
  c->insert("k", val(std::string(1000, 'k')));
  c->flush_disk_writes();
  std::vector<std::future<Cache::LookupResult>> rs;
  for (int i = 0; i < 50; ++i)
    rs.push_back(asio::co_spawn(f.rt.executor(), c->get("k"), asio::use_future));
  for (auto& r : rs) {
    auto v = r.get();
    ASSERT_TRUE(v && *v);
    EXPECT_EQ((**v)->size(), 1000u);
  }
  EXPECT_EQ(store->value(GaugeKey{"tolv_cache_disk_capacity_bytes", {"test"}}), uint64_t{1 << 20});
}

TEST(HybridCache, OneDiskTierPerDirectory) {
  auto cap = runtime::trace::global_capture();
  cap->clear();
  CacheFixture f;
  TempDir dir;
  auto first = f.make(10, 1, disk_at(dir.path() / "c", 1 << 20));
  auto second = f.make(10, 1, disk_at(dir.path() / "c", 1 << 20));
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->has_disk());
  EXPECT_FALSE(second->has_disk());
  auto ev = cap->events_with_message(
      "disk cache directory in use by another cache — running memory-only");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].level, runtime::trace::Level::Warn);
  // The second still works, memory-only.
  second->insert("a", val("1"));
  EXPECT_TRUE(second->get_memory("a"));
  // Once the first goes, the directory can be used again, with what the first left there.
  first->insert("kept", val(std::string(100, 'k')));
  first->flush_disk_writes();
  first.reset();
  auto third = f.make(10, 1, disk_at(dir.path() / "c", 1 << 20));
  EXPECT_TRUE(third->has_disk());
  EXPECT_EQ(f.get(*third, "kept"), std::string(100, 'k'));
}

TEST(HybridCache, DiskFilesArePrivate) {
  CacheFixture f;
  TempDir dir;
  auto c = f.make(10, 1, disk_at(dir.path() / "a" / "b", 1 << 20));
  struct stat st;
  ASSERT_EQ(::stat((dir.path() / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir.path() / "a" / "b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& e : std::filesystem::directory_iterator(dir.path() / "a" / "b")) {
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
  }
}

TEST(HybridCache, UnusableDirectoryFailsTheBuild) {
  TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  Cache::Options o;
  o.name = "t";
  o.disk = disk_at(dir.path() / "file" / "sub", 1 << 20);
  o.codec = bytes_codec();
  auto c = Cache::build(std::move(o));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), CacheError::Kind::Io);
}

TEST(HybridCache, GaugesFollowTheMemoryTier) {
  CacheFixture f;
  auto store = std::make_shared<CacheMetricsStore>();
  auto c = f.make(100, 1, std::nullopt, std::make_shared<InMemoryRegistry>(store));
  c->insert("a", val("12345"));
  EXPECT_EQ(store->value(GaugeKey{"tolv_cache_memory_usage_bytes", {"test"}}), 5u);
  EXPECT_EQ(store->value(GaugeKey{"tolv_cache_memory_entries", {"test"}}), 1u);
  ASSERT_TRUE(c->resize(3));
  EXPECT_EQ(store->value(GaugeKey{"tolv_cache_memory_capacity_bytes", {"test"}}), 3u);
  EXPECT_EQ(store->value(GaugeKey{"tolv_cache_memory_usage_bytes", {"test"}}), 0u);
}

// Records of a writer that keeps wrapping a small ring, read while they are overwritten: each
// read is the value last stored under its key or a miss, never a mix or another key's bytes.
TEST(DiskStore, ReadsRacingOverwritesSeeWholeValuesOrMisses) {
  TempDir dir;
  auto opened = DiskStore::open({dir.path(), 4 * 64 * 1024, {}, 4});
  ASSERT_TRUE(opened);
  auto store = std::move(*opened);
  constexpr int kKeys = 16;
  // The generation leads the value, so a reader knows which value it must be.
  auto value_of = [](int key, uint64_t gen) {
    std::string v = noise(8 + (key * 7919 + gen * 104729) % (100 * 1024), gen * kKeys + key);
    std::memcpy(v.data(), &gen, 8);
    return v;
  };
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (uint64_t gen = 0; gen < 40; ++gen) {
      for (int k = 0; k < kKeys; ++k) ASSERT_TRUE(store->store(numbered("k", k), value_of(k, gen)));
    }
    done = true;
  });
  std::atomic<int> hits{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      std::mt19937 rng(t);
      while (!done) {
        const int k = static_cast<int>(rng() % kKeys);
        auto r = store->load(numbered("k", k));
        ASSERT_TRUE(r) << r.error().to_string();
        if (!*r) continue;
        uint64_t gen;
        ASSERT_GE((*r)->size(), 8u);
        std::memcpy(&gen, (*r)->data(), 8);
        ASSERT_TRUE(**r == value_of(k, gen)) << "key " << k << " generation " << gen;
        ++hits;
      }
    });
  }
  writer.join();
  for (auto& r : readers) r.join();
  EXPECT_GT(hits.load(), 0);
  EXPECT_LE(store->usage(), store->capacity());
  EXPECT_LE(disk_file_bytes(dir.path()), store->capacity());
}

// A store takes over the records its directory's earlier holder left, as long as the ring has
// the same shape; damaged records stay misses, and a holder that left no index leaves nothing.
TEST(DiskStore, RecordsOutliveTheirHolder) {
  TempDir dir;
  const uint64_t capacity = 4 * 64 * 1024;
  const std::string value = noise(50 * 1024, 7);
  auto key = [](int i) { return "k" + std::to_string(i); };
  const uint64_t record = DiskStore::kRecordHeaderSize + 2 + value.size();
  auto open = [&](size_t files) {
    return std::move(*DiskStore::open({dir.path(), capacity, {}, files}));
  };
  {
    auto s = open(4);
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(s->store(key(i), value));  // k5 overwrites k0
    ASSERT_TRUE(s->store("small", "s"));
  }
  {
    auto s = open(4);
    EXPECT_EQ(*s->load(key(0)), std::nullopt);
    for (int i = 1; i < 6; ++i) EXPECT_EQ(*s->load(key(i)), value) << i;
    EXPECT_EQ(*s->load("small"), "s");
    // New records go after the recovered ones and overwrite the oldest first.
    ASSERT_TRUE(s->store(key(6), value));
    EXPECT_EQ(*s->load(key(1)), std::nullopt);
    EXPECT_EQ(*s->load(key(2)), value);
    EXPECT_LE(s->usage(), capacity);
  }
  {
    // A flipped byte in the value of "small" (written after six records): a miss; the others
    // still hit.
    const uint64_t at = (6 * record) % capacity + DiskStore::kRecordHeaderSize + 5;
    flip_byte(dir.path() / ("segment-" + std::to_string(at / (capacity / 4)) + ".bin"),
              static_cast<off_t>(at % (capacity / 4)));
    auto s = open(4);
    EXPECT_EQ(*s->load("small"), std::nullopt);
    EXPECT_EQ(*s->load(key(6)), value);
  }
  // Another shape, or no index: nothing is taken over.
  { auto s = open(2); }
  EXPECT_EQ(open(4)->entries(), 0u);
  {
    auto s = open(4);
    ASSERT_TRUE(s->store("again", "a"));
  }
  std::filesystem::remove(dir.path() / "INDEX");
  EXPECT_EQ(open(4)->entries(), 0u);
}

TEST(CacheError, DisplayTexts) {
  EXPECT_EQ(CacheError(CacheError::Kind::Io).to_string(), "I/O error");
  EXPECT_EQ(CacheError(CacheError::Kind::Recover).to_string(), "Recover error");
  EXPECT_EQ(CacheError::waiter_closed().to_string(), "Channel closed => waiter channel closed");
  EXPECT_EQ(CacheError(CacheError::Kind::Config, "bad")
                .with_context("a", "1")
                .with_context("b", "2")
                .to_string(),
            "Config error, context: { a: 1, b: 2 } => bad");
  EXPECT_EQ(CacheError::kind_name(CacheError::Kind::BufferSizeLimit), "Buffer size limit exceeded");
}

}  // namespace
}  // namespace tolv::cache
