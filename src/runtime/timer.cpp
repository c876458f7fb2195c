/*
 * Suspends tasks on the steady clock and computes the grid a periodic timer follows. The first
 * tick fixes the grid's origin; later ones step from the last instant or, when late, realign to
 * that origin, so delays do not add up.
 */
#include "runtime/timer.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolv::runtime {

asio::awaitable<void> sleep(std::chrono::nanoseconds d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex);
  t.expires_after(d);
  co_await t.async_wait(asio::use_awaitable);
}

SteadyTime next_tick_after(SteadyTime first, std::chrono::nanoseconds period, SteadyTime now) {
  if (now < first) return first + period;
  // Division truncates: with period 100, now at 350 past first gives 3, hence 400, and exactly 100
  // gives 200.
  const auto periods = (now - first) / period;  // whole periods elapsed
  return first + (periods + 1) * period;
}

PeriodicTimer::PeriodicTimer(asio::any_io_executor ex, std::chrono::nanoseconds period)
    : timer_(std::move(ex)), period_(period) {}

asio::awaitable<SteadyTime> PeriodicTimer::tick() {
  const auto now = std::chrono::steady_clock::now();
  if (!first_) {
    first_ = now;
    last_ = now;
    co_return now;
  }
  SteadyTime due = last_ + period_;
  if (due < now) due = next_tick_after(*first_, period_, now);
  timer_.expires_at(due);
  co_await timer_.async_wait(asio::use_awaitable);
  // Set only after the wait, so a cancelled tick does not use up its instant.
  last_ = due;
  co_return due;
}

}  // namespace tolv::runtime
