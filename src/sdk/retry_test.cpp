/*
 * Tests the retry schedule that Backoff hands out, one next_delay() call at a time. Each fixed
 * case injects a hand-moved clock and a constant in place of the random source, so interval
 * growth, spread and time budget can be checked apart and to the nanosecond. Nothing sleeps: a
 * test moves FakeClock itself to stand for time spent. An empty result from next_delay() means
 * that the retries are over.
 */
#include "sdk/retry.hpp"

#include <gtest/gtest.h>

namespace tolv::sdk {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// A hand-moved monotonic clock.
struct FakeClock {
  steady_clock::time_point t{};
  // The returned function reads this object through `this`, so the FakeClock must stay in place
  // for as long as the Backoff uses it.
  Backoff::Clock fn() {
    return [this] { return t; };
  }
};

// With a factor of 0 the delay equals the nominal interval, which makes exact comparisons
// possible.
RetryConfig no_spread() {
  RetryConfig c;
  c.randomization_factor = 0;
  return c;
}

TEST(Backoff, NominalScheduleWithoutSpread) {
  FakeClock clock;
  Backoff b(no_spread(), clock.fn(), [] { return 0.0; });
  // Each interval doubles until 12.8 s would pass the 10 s cap, which then repeats.
  const nanoseconds expected[] = {100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 6400ms, 10s, 10s};
  for (auto e : expected) EXPECT_EQ(b.next_delay(), e);
}

TEST(Backoff, SpreadBounds) {
  FakeClock clock;
  // r = 0 gives c - d, r close to 1 gives c + d + 1 (exclusive).
  EXPECT_EQ(Backoff(RetryConfig{}, clock.fn(), [] { return 0.0; }).next_delay(), 75ms);
  // With c = 100 ms and d = 25 ms, the middle of the range is 100 ms plus half a nanosecond, and
  // the half is dropped.
  EXPECT_EQ(Backoff(RetryConfig{}, clock.fn(), [] { return 0.5; }).next_delay(), 100ms);
  const auto top = Backoff(RetryConfig{}, clock.fn(), [] { return 1.0 - 0x1p-53; }).next_delay();
  EXPECT_GE(*top, 125ms);  // the range is [c - d, c + d + 1ns)
  EXPECT_LE(*top, 125ms + 1ns);
  for (int i = 0; i < 200; ++i) {
    // This one runs on the default clock and random source, so only the bounds can be checked.
    Backoff b{RetryConfig{}};
    const auto d = b.next_delay();
    ASSERT_TRUE(d.has_value());
    EXPECT_GE(*d, 75ms);
    EXPECT_LE(*d, 125ms + 1ns);
  }
}

TEST(Backoff, ActualDelayMayExceedMaxIntervalBySpreadOnly) {
  FakeClock clock;
  RetryConfig c;
  c.max_elapsed_time.reset();
  Backoff b(c, clock.fn(), [] { return 1.0 - 0x1p-53; });
  nanoseconds last{};
  for (int i = 0; i < 12; ++i) last = *b.next_delay();
  // The spread is not fed back into the interval: 10 s stays 10 s while the delay reaches 10 s +
  // 2.5 s.
  EXPECT_EQ(b.current_interval(), 10s);
  EXPECT_GE(last, 12500ms);
  EXPECT_LE(last, 12500ms + 1ns);
}

TEST(Backoff, GivesUpAtTheTimeBudget) {
  FakeClock clock;
  Backoff b(no_spread(), clock.fn(), [] { return 0.0; });
  clock.t += 29'900ms;
  EXPECT_EQ(b.next_delay(), 100ms);  // ends exactly at 30 s: granted
  clock.t += 50ms;
  EXPECT_EQ(b.next_delay(), std::nullopt);  // would end at 30.15 s
  clock.t += 100ms;
  EXPECT_EQ(b.next_delay(), std::nullopt);  // past 30 s: no delay at all
}

TEST(Backoff, AttemptCountWhenEveryAttemptFailsAtOnce) {
  FakeClock clock;
  Backoff b(no_spread(), clock.fn(), [] { return 0.0; });
  int retries = 0;
  while (auto d = b.next_delay()) {
    // Only the waits move the clock, as if each attempt took no time.
    clock.t += *d;
    ++retries;
  }
  // 12.7 s after seven retries, 22.7 s after eight; the ninth would end at 32.7 s.
  EXPECT_EQ(retries, 8);
}

TEST(Backoff, NoBudgetAlwaysGrants) {
  FakeClock clock;
  RetryConfig c = no_spread();
  c.max_elapsed_time.reset();
  Backoff b(c, clock.fn(), [] { return 0.0; });
  clock.t += hours(1000);
  EXPECT_EQ(b.next_delay(), 100ms);
}

TEST(Backoff, ClockReadingEarlierThanStartCountsAsZero) {
  FakeClock clock;
  clock.t += 10s;
  Backoff b(no_spread(), clock.fn(), [] { return 0.0; });
  // Elapsed time would come out as -5 s here.
  clock.t -= 5s;
  EXPECT_EQ(b.next_delay(), 100ms);
}

TEST(RetryConfig, DebugFormAndDelayText) {
  EXPECT_EQ(base::debug_string(RetryConfig{}),
            "RetryConfig { initial_interval: 100ms, max_interval: 10s, multiplier: 2.0, "
            "max_elapsed_time: Some(30s), randomization_factor: 0.25 }");
  RetryConfig c;
  c.max_elapsed_time.reset();
  EXPECT_NE(base::debug_string(c).find("max_elapsed_time: None"), std::string::npos);
  EXPECT_EQ(base::duration_text(103'250'000ns), "103.25ms");
}

}  // namespace
}  // namespace tolv::sdk
