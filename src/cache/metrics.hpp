// The hybrid cache's pluggable metrics registry.
//
// A cache registers its metric families once, when it is built, and then updates the counters,
// gauges and histograms it obtained from them while it runs. Each family is keyed by label
// values; a cache passes its own name as the first label value, so several caches can report
// into one registry. Every object here may be called from any thread at any time; an
// implementation must make its operations thread-safe and cheap (counters are bumped on hits).
//
// Families and metrics are handed to the cache as owned objects behind these interfaces. The
// no-op implementations keep nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/debug_form.hpp"

namespace tolv::cache {

class MetricCounter {
 public:
  virtual ~MetricCounter() = default;
  virtual void debug_fmt(base::DebugWriter& w) const = 0;
  virtual void increase(uint64_t amount) = 0;
};

class MetricGauge {
 public:
  virtual ~MetricGauge() = default;
  virtual void debug_fmt(base::DebugWriter& w) const = 0;
  virtual void increase(uint64_t amount) = 0;
  virtual void decrease(uint64_t amount) = 0;
  virtual void set(uint64_t amount) = 0;
};

class MetricHistogram {
 public:
  virtual ~MetricHistogram() = default;
  virtual void debug_fmt(base::DebugWriter& w) const = 0;
  virtual void record(double value) = 0;
};

class CounterFamily {
 public:
  virtual ~CounterFamily() = default;
  virtual void debug_fmt(base::DebugWriter& w) const = 0;
  virtual std::unique_ptr<MetricCounter> counter_for(std::span<const std::string> labels) = 0;
};

class GaugeFamily {
 public:
  virtual ~GaugeFamily() = default;
  virtual void debug_fmt(base::DebugWriter& w) const = 0;
  virtual std::unique_ptr<MetricGauge> gauge_for(std::span<const std::string> labels) = 0;
};

class HistogramFamily {
 public:
  virtual ~HistogramFamily() = default;
  virtual void debug_fmt(base::DebugWriter& w) const = 0;
  virtual std::unique_ptr<MetricHistogram> histogram_for(std::span<const std::string> labels) = 0;
};

class MetricsRegistry {
 public:
  virtual ~MetricsRegistry() = default;
  virtual void debug_fmt(base::DebugWriter& w) const = 0;
  virtual std::unique_ptr<CounterFamily> counter_family(
      std::string_view name, std::string_view description,
      std::span<const std::string> label_names) = 0;
  virtual std::unique_ptr<GaugeFamily> gauge_family(std::string_view name,
                                                    std::string_view description,
                                                    std::span<const std::string> label_names) = 0;
  virtual std::unique_ptr<HistogramFamily> histogram_family(
      std::string_view name, std::string_view description,
      std::span<const std::string> label_names) = 0;
  virtual std::unique_ptr<HistogramFamily> histogram_family_with_buckets(
      std::string_view name, std::string_view description, std::span<const std::string> label_names,
      std::span<const double> buckets) = 0;
};

// Stateless families whose metrics ignore what they are given; debug form "Noop".
class NoopCounterFamily final : public CounterFamily {
 public:
  void debug_fmt(base::DebugWriter& w) const override { w.raw("Noop"); }
  std::unique_ptr<MetricCounter> counter_for(std::span<const std::string>) override;
};
class NoopHistogramFamily final : public HistogramFamily {
 public:
  void debug_fmt(base::DebugWriter& w) const override { w.raw("Noop"); }
  std::unique_ptr<MetricHistogram> histogram_for(std::span<const std::string>) override;
};
class NoopGaugeFamily final : public GaugeFamily {
 public:
  void debug_fmt(base::DebugWriter& w) const override { w.raw("Noop"); }
  std::unique_ptr<MetricGauge> gauge_for(std::span<const std::string>) override;
};

}  // namespace tolv::cache
