// Hybrid cache benchmarks.
//
// Memory-tier hits, printed first as a table: a cache built as the bundle builds "blobs"
// (20-byte object-id keys, shared values, the byte weigher, 8 shards, LRU eviction) against
// tbb::concurrent_hash_map over the same keys and values. Both look up by the same pre-built
// key, with no allocation (the peer through a const_accessor), and copy the shared value out,
// as a hit hands it to the caller, on the same threads (which live across the blocks, as a
// runtime's workers do). Blocks of ours and of the peer alternate, so that a busy
// machine slows both alike; each figure is the median of its blocks in million hits per second
// over all threads, the ratio is ours over the peer's (goal: at least 1). Working sets of 1,000
// keys (in the processor's caches) and 100,000 (not), on 1 and 8 threads; "8t/1t" is the total
// on 8 threads over the total on 1 (goal: above 1 — hits must not serialise on a shared line).
// Without TBB the table has our figures alone.
//
// Then, through google-benchmark:
//   BM_DiskRead1MiB             disk-tier reads of 1 MiB values (memory tier of capacity 0)
//   BM_DiskStoreLoad1MiB        the disk store's load alone (no task, no wait)
//   BM_Checksum1MiB             the record checksum over 1 MiB
//   BM_PreadPeer1MiB            peer: pread of the same 1 MiB ranges from one file
//
// Run: build/bench/cache/cache_bench [--hits-only | --no-hits] [--rounds=N]
//                                    [--benchmark_* flags for the disk cases]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string_view>
#include <thread>
#include <vector>

#include "cache/bundle.hpp"
#include "cache/checksum.hpp"
#include "cache/disk_store.hpp"
#include "runtime/runtime.hpp"

#if TOLV_BENCH_TBB
#include <tbb/concurrent_hash_map.h>
#endif

