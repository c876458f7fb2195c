// The gauge store and the no-op metric families.
#include "cache/metrics_store.hpp"

#include <algorithm>
#include <functional>

namespace tolv::cache {

namespace {
// Keeps gauges as shared atomic cells in a sharded map and renders them as debug text, while
// counters and histograms go to metrics that drop their input. A registry makes a gauge family,
// the family turns its name plus label values into a key, and the store finds or creates the cell
// under that key. The gauge then updates its cell directly, so shard locks guard the maps'
// structure and not the values.
class NoopCounter final : public MetricCounter {
 public:
  void debug_fmt(base::DebugWriter& w) const override { w.raw("Noop"); }
  void increase(uint64_t) override {}
};
class NoopHistogram final : public MetricHistogram {
 public:
  void debug_fmt(base::DebugWriter& w) const override { w.raw("Noop"); }
  void record(double) override {}
};
class NoopGauge final : public MetricGauge {
 public:
  void debug_fmt(base::DebugWriter& w) const override { w.raw("Noop"); }
  void increase(uint64_t) override {}
  void decrease(uint64_t) override {}
  void set(uint64_t) override {}
};

// Folds `v` into `h` so that order matters: the shifted copies of `h` make the labels "a", "b"
// hash differently, as a rule, from "b", "a". Unsigned overflow simply wraps.
size_t mix(size_t h, size_t v) { return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)); }
}  // namespace

std::unique_ptr<MetricCounter> NoopCounterFamily::counter_for(std::span<const std::string>) {
  return std::make_unique<NoopCounter>();
}
std::unique_ptr<MetricHistogram> NoopHistogramFamily::histogram_for(std::span<const std::string>) {
  return std::make_unique<NoopHistogram>();
}
std::unique_ptr<MetricGauge> NoopGaugeFamily::gauge_for(std::span<const std::string>) {
  return std::make_unique<NoopGauge>();
}

// Must stay consistent with the defaulted equality: it reads just the name and the labels in
// order, so equal keys reach the same shard and bucket.
size_t GaugeKey::hash() const {
  size_t h = std::hash<std::string>{}(name);
  for (const auto& l : labels) h = mix(h, std::hash<std::string>{}(l));
  return mix(h, labels.size());
}

void GaugeKey::debug_fmt(base::DebugWriter& w) const {
  w.record("GaugeKey").field("name", name).field("labels", labels).finish();
}

GaugeCell CacheMetricsStore::cell(GaugeKey key) {
  Shard& s = shards_[key.hash() % kShards];
  {
    // The common case, an existing gauge, needs just a shared lock, so lookups in one shard don't
    // block each other.
    std::shared_lock lk(s.mu);
    if (auto it = s.map.find(key); it != s.map.end()) return it->second;
  }
  std::unique_lock lk(s.mu);
  // Another thread may have added the key between the two locks. `try_emplace` then keeps that
  // entry, so both callers share one cell. A new entry's null pointer is replaced before the
  // exclusive lock is released, so readers don't see it.
  auto [it, inserted] = s.map.try_emplace(std::move(key), nullptr);
  if (inserted) it->second = std::make_shared<std::atomic<uint64_t>>(0);
  return it->second;
}

std::optional<uint64_t> CacheMetricsStore::value(const GaugeKey& key) const {
  const Shard& s = shards_[key.hash() % kShards];
  std::shared_lock lk(s.mu);
  auto it = s.map.find(key);
  // Looking up an unknown key doesn't create it, which keeps "never requested" distinct from a
  // gauge holding 0.
  if (it == s.map.end()) return std::nullopt;
  return it->second->load(std::memory_order_relaxed);
}

size_t CacheMetricsStore::size() const {
  size_t n = 0;
  // Shards are locked one after another, so with concurrent inserts the sum may match no single
  // moment.
  for (const auto& s : shards_) {
    std::shared_lock lk(s.mu);
    n += s.map.size();
  }
  return n;
}

namespace {
struct GaugeMapView {
  std::vector<std::pair<GaugeKey, uint64_t>> entries;
  void debug_fmt(base::DebugWriter& w) const {
    // A map: {key: value, ...}, in a stable order so the text does not depend on hashing.
    std::string s = "{";
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i) s += ", ";
      s += base::debug_string(entries[i].first);
      s += ": ";
      s += std::to_string(entries[i].second);
    }
    s += "}";
    w.raw(s);
  }
};
}  // namespace

void CacheMetricsStore::debug_fmt(base::DebugWriter& w) const {
  GaugeMapView view;
  for (const auto& s : shards_) {
    std::shared_lock lk(s.mu);
    // Copies keys and values so that sorting and formatting run after the locks are released.
    for (const auto& [k, c] : s.map) view.entries.emplace_back(k, c->load());
  }
  // Orders by name, then labels lexicographically: labels ["a"] come before ["a", "b"]. Keys are
  // unique, so there are no ties.
  std::sort(view.entries.begin(), view.entries.end(), [](const auto& a, const auto& b) {
    return std::tie(a.first.name, a.first.labels) < std::tie(b.first.name, b.first.labels);
  });
  w.record("CacheMetricsStore").field("gauges", view).finish();
}

void InMemoryGauge::debug_fmt(base::DebugWriter& w) const {
  w.tuple("InMemoryGauge").field(get()).finish();
}

void InMemoryGaugeVec::debug_fmt(base::DebugWriter& w) const {
  w.record("InMemoryGaugeVec").field("name", name_).field("store", *store_).finish();
}

std::unique_ptr<InMemoryGauge> InMemoryGaugeVec::in_memory_gauge_for(
    std::span<const std::string> labels) {
  // Copies the labels, so the span need not outlive the call. Asking twice with equal labels gives
  // two gauge objects over one cell.
  return std::make_unique<InMemoryGauge>(
      store_->cell(GaugeKey{name_, std::vector<std::string>(labels.begin(), labels.end())}));
}

std::unique_ptr<MetricGauge> InMemoryGaugeVec::gauge_for(std::span<const std::string> labels) {
  return in_memory_gauge_for(labels);
}

void InMemoryRegistry::debug_fmt(base::DebugWriter& w) const {
  w.record("InMemoryRegistry").field("store", *store_).finish();
}

std::unique_ptr<CounterFamily> InMemoryRegistry::counter_family(std::string_view, std::string_view,
                                                                std::span<const std::string>) {
  return std::make_unique<NoopCounterFamily>();
}

std::unique_ptr<GaugeFamily> InMemoryRegistry::gauge_family(std::string_view name, std::string_view,
                                                            std::span<const std::string>) {
  // Families created under the same name share cells for equal labels, since the key holds neither
  // description nor label names.
  return std::make_unique<InMemoryGaugeVec>(std::string(name), store_);
}

std::unique_ptr<HistogramFamily> InMemoryRegistry::histogram_family(std::string_view,
                                                                    std::string_view,
                                                                    std::span<const std::string>) {
  return std::make_unique<NoopHistogramFamily>();
}

std::unique_ptr<HistogramFamily> InMemoryRegistry::histogram_family_with_buckets(
    std::string_view, std::string_view, std::span<const std::string>, std::span<const double>) {
  return std::make_unique<NoopHistogramFamily>();
}

}  // namespace tolv::cache
