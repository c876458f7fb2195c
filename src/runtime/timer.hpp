// Sleeping and a periodic timer that skips missed ticks.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <optional>

namespace tolv::runtime {

namespace asio = boost::asio;
using SteadyTime = std::chrono::steady_clock::time_point;

// Suspends the calling task for `d` on its own executor. A cancellation throws
// operation_aborted.
asio::awaitable<void> sleep(std::chrono::nanoseconds d);

// The first instant of the grid `first + k * period` (k ≥ 1) that lies after `now`.
// REQUIRES: period > 0.
SteadyTime next_tick_after(SteadyTime first, std::chrono::nanoseconds period, SteadyTime now);

// Ticks on the grid `first + k * period`, where `first` is the instant of the first `tick`,
// which completes at once. Each later tick completes at the next grid instant; when the caller
// comes late (a grid instant passed before it asked), the ticks it missed are dropped and the
// next tick is the first grid instant after the present moment. Belongs to one task.
class PeriodicTimer {
 public:
  // REQUIRES: period > 0.
  PeriodicTimer(asio::any_io_executor ex, std::chrono::nanoseconds period);

  // Waits for the next tick and answers its scheduled instant. A cancellation throws
  // operation_aborted and leaves the grid unchanged.
  asio::awaitable<SteadyTime> tick();

  std::chrono::nanoseconds period() const { return period_; }

 private:
  asio::steady_timer timer_;
  std::chrono::nanoseconds period_;
  std::optional<SteadyTime> first_;
  SteadyTime last_{};
};

}  // namespace tolv::runtime