namespace {

using namespace tolv;
using Value = std::shared_ptr<const std::string>;
using Clock = std::chrono::steady_clock;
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

// A cache holding the first `n` keys, built as the bundle builds "blobs".
std::shared_ptr<cache::BlobCache> hot_cache(size_t n) {
  cache::BlobCache::Options o;
  o.name = "bench";
  o.memory_capacity = 1ull << 30;
  o.shards = 8;
  o.weigher = [](const base::CommitId&, const Value& v) { return uint64_t{v->size()}; };
  auto c = *cache::BlobCache::build(std::move(o));
  for (size_t i = 0; i < n; ++i) c->insert(keys()[i], std::make_shared<const std::string>(64, 'v'));
  return c;
}

#if TOLV_BENCH_TBB
struct IdHashCompare {
  static size_t hash(const base::CommitId& k) { return std::hash<base::CommitId>{}(k); }
  static bool equal(const base::CommitId& a, const base::CommitId& b) { return a == b; }
};
using PeerMap = tbb::concurrent_hash_map<base::CommitId, Value, IdHashCompare>;

std::unique_ptr<PeerMap> peer_map(size_t n) {
  auto m = std::make_unique<PeerMap>(n);
  for (size_t i = 0; i < n; ++i)
    m->insert({keys()[i], std::make_shared<const std::string>(64, 'v')});
  return m;
}
#endif

// The threads a block of hits runs on. They live across blocks, as a runtime's workers do, so
// a cache sees the same threads come back (what it recorded about them still holds).
class Workers {
 public:
  explicit Workers(int threads) : counts_(static_cast<size_t>(threads)) {
    for (int t = 0; t < threads; ++t) threads_.emplace_back([this, t] { serve(t); });
  }
  ~Workers() {
    {
      std::lock_guard lk(mu_);
      quit_ = true;
      ++generation_;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Hits per second over all threads for `length`, each thread striding over the first `n`
  // keys from its own starting point. `lookup` answers whether the key was found.
  template <class Lookup>
  double hit_rate(size_t n, std::chrono::milliseconds length, const Lookup& lookup) {
    job_ = [this, n, &lookup](size_t t) {
      const auto& ks = keys();
      const size_t stride = 104729 % n;
      size_t i = (t * 7919) % n;
      uint64_t hits = 0, lookups = 0;
      while (!stop_.load(std::memory_order_relaxed)) {
        for (int k = 0; k < 256; ++k) {
          hits += lookup(ks[i]) ? 1 : 0;
          i += stride;
          if (i >= n) i -= n;
        }
        lookups += 256;
      }
      counts_[t] = {hits, lookups};
    };
    const int threads = static_cast<int>(threads_.size());
    ready_ = 0;
    done_ = 0;
    go_ = false;
    stop_ = false;
    {
      std::lock_guard lk(mu_);
      ++generation_;
    }
    cv_.notify_all();
    while (ready_.load() < threads) std::this_thread::yield();
    const auto t0 = Clock::now();
    go_.store(true, std::memory_order_release);
    std::this_thread::sleep_for(length);
    stop_.store(true);
    while (done_.load() < threads) std::this_thread::yield();
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    uint64_t hits = 0;
    for (const auto& c : counts_) {
      if (c.hits != c.lookups) {
        std::fprintf(stderr, "a lookup missed\n");
        std::exit(1);
      }
      hits += c.hits;
    }
    return double(hits) / secs;
  }

 private:
  struct alignas(64) Count {
    uint64_t hits = 0;
    uint64_t lookups = 0;
  };

  void serve(size_t t) {
    uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return generation_ != seen; });
        seen = generation_;
        if (quit_) return;
      }
      ready_.fetch_add(1);
      while (!go_.load(std::memory_order_acquire)) std::this_thread::yield();
      job_(t);
      done_.fetch_add(1);
    }
  }

  std::vector<Count> counts_;
  std::vector<std::thread> threads_;
  std::function<void(size_t)> job_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t generation_ = 0;
  bool quit_ = false;
  std::atomic<int> ready_{0}, done_{0};
  std::atomic<bool> go_{false}, stop_{false};
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void compare_memory_hits(int rounds) {
  constexpr auto kBlock = std::chrono::milliseconds(200);
  const size_t sizes[] = {1000, kKeys};
  const int thread_counts[] = {1, 8};
  std::printf("memory-tier hits, Mhits/s over all threads (median of %d alternating blocks)\n",
              rounds);
#if TOLV_BENCH_TBB
  std::printf("%8s %8s %10s %10s %7s\n", "keys", "threads", "tolv", "tbb", "ratio");
#else
  std::printf("%8s %8s %10s   (TBB not built in: no peer)\n", "keys", "threads", "tolv");
#endif
  for (const size_t n : sizes) {
    auto ours = hot_cache(n);
    const auto our_hit = [&](const base::CommitId& k) {
      auto v = ours->get_memory(k);
      benchmark::DoNotOptimize(v);
      return v.has_value();
    };
#if TOLV_BENCH_TBB
    auto peer = peer_map(n);
    const auto peer_hit = [&](const base::CommitId& k) {
      PeerMap::const_accessor a;
      if (!peer->find(a, k)) return false;
      Value v = a->second;
      a.release();
      benchmark::DoNotOptimize(v);
      return true;
    };
#endif
    double per_thread_count[2][2] = {};
    for (size_t ti = 0; ti < 2; ++ti) {
      const int threads = thread_counts[ti];
      Workers workers(threads);
      std::vector<double> a, b;
      workers.hit_rate(n, kBlock / 4, our_hit);  // warm-up
#if TOLV_BENCH_TBB
      workers.hit_rate(n, kBlock / 4, peer_hit);
#endif
      for (int r = 0; r < rounds; ++r) {
        a.push_back(workers.hit_rate(n, kBlock, our_hit));
#if TOLV_BENCH_TBB
        b.push_back(workers.hit_rate(n, kBlock, peer_hit));
#endif
      }
      const double ma = median(a) / 1e6;
      per_thread_count[0][ti] = ma;
#if TOLV_BENCH_TBB
      const double mb = median(b) / 1e6;
      per_thread_count[1][ti] = mb;
      std::printf("%8zu %8d %10.2f %10.2f %7.2f\n", n, threads, ma, mb, ma / mb);
#else
      std::printf("%8zu %8d %10.2f\n", n, threads, ma);
#endif
    }
#if TOLV_BENCH_TBB
    std::printf("%8zu    8t/1t %10.2f %10.2f\n", n, per_thread_count[0][1] / per_thread_count[0][0],
                per_thread_count[1][1] / per_thread_count[1][0]);
#else
    std::printf("%8zu    8t/1t %10.2f\n", n, per_thread_count[0][1] / per_thread_count[0][0]);
#endif
  }
  std::fflush(stdout);
}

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
             },
             // Written as they are, as the blob cache does.
             [](const Value& v) { return std::string_view(*v); }};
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

int main(int argc, char** argv) {
  bool hits = true, disk = true;
  int rounds = 5;
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--hits-only") {
      disk = false;
    } else if (a == "--no-hits") {
      hits = false;
    } else if (a.starts_with("--rounds=")) {
      rounds = std::max(1, std::atoi(argv[i] + 9));
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (hits) compare_memory_hits(rounds);
  if (!disk) return 0;
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  if (benchmark::ReportUnrecognizedArguments(n, rest.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
