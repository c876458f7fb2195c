// `CacheMetricsStore` and `InMemoryRegistry`: the data layer's in-process metrics registry for
// the "trees" and "blobs" caches.
//
// The store keeps gauges as atomic 64-bit cells in a concurrent map keyed by family name and
// label values (in the order given); cells are created on first request, start at 0 and are
// never removed. Counters and histograms are discarded (no-op families). Increase and decrease
// wrap modulo 2^64. Every operation is thread-safe; gauge updates are single atomic operations.
//
// Debug forms:
//   CacheMetricsStore { gauges: {GaugeKey { name: "n", labels: ["trees"] }: 5} }
//   GaugeKey { name: "n", labels: ["a", "b"] }
//   InMemoryGaugeVec { name: "n", store: CacheMetricsStore { ... } }
//   InMemoryRegistry { store: CacheMetricsStore { ... } }
//   InMemoryGauge(5)
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cache/metrics.hpp"

namespace tolv::cache {

struct GaugeKey {
  std::string name;
  std::vector<std::string> labels;

  bool operator==(const GaugeKey&) const = default;
  size_t hash() const;
  void debug_fmt(base::DebugWriter& w) const;
};

using GaugeCell = std::shared_ptr<std::atomic<uint64_t>>;

class CacheMetricsStore {
 public:
  CacheMetricsStore() = default;
  CacheMetricsStore(const CacheMetricsStore&) = delete;
  CacheMetricsStore& operator=(const CacheMetricsStore&) = delete;

  // The cell under `key`, created holding 0 when absent.
  GaugeCell cell(GaugeKey key);
  // The current value of a gauge, or nothing when it was never requested.
  std::optional<uint64_t> value(const GaugeKey& key) const;
  size_t size() const;

  void debug_fmt(base::DebugWriter& w) const;

 private:
  struct KeyHash {
    size_t operator()(const GaugeKey& k) const { return k.hash(); }
  };
  static constexpr size_t kShards = 16;
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<GaugeKey, GaugeCell, KeyHash> map;
  };
  Shard shards_[kShards];
};

class InMemoryGauge final : public MetricGauge {
 public:
  explicit InMemoryGauge(GaugeCell cell) : cell_(std::move(cell)) {}
  void debug_fmt(base::DebugWriter& w) const override;
  void increase(uint64_t amount) override { cell_->fetch_add(amount, std::memory_order_relaxed); }
  void decrease(uint64_t amount) override { cell_->fetch_sub(amount, std::memory_order_relaxed); }
  void set(uint64_t amount) override { cell_->store(amount, std::memory_order_relaxed); }
  uint64_t get() const { return cell_->load(std::memory_order_relaxed); }

 private:
  GaugeCell cell_;
};

class InMemoryGaugeVec final : public GaugeFamily {
 public:
  InMemoryGaugeVec(std::string name, std::shared_ptr<CacheMetricsStore> store)
      : name_(std::move(name)), store_(std::move(store)) {}
  void debug_fmt(base::DebugWriter& w) const override;
  std::unique_ptr<MetricGauge> gauge_for(std::span<const std::string> labels) override;
  // The same, typed.
  std::unique_ptr<InMemoryGauge> in_memory_gauge_for(std::span<const std::string> labels);

 private:
  std::string name_;
  std::shared_ptr<CacheMetricsStore> store_;
};

class InMemoryRegistry final : public MetricsRegistry {
 public:
  explicit InMemoryRegistry(std::shared_ptr<CacheMetricsStore> store) : store_(std::move(store)) {}
  const std::shared_ptr<CacheMetricsStore>& store() const { return store_; }

  void debug_fmt(base::DebugWriter& w) const override;
  std::unique_ptr<CounterFamily> counter_family(std::string_view name, std::string_view description,
                                                std::span<const std::string> label_names) override;
  std::unique_ptr<GaugeFamily> gauge_family(std::string_view name, std::string_view description,
                                            std::span<const std::string> label_names) override;
  std::unique_ptr<HistogramFamily> histogram_family(
      std::string_view name, std::string_view description,
      std::span<const std::string> label_names) override;
  std::unique_ptr<HistogramFamily> histogram_family_with_buckets(
      std::string_view name, std::string_view description, std::span<const std::string> label_names,
      std::span<const double> buckets) override;

 private:
  std::shared_ptr<CacheMetricsStore> store_;
};

}  // namespace tolv::cache
