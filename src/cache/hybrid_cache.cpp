// The non-template parts of the hybrid cache: metric registration, opening the disk tier.
#include "cache/hybrid_cache.hpp"

namespace tolv::cache::detail {

namespace trace = runtime::trace;

// Runs once from the cache's constructor, before any gauge is set. Without a registry it is not
// called and the handles stay null, which `bump` and `set` skip.
void CacheMetrics::register_with(MetricsRegistry& r, const std::string& name) {
  const std::string by_name[] = {"name"};
  const std::string by_name_op[] = {"name", "op"};
  const std::string label[] = {name};
  auto gauge = [&](std::string_view family, std::string_view what) {
    return r.gauge_family(family, what, by_name)->gauge_for(label);
  };
  memory_usage = gauge("tolv_cache_memory_usage_bytes", "weight held by the memory tier");
  memory_capacity = gauge("tolv_cache_memory_capacity_bytes", "capacity of the memory tier");
  memory_entries = gauge("tolv_cache_memory_entries", "entries held by the memory tier");
  disk_usage = gauge("tolv_cache_disk_usage_bytes", "bytes of disk records not yet overwritten");
  disk_capacity = gauge("tolv_cache_disk_capacity_bytes", "capacity of the disk tier");
  auto ops =
      r.counter_family("tolv_cache_operations_total", "cache operations by outcome", by_name_op);
  // The label values must stay in the order of `by_name_op`: cache name first, then the operation.
  auto op = [&](std::string o) {
    const std::string labels[] = {name, std::move(o)};
    return ops->counter_for(labels);
  };
  hit = op("hit");
  miss = op("miss");
  disk_hit = op("disk_hit");
  disk_miss = op("disk_miss");
  insert = op("insert");
  evict = op("evict");
  fetch = op("fetch");
  // Upper bounds in seconds, the unit `read_disk` records: a 5 ms read falls between 0.001 and
  // 0.01. Values found in the writer's queue are returned before the timing starts.
  const double buckets[] = {0.0001, 0.001, 0.01, 0.1, 1.0};
  disk_read_seconds =
      r.histogram_family_with_buckets("tolv_cache_disk_read_seconds", "time of one disk tier read",
                                      by_name, buckets)
          ->histogram_for(label);
}

std::expected<std::unique_ptr<DiskStore>, CacheError> open_disk_tier(const std::string& name,
                                                                     const DiskTierOptions& o) {
  // The initialiser is positional, so it must follow the field order of `DiskStoreOptions`.
  auto opened = DiskStore::open(DiskStoreOptions{o.dir, o.capacity, o.compression, o.segments});
  if (opened) return std::move(*opened);
  if (opened.error().failure == DiskStore::OpenFailure::Locked) {
    trace::event(trace::Level::Warn, kCacheTarget,
                 "disk cache directory in use by another cache — running memory-only",
                 {trace::field("cache", name), trace::field("path", o.dir.string())});
    // Null here is a success: `build` goes on with no disk tier, and the constructor then starts
    // no writer thread.
    return nullptr;
  }
  // Any other failure makes `build` fail too; only the inner error is passed on, without its
  // `OpenFailure` kind.
  return std::unexpected(opened.error().error);
}

// Only logs; `build` and `resize` still apply the capacity as given. With capacity 4 and 8 shards,
// `keeps_in_memory` computes (4 + 7) / 8 = 1, so a value of weight 2 already counts as too heavy.
void warn_small_capacity(const std::string& name, uint64_t capacity, size_t shards) {
  trace::event(trace::Level::Warn, kCacheTarget,
               "memory capacity below the number of shards — the cache will keep little or nothing",
               {trace::field("cache", name), trace::field("capacity", capacity),
                trace::field("shards", static_cast<uint64_t>(shards))});
}

}  // namespace tolv::cache::detail
