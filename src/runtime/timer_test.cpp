#include "runtime/timer.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "runtime/runtime.hpp"

namespace tolv::runtime {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

TEST(NextTickAfter, IsTheFirstGridInstantAfterNow) {
  const SteadyTime t0{std::chrono::seconds(1000)};
  struct Case {
    milliseconds now_offset;
    milliseconds expected_offset;
  };
  const Case cases[] = {
      {0ms, 100ms},      // at the first tick: the next one
      {1ms, 100ms},      //
      {99ms, 100ms},     //
      {100ms, 200ms},    // exactly on a grid instant: that one has come, the next is due
      {350ms, 400ms},    // late by 2.5 periods: the missed ticks are dropped
      {1000ms, 1100ms},  //
      {-5ms, 100ms},     // a clock before the first tick
  };
  for (const auto& c : cases) {
    EXPECT_EQ(next_tick_after(t0, 100ms, t0 + c.now_offset), t0 + c.expected_offset)
        << "now = t0 + " << c.now_offset.count() << "ms";
  }
}

TEST(PeriodicTimerTest, FirstTickAtOnceThenOnTheGridSkippingMissedTicks) {
  Runtime rt("timer-test", 2);
  auto ticks = block_on(rt.executor(), []() -> asio::awaitable<std::vector<SteadyTime>> {
    auto ex = co_await asio::this_coro::executor;
    PeriodicTimer timer(ex, 20ms);
    std::vector<SteadyTime> t;
    const auto before = std::chrono::steady_clock::now();
    t.push_back(SteadyTime{});
    t.back() = co_await timer.tick();
    EXPECT_GE(t[0], before);
    t.push_back(SteadyTime{});
    t.back() = co_await timer.tick();
    // Stall for several periods: the next tick is the first grid instant after the stall,
    // not a burst of the missed ones.
    std::this_thread::sleep_for(75ms);
    const auto resumed = std::chrono::steady_clock::now();
    t.push_back(SteadyTime{});
    t.back() = co_await timer.tick();
    EXPECT_GT(t[2], resumed);
    t.push_back(SteadyTime{});
    t.back() = co_await timer.tick();
    co_return t;
  }());
  ASSERT_EQ(ticks.size(), 4u);
  auto periods = [&](size_t i) { return (ticks[i] - ticks[0]) / 20ms; };
  for (size_t i = 1; i < ticks.size(); ++i) {
    EXPECT_EQ((ticks[i] - ticks[0]) % 20ms, std::chrono::nanoseconds(0)) << "tick " << i;
  }
  EXPECT_EQ(periods(1), 1);
  EXPECT_GE(periods(2), 5);  // 1 + at least 75ms / 20ms rounded up
  EXPECT_EQ(periods(3), periods(2) + 1);
}

TEST(SleepTest, ResumesOnTheTasksOwnRuntime) {
  Runtime rt("sleep-test", 2);
  bool on_worker = block_on(rt.executor(), [](Runtime& rt) -> asio::awaitable<bool> {
    co_await sleep(1ms);
    co_return rt.in_worker();
  }(rt));
  EXPECT_TRUE(on_worker);
}

}  // namespace
}  // namespace tolv::runtime
