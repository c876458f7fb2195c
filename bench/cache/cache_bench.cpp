// Hybrid cache benchmarks.
//
//   BM_MemoryHit/threads:N      memory-tier hits for 20-byte keys (the "blobs" key form)
//   BM_MutexMapHit/threads:N    peer: one std::mutex over one std::unordered_map
//   BM_DiskRead1MiB             disk-tier reads of 1 MiB values (memory tier of capacity 0)
//   BM_DiskStoreLoad1MiB        the disk store's load alone (no task, no wait)
//   BM_Checksum1MiB             the record checksum over 1 MiB
//   BM_PreadPeer1MiB            peer: pread of the same 1 MiB ranges from one file
//
// Run: build/bench/cache/cache_bench --benchmark_min_time=1
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <unordered_map>

#include "cache/bundle.hpp"
#include "cache/checksum.hpp"
#include "cache/disk_store.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace tolv;
using Value = std::shared_ptr<const std::string>;
constexpr size_t kKeys = 100'000;

std::vector<base::CommitId> make_keys() {
  std::mt19937_64 rng(7);
  std::vector<base::CommitId> keys(kKeys);
  for (auto& k : keys) {
    base::CommitId::Bytes b;
    for (auto& c : b) c = static_cast<uint8_t>(rng());
    k = base::CommitId(b);
  }
  return keys;
}
const std::vector<base::CommitId>& keys() {
  static const auto k = make_keys();
  return k;
}

// A cache holding the first `n` keys, built as the bundle builds "blobs" (8 shards).
std::shared_ptr<cache::BlobCache> hot_cache(size_t n) {
  static std::mutex mu;
  static std::map<size_t, std::shared_ptr<cache::BlobCache>> made;
  std::lock_guard lk(mu);
  auto& c = made[n];
  if (!c) {
    cache::BlobCache::Options o;
    o.name = "bench";
    o.memory_capacity = 1ull << 30;
    o.shards = 8;
    o.weigher = [](const base::CommitId&, const Value& v) { return uint64_t{v->size()}; };
    c = *cache::BlobCache::build(std::move(o));
    for (size_t i = 0; i < n; ++i)
      c->insert(keys()[i], std::make_shared<const std::string>(64, 'v'));
  }
  return c;
}

// Arg: the number of keys hit (1,000: a working set in the processor's caches; 100,000: one
// that is not).
void BM_MemoryHit(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  auto c = hot_cache(n);
  const auto& ks = keys();
  size_t i = static_cast<size_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    auto v = c->get_memory(ks[i % n]);
    benchmark::DoNotOptimize(v);
    i += 104729;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemoryHit)->Arg(1000)->Arg(100'000)->Threads(1)->Threads(8)->UseRealTime();

struct MutexMap {
  std::mutex mu;
  // The peer keys by the same 20 bytes as a byte string, as a plain map would.
  std::unordered_map<std::string, Value> map;
};
MutexMap& peer_map(size_t n) {
  static std::mutex mu;
  static std::map<size_t, std::unique_ptr<MutexMap>> made;
  std::lock_guard lk(mu);
  auto& m = made[n];
  if (!m) {
    m = std::make_unique<MutexMap>();
    for (size_t i = 0; i < n; ++i) {
      m->map.emplace(std::string(keys()[i].as_string_view()),
                     std::make_shared<const std::string>(64, 'v'));
    }
  }
  return *m;
}

void BM_MutexMapHit(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  auto& m = peer_map(n);
  const auto& ks = keys();
  size_t i = static_cast<size_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    Value v;
    {
      std::lock_guard lk(m.mu);
      auto it = m.map.find(std::string(ks[i % n].as_string_view()));
      if (it != m.map.end()) v = it->second;
    }
    benchmark::DoNotOptimize(v);
    i += 104729;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MutexMapHit)->Arg(1000)->Arg(100'000)->Threads(1)->Threads(8)->UseRealTime();

constexpr size_t kMiB = 1 << 20;
constexpr size_t kDiskValues = 128;

std::filesystem::path bench_dir(const char* name) {
  auto p = std::filesystem::temp_directory_path() /
           (std::string("tolv-cache-bench-") + name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(p);
  return p;
}

void BM_DiskRead1MiB(benchmark::State& state) {
  runtime::Runtime rt("bench", 2);
  const auto dir = bench_dir("disk");
  cache::BlobCache::Options o;
  o.name = "bench-disk";
  o.memory_capacity = 0;
  o.weigher = [](const base::CommitId&, const Value& v) { return uint64_t{v->size()}; };
  o.disk = cache::DiskTierOptions{dir, 256 * kMiB, {}, 8};
  o.codec = {[](const base::CommitId& k) { return std::string(k.as_string_view()); },
             [](const Value& v) { return *v; },
             [](std::string&& b) -> std::optional<Value> {
               return std::make_shared<const std::string>(std::move(b));
             }};
  o.executor = rt.executor();
  auto c = *cache::BlobCache::build(std::move(o));
  std::mt19937_64 rng(1);
  for (size_t i = 0; i < kDiskValues; ++i) {
    std::string v(kMiB, '\0');
    for (auto& ch : v) ch = static_cast<char>(rng());
    c->insert(keys()[i], std::make_shared<const std::string>(std::move(v)));
  }
  c->flush_disk_writes();
  size_t i = 0;
  for (auto _ : state) {
    auto r = runtime::block_on(rt.executor(), c->get(keys()[i++ % kDiskValues]));
    if (!r || !*r) state.SkipWithError("disk miss");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
  c.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_DiskRead1MiB)->UseRealTime();

// The disk store alone, without the lookup's task and the wait for it.
void BM_DiskStoreLoad1MiB(benchmark::State& state) {
  const auto dir = bench_dir("store");
  auto store = std::move(*cache::DiskStore::open({dir, 256 * kMiB, {}, 8}));
  std::mt19937_64 rng(1);
  for (size_t i = 0; i < kDiskValues; ++i) {
    std::string v(kMiB, '\0');
    for (auto& ch : v) ch = static_cast<char>(rng());
    (void)store->store(keys()[i].as_string_view(), v);
  }
  size_t i = 0;
  for (auto _ : state) {
    auto r = store->load(keys()[i++ % kDiskValues].as_string_view());
    if (!r || !*r) state.SkipWithError("disk miss");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
  store.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_DiskStoreLoad1MiB)->UseRealTime();

void BM_Checksum1MiB(benchmark::State& state) {
  std::string v(kMiB, 'c');
  for (auto _ : state) benchmark::DoNotOptimize(cache::checksum64(v));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_Checksum1MiB);

void BM_PreadPeer1MiB(benchmark::State& state) {
  const auto dir = bench_dir("pread");
  std::filesystem::create_directories(dir);
  const auto file = dir / "data";
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  std::string v(kMiB, 'x');
  for (size_t i = 0; i < kDiskValues; ++i) {
    if (::pwrite(fd, v.data(), v.size(), static_cast<off_t>(i * kMiB)) < 0)
      state.SkipWithError("write");
  }
  size_t i = 0;
  for (auto _ : state) {
    std::string out(kMiB, '\0');
    if (::pread(fd, out.data(), out.size(), static_cast<off_t>((i++ % kDiskValues) * kMiB)) < 0) {
      state.SkipWithError("read");
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
  ::close(fd);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PreadPeer1MiB)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
