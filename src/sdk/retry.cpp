// The back-off computation.
#include "sdk/retry.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

namespace tolv::sdk {
namespace {

// A float count of nanoseconds as a duration: truncated toward zero, negative gives zero,
// beyond the representable range gives the largest duration.
std::chrono::nanoseconds to_duration(double ns) {
  // Written as a negation so that NaN also gives zero.
  if (!(ns > 0)) return std::chrono::nanoseconds(0);
  constexpr auto kMax = std::numeric_limits<int64_t>::max();
  // As a double, kMax rounds up to 2^63, which does not fit int64_t; the >= keeps that value away
  // from the cast below.
  if (ns >= static_cast<double>(kMax)) return std::chrono::nanoseconds(kMax);
  return std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

}  // namespace

void RetryConfig::debug_fmt(base::DebugWriter& w) const {
  w.record("RetryConfig")
      .field("initial_interval", initial_interval)
      .field("max_interval", max_interval)
      .field("multiplier", multiplier)
      .field("max_elapsed_time", max_elapsed_time)
      .field("randomization_factor", randomization_factor)
      .finish();
}

double thread_local_unit_random() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  // The 53 bits left by the shift fit a double exactly, and the largest result is 1 - 2^-53, so 1
  // is never returned.
  return static_cast<double>(gen() >> 11) * 0x1.0p-53;
}

// clock_ must be initialized before start_, whose now() call uses it.
Backoff::Backoff(const RetryConfig& config, Clock clock, Random random)
    : config_(config),
      clock_(std::move(clock)),
      random_(std::move(random)),
      interval_(config.initial_interval),
      start_(now()) {}

std::chrono::steady_clock::time_point Backoff::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

std::optional<std::chrono::nanoseconds> Backoff::next_delay() {
  const auto t = now();
  // A clock that steps back counts as no time passed.
  const auto elapsed = t > start_ ? std::chrono::duration_cast<std::chrono::nanoseconds>(t - start_)
                                  : std::chrono::nanoseconds(0);
  if (config_.max_elapsed_time && elapsed > *config_.max_elapsed_time) return std::nullopt;

  const double r = random_ ? random_() : thread_local_unit_random();
  const double c = static_cast<double>(interval_.count());
  const double d = config_.randomization_factor * c;
  // With c = 100 ms and d = 25 ms, r moves the delay between 75 ms and 125 ms; the extra
  // nanosecond lets the upper end survive truncation.
  const double x = (c - d) + r * ((c + d) - (c - d) + 1);
  const auto delay = to_duration(x);

  const double max_ns = static_cast<double>(config_.max_interval.count());
  // Compared before multiplying, so growth stops at the maximum: with the defaults 6.4 s is at
  // least 10 s / 2, and the next interval is 10 s, not 12.8 s.
  interval_ = c >= max_ns / config_.multiplier ? config_.max_interval
                                                : to_duration(c * config_.multiplier);

  // A delay that would end past the budget is refused now: 25 s elapsed plus 8 s exceeds 30 s. The
  // interval has already advanced.
  if (config_.max_elapsed_time && elapsed + delay > *config_.max_elapsed_time) return std::nullopt;
  return delay;
}

}  // namespace tolv::sdk
