/*
 * Checks expiry, replacement and fetch-on-miss of the cache against a clock moved by hand, so no
 * test has to sleep. Each test inserts through `insert_now`, shifts the time and reads back; only
 * the last needs a runtime, to drive the coroutine calls to their results.
 */
#include "cache/kv_cache.hpp"

#include <gtest/gtest.h>

#include <expected>

#include "runtime/runtime.hpp"

namespace tolv::cache {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct ManualClock {
  std::shared_ptr<Clock::time_point> now = std::make_shared<Clock::time_point>(Clock::now());
  KvCache<int>::Clock fn() const {
    // Captures the pointer, not the time, so the copy of this function kept by the cache sees
    // every later change of `now`.
    return [n = now] { return *n; };
  }
  void advance(Clock::duration d) const { *now += d; }
};

std::shared_ptr<const int> val(int v) { return std::make_shared<const int>(v); }

TEST(KvCache, LifetimeIsExclusive) {
  ManualClock clock;
  KvCache<int> cache(300s, clock.fn());
  cache.insert_now("acme", val(1));
  clock.advance(299s);
  ASSERT_TRUE(cache.get_now("acme"));
  EXPECT_EQ(**cache.get_now("acme"), 1);
  // Brings the age to exactly 300 s, no longer strictly below the lifetime.
  clock.advance(1s);
  EXPECT_FALSE(cache.get_now("acme"));
  EXPECT_EQ(cache.size(), 1u);  // expired, but still in place
}

TEST(KvCache, ClockBeforeInsertionCountsAsAgeZero) {
  ManualClock clock;
  KvCache<int> cache(1s, clock.fn());
  cache.insert_now("k", val(1));
  *clock.now -= 10s;
  EXPECT_TRUE(cache.get_now("k"));
}

TEST(KvCache, InsertReplacesAndRestartsAge) {
  ManualClock clock;
  KvCache<int> cache(300s, clock.fn());
  cache.insert_now("k", val(1));
  auto held = *cache.get_now("k");
  clock.advance(200s);
  cache.insert_now("k", val(2));
  // Now 400 s after the first insert but 200 s after the second: a hit only because replacing
  // restarted the age.
  clock.advance(200s);
  ASSERT_TRUE(cache.get_now("k"));
  EXPECT_EQ(**cache.get_now("k"), 2);
  EXPECT_EQ(*held, 1);  // a value handed out outlives its replacement
}

TEST(KvCache, GetOrInsertWith) {
  runtime::Runtime rt("kv", 1);
  ManualClock clock;
  KvCache<int> cache(300s, clock.fn());
  cache.insert_now("k", val(1));
  // The entry is still stored but expired, so the next call has to fetch.
  clock.advance(300s);
  int fetches = 0;
  using R = std::expected<std::shared_ptr<const int>, std::string>;
  auto failing = [&]() -> boost::asio::awaitable<R> {
    ++fetches;
    co_return std::unexpected(std::string("down"));
  };
  auto r = runtime::block_on(rt.executor(), cache.get_or_insert_with("k", failing));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "down");
  EXPECT_FALSE(cache.get_now("k"));  // the expired value is not handed out, nor refreshed

  auto ok = [&]() -> boost::asio::awaitable<R> {
    ++fetches;
    co_return val(7);
  };
  auto r2 = runtime::block_on(rt.executor(), cache.get_or_insert_with("k", ok));
  ASSERT_TRUE(r2);
  EXPECT_EQ(**r2, 7);
  // Answered from the entry the previous call inserted, so `fetches` stays at 2: one failed, one
  // successful.
  auto r3 = runtime::block_on(rt.executor(), cache.get_or_insert_with("k", ok));
  EXPECT_EQ(**r3, 7);
  EXPECT_EQ(fetches, 2);
  auto got = runtime::block_on(rt.executor(), cache.get("k"));
  ASSERT_TRUE(got);
  EXPECT_EQ(**got, 7);
}

}  // namespace
}  // namespace tolv::cache
