/*
 * Exercises gauges, counters and histograms obtained from an InMemoryRegistry and checks what
 * reaches the CacheMetricsStore behind it. Each test builds its own fixture, changes metrics
 * through their handles and reads the result back from the store by family name and label values.
 * The remaining tests cover the debug text and increases from several threads.
 */
#include "cache/metrics_store.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tolv::cache {
namespace {

struct MetricsFixture {
  std::shared_ptr<CacheMetricsStore> store = std::make_shared<CacheMetricsStore>();
  // Members are initialized in declaration order, so store must stay above registry, which takes
  // it as its argument.
  InMemoryRegistry registry{store};
  std::unique_ptr<GaugeFamily> family(std::string_view name) {
    const std::string labels[] = {"name"};
    return registry.gauge_family(name, "description", labels);
  }
};

std::vector<std::string> labels(std::initializer_list<const char*> l) {
  return {l.begin(), l.end()};
}

TEST(CacheMetricsStore, SameLabelsShareOneCell) {
  MetricsFixture f;
  auto fam = f.family("usage");
  auto a = fam->gauge_for(labels({"trees"}));
  auto b = fam->gauge_for(labels({"trees"}));
  a->increase(5);
  EXPECT_EQ(f.store->value(GaugeKey{"usage", labels({"trees"})}), 5u);
  b->increase(1);
  EXPECT_EQ(base::debug_string(*a), "InMemoryGauge(6)");
}

TEST(CacheMetricsStore, OtherOrderOrOtherFamilyIsAnotherCell) {
  MetricsFixture f;
  f.family("usage")->gauge_for(labels({"a", "b"}))->set(1);
  f.family("usage")->gauge_for(labels({"b", "a"}))->set(2);
  f.family("other")->gauge_for(labels({"a", "b"}))->set(3);
  // The families and gauges above were temporaries that ended with their statements, so these
  // values can only come from the store. Making "usage" twice did not reset its first cell.
  EXPECT_EQ(f.store->value(GaugeKey{"usage", labels({"a", "b"})}), 1u);
  EXPECT_EQ(f.store->value(GaugeKey{"usage", labels({"b", "a"})}), 2u);
  EXPECT_EQ(f.store->value(GaugeKey{"other", labels({"a", "b"})}), 3u);
  EXPECT_EQ(f.store->size(), 3u);
}

TEST(CacheMetricsStore, GaugeArithmeticWraps) {
  MetricsFixture f;
  auto g = f.family("g")->gauge_for(labels({"x"}));
  EXPECT_EQ(f.store->value(GaugeKey{"g", labels({"x"})}), 0u);
  g->decrease(1);
  // The gauge is unsigned: 0 - 1 wraps to 2^64 - 1 instead of stopping at 0.
  EXPECT_EQ(f.store->value(GaugeKey{"g", labels({"x"})}), 18446744073709551615ull);
  g->set(10);
  g->increase(5);
  EXPECT_EQ(f.store->value(GaugeKey{"g", labels({"x"})}), 15u);
}

TEST(CacheMetricsStore, CountersAndHistogramsKeepNothing) {
  MetricsFixture f;
  const std::string names[] = {"name"};
  const double buckets[] = {0.1, 1.0};
  auto c = f.registry.counter_family("c", "d", names);
  auto h = f.registry.histogram_family("h", "d", names);
  auto hb = f.registry.histogram_family_with_buckets("hb", "d", names, buckets);
  c->counter_for(labels({"x"}))->increase(7);
  h->histogram_for(labels({"x"}))->record(1.5);
  hb->histogram_for(labels({"x"}))->record(0.5);
  // Three metrics were written, yet no cell exists, because only gauges take room in the store.
  EXPECT_EQ(f.store->size(), 0u);
  EXPECT_EQ(base::debug_string(*c), "Noop");
  EXPECT_EQ(base::debug_string(*hb), "Noop");
}

TEST(CacheMetricsStore, DebugForms) {
  MetricsFixture f;
  auto fam = f.family("usage");
  fam->gauge_for(labels({"trees"}))->set(5);
  EXPECT_EQ(base::debug_string(*f.store),
            "CacheMetricsStore { gauges: {GaugeKey { name: \"usage\", labels: [\"trees\"] }: 5} }");
  EXPECT_EQ(base::debug_string(f.registry),
            "InMemoryRegistry { store: CacheMetricsStore { gauges: {GaugeKey { name: \"usage\", "
            "labels: [\"trees\"] }: 5} } }");
  // Only the beginning is compared; the text after "store: " is left open.
  EXPECT_TRUE(base::debug_string(*fam).starts_with("InMemoryGaugeVec { name: \"usage\", store: "));
}

TEST(CacheMetricsStore, ConcurrentIncreasesAreAtomic) {
  MetricsFixture f;
  auto fam = f.family("n");
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    // Each thread asks for the gauge itself, so the first lookups of the cell may race as well as
    // the increases. The lambda holds references to locals, which is why all threads are joined
    // before the read: 8 x 10000 = 80000, with no increase lost.
    ts.emplace_back([&] {
      auto g = fam->gauge_for(labels({"x"}));
      for (int i = 0; i < 10000; ++i) g->increase(1);
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(f.store->value(GaugeKey{"n", labels({"x"})}), 80000u);
}

}  // namespace
}  // namespace tolv::cache
