#include "base/trim.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tolv::base {
namespace {

using std::chrono::milliseconds;
using TrimClock = std::chrono::steady_clock;

// When each of two markers last ran before a trim, as the trimming thread's `first`.
std::atomic<int> marker_a_runs{0};
std::atomic<int> marker_b_runs{0};
std::atomic<TrimClock::rep> marker_a_at{0};
std::atomic<TrimClock::rep> marker_b_at{0};
void marker_a() noexcept {
  marker_a_at.store(TrimClock::now().time_since_epoch().count());
  marker_a_runs.fetch_add(1);
}
void marker_b() noexcept {
  marker_b_at.store(TrimClock::now().time_since_epoch().count());
  marker_b_runs.fetch_add(1);
}

// Waits up to `limit` for `runs` to reach `count`; answers whether it did.
bool wait_for_runs(const std::atomic<int>& runs, int count, milliseconds limit) {
  for (auto end = TrimClock::now() + limit; TrimClock::now() < end;) {
    if (runs.load() >= count) return true;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return runs.load() >= count;
}

milliseconds since(const std::atomic<TrimClock::rep>& at, TrimClock::time_point from) {
  return std::chrono::duration_cast<milliseconds>(
      TrimClock::time_point(TrimClock::duration(at.load())) - from);
}

// A trim of either kind never runs while a call runs (short of the longest wait): a calls-idle one
// runs soon after the last call's end (within the gap after the last trim), a quiet one once
// kTrimQuiet passed after it.
TEST(Trim, TrimsWaitForTheCallsRunning) {
  struct Case {
    const char* name;
    void (*ask)(void (*)() noexcept) noexcept;
    milliseconds least_after_end;
    milliseconds most_after_end;
  };
  const Case cases[] = {
      {"calls idle", trim_when_calls_idle, milliseconds(0), kTrimGap + milliseconds(2000)},
      {"quiet", trim_when_quiet, kTrimQuiet, kTrimQuiet + milliseconds(3000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = marker_a_runs.load();
    call_started();
    c.ask(marker_a);
    std::this_thread::sleep_for(kTrimQuiet + milliseconds(300));
    EXPECT_EQ(marker_a_runs.load(), before) << "ran while a call ran";
    const auto ended = TrimClock::now();
    call_ended();
    ASSERT_TRUE(wait_for_runs(marker_a_runs, before + 1, c.most_after_end + milliseconds(1000)));
    const milliseconds after = since(marker_a_at, ended);
    EXPECT_GE(after, c.least_after_end);
    EXPECT_LE(after, c.most_after_end);
  }
}

// A quiet trim asked for beside a calls-idle one waits for its quiet, and each `first` runs once
// however often it was asked for.
TEST(Trim, AQuietTrimOutwaitsACallsIdleOneAndRequestsMeanwhileAreOne) {
  // Past the gap a calls-idle trim keeps after the last trim.
  for (const auto end = TrimClock::now() + std::chrono::seconds(15);
       trim_pending() && TrimClock::now() < end;) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  std::this_thread::sleep_for(kTrimGap);
  const int a = marker_a_runs.load(), b = marker_b_runs.load();
  const auto asked = TrimClock::now();
  for (int i = 0; i < 3; ++i) {
    trim_when_quiet(marker_a);
    trim_when_calls_idle(marker_b);
  }
  ASSERT_TRUE(wait_for_runs(marker_b_runs, b + 1, milliseconds(5000)));
  ASSERT_TRUE(wait_for_runs(marker_a_runs, a + 1, kTrimLatest));
  EXPECT_LT(marker_b_at.load(), marker_a_at.load()) << "the calls-idle trim waited for the quiet";
  EXPECT_GE(since(marker_a_at, asked), kTrimQuiet);
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(marker_a_runs.load(), a + 1);
  EXPECT_EQ(marker_b_runs.load(), b + 1);
}

// A process whose calls never end still gets its trim, by kTrimLatest.
TEST(Trim, ACallThatNeverEndsHoldsATrimOnlySoLong) {
  const int before = marker_a_runs.load();
  call_started();
  const auto asked = TrimClock::now();
  trim_when_quiet(marker_a);
  const bool ran = wait_for_runs(marker_a_runs, before + 1, kTrimLatest + milliseconds(2000));
  call_ended();
  ASSERT_TRUE(ran);
  EXPECT_GE(since(marker_a_at, asked), kTrimLatest);
}

}  // namespace
}  // namespace tolv::base
