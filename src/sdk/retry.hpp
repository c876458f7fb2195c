// Retry settings and the exponential back-off schedule shared by the VCS and REST clients.
//
// One `Backoff` belongs to one call (or one page request) and is never shared: it reads the
// monotonic clock once when created and grants delays while the call's time budget lasts.
// Which failures are transient, and what is logged around a retry, is the caller's business.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "base/debug_form.hpp"

namespace tolv::sdk {

struct RetryConfig {
  std::chrono::nanoseconds initial_interval = std::chrono::milliseconds(100);
  std::chrono::nanoseconds max_interval = std::chrono::seconds(10);
  double multiplier = 2.0;
  // Time budget of one call from its start; absent means no budget.
  std::optional<std::chrono::nanoseconds> max_elapsed_time = std::chrono::seconds(30);
  // Relative half-width of the random spread around the nominal delay.
  double randomization_factor = 0.25;

  // RetryConfig { initial_interval: 100ms, max_interval: 10s, multiplier: 2.0, ... }
  void debug_fmt(base::DebugWriter& w) const;
};

class Backoff {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // A number in [0, 1).
  using Random = std::function<double()>;

  // Reads the clock now as the call's start. Without a clock or a random source, the steady
  // clock and a generator local to the calling thread are used.
  explicit Backoff(const RetryConfig& config, Clock clock = {}, Random random = {});

  // The delay before the next attempt, or nothing when the call is to give up. Each call
  // advances the nominal interval.
  std::optional<std::chrono::nanoseconds> next_delay();

  std::chrono::nanoseconds current_interval() const { return interval_; }

 private:
  std::chrono::steady_clock::time_point now() const;

  RetryConfig config_;
  Clock clock_;
  Random random_;
  std::chrono::nanoseconds interval_;
  std::chrono::steady_clock::time_point start_;
};

// A uniformly distributed number in [0, 1) from 53 random bits of a thread-local generator.
double thread_local_unit_random();

}  // namespace tolv::sdk
