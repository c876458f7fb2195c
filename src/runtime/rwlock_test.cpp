#include "runtime/rwlock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <random>
#include <thread>

#include "runtime/runtime.hpp"
#include "runtime/timer.hpp"

namespace tolv::runtime {
namespace {

using namespace std::chrono_literals;
using Lock = RwLock<int>;

// Spins (yielding) until `pred` holds; the waits here are ordering points, not time limits.
template <class P>
void wait_until(P pred) {
  while (!pred()) std::this_thread::yield();
}

template <class T>
bool ready(std::future<T>& f) {
  return f.wait_for(0s) == std::future_status::ready;
}

class RwLockTest : public ::testing::Test {
 protected:
  template <class T>
  std::future<T> start(asio::awaitable<T> task) {
    return asio::co_spawn(rt_.executor(), std::move(task), asio::use_future);
  }
  Runtime rt_{"rwlock-test", 4};
  Lock lock_{0};
};

TEST_F(RwLockTest, ReadersShareUpgradableSharesWithReadersWriterExcludesAll) {
  auto r1 = lock_.try_read();
  auto r2 = lock_.try_read();
  ASSERT_TRUE(r1 && r2);
  auto u = lock_.try_upgradable_read();
  ASSERT_TRUE(u);
  EXPECT_FALSE(lock_.try_upgradable_read());  // one upgradable holder at a time
  EXPECT_FALSE(lock_.try_write());
  EXPECT_TRUE(lock_.try_read());
  r1.reset();
  r2.reset();
  u.reset();
  auto w = lock_.try_write();
  ASSERT_TRUE(w);
  EXPECT_FALSE(lock_.try_read());
  EXPECT_FALSE(lock_.try_upgradable_read());
}

TEST_F(RwLockTest, UpgradeWaitsForPresentReadersAndAdmitsNoNewOnes) {
  auto reader = lock_.try_read();
  auto up = lock_.try_upgradable_read();
  ASSERT_TRUE(reader && up);

  auto upgraded = start(UpgradableGuard<int>::upgrade(std::move(*up)));
  wait_until([&] { return lock_.snapshot().writer_pending; });
  EXPECT_FALSE(ready(upgraded));
  EXPECT_FALSE(lock_.try_read()) << "a pending upgrade must hold new readers back";
  auto late_reader = start([](Lock l) -> asio::awaitable<int> {
    auto g = co_await l.read();
    co_return *g;
  }(lock_));

  reader.reset();  // the last present reader leaves: the upgrade completes
  WriteGuard<int> w = upgraded.get();
  *w = 7;
  EXPECT_FALSE(ready(late_reader));

  // A writer queued now must not slip in at the downgrade.
  auto writer = start([](Lock l) -> asio::awaitable<int> {
    auto g = co_await l.write();
    *g += 1;
    co_return *g;
  }(lock_));
  wait_until([&] { return lock_.snapshot().waiting == 2; });

  auto back = WriteGuard<int>::downgrade(std::move(w));
  EXPECT_EQ(late_reader.get(), 7);  // readers are let in at the downgrade
  EXPECT_EQ(*back, 7);
  EXPECT_FALSE(ready(writer));
  back.reset();
  EXPECT_EQ(writer.get(), 8);
}

TEST_F(RwLockTest, WriterWaitsBehindUpgradableHolderThenForReaders) {
  auto up = lock_.try_upgradable_read();
  ASSERT_TRUE(up);
  auto writer = start([](Lock l) -> asio::awaitable<int> {
    auto g = co_await l.write();
    co_return ++*g;
  }(lock_));
  wait_until([&] { return lock_.snapshot().waiting == 1; });
  // While it waits for the upgradable holder, readers still come and go.
  auto reader = lock_.try_read();
  ASSERT_TRUE(reader);

  up.reset();  // the writer now owns the exclusive side and waits for the reader
  wait_until([&] { return lock_.snapshot().writer_pending; });
  EXPECT_FALSE(lock_.try_read());
  EXPECT_FALSE(lock_.try_upgradable_read());
  EXPECT_FALSE(ready(writer));
  reader.reset();
  EXPECT_EQ(writer.get(), 1);
}

TEST_F(RwLockTest, ExclusiveRequestsAreServedInArrivalOrder) {
  auto w = lock_.try_write();
  std::vector<std::future<int>> order;
  std::atomic<int> seq{0};
  for (int i = 0; i < 5; ++i) {
    auto task = [](Lock l, int i, std::atomic<int>& seq) -> asio::awaitable<int> {
      if (i % 2) {
        auto g = co_await l.upgradable_read();
        co_return seq++;
      }
      auto g = co_await l.write();
      co_return seq++;
    };
    order.push_back(start(task(lock_, i, seq)));
    wait_until([&] { return lock_.snapshot().waiting == size_t(i + 1); });
  }
  w.reset();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(order[i].get(), i);
}

TEST_F(RwLockTest, CancelledWaitsLeaveTheLockConsistent) {
  using namespace asio::experimental::awaitable_operators;
  auto up = lock_.try_upgradable_read();
  auto reader = lock_.try_read();
  // A waiting upgradable request and a waiting direct writer, both given up.
  auto gave_up = start([](Lock l) -> asio::awaitable<int> {
    auto a = co_await (l.upgradable_read() || sleep(5ms));
    auto b = co_await (l.write() || sleep(5ms));
    co_return static_cast<int>(a.index() + b.index());
  }(lock_));
  EXPECT_EQ(gave_up.get(), 2);
  EXPECT_EQ(lock_.snapshot().waiting, 0u);

  // A pending upgrade (waiting for the reader) given up: back to upgradable, readers admitted,
  // and the upgradable read itself released as the upgrade unwinds.
  auto cancelled_upgrade = start([](UpgradableGuard<int> g) -> asio::awaitable<int> {
    auto r = co_await (UpgradableGuard<int>::upgrade(std::move(g)) || sleep(5ms));
    co_return static_cast<int>(r.index());
  }(std::move(*up)));
  EXPECT_EQ(cancelled_upgrade.get(), 1);
  auto s = lock_.snapshot();
  EXPECT_FALSE(s.writer_pending || s.writer || s.upgradable);
  EXPECT_TRUE(lock_.try_read());
  reader.reset();
  EXPECT_TRUE(lock_.try_write());
}

TEST_F(RwLockTest, GuardsMoveAcrossThreadsAndKeepTheValueAlive) {
  std::optional<WriteGuard<int>> guard;
  {
    Lock local(41);
    guard.emplace(start(local.write()).get());
  }  // the last handle is gone; the guard keeps lock and value alive
  std::thread other([&] {
    **guard += 1;
    EXPECT_EQ(**guard, 42);
    guard.reset();  // released on another thread than the one that acquired it
  });
  other.join();
}

// Thousands of tasks on several threads take every mode, upgrade and downgrade, suspending
// inside their sections; the counters check the exclusion rules at every step.
TEST_F(RwLockTest, StressKeepsTheModeInvariants) {
  struct Counters {
    std::atomic<int> readers{0}, upgradable{0}, writers{0}, violations{0};
    std::atomic<int> writes{0};
  };
  Counters c;
  RwLock<int64_t> lock(0);
  constexpr int kTasks = 4000;

  auto check = [&c] {
    const int w = c.writers.load(), u = c.upgradable.load(), r = c.readers.load();
    if (w > 1 || u > 1 || (w == 1 && (r > 0 || u > 0))) c.violations++;
  };
  auto task = [&](int i) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto hop = [&] { return asio::post(ex, asio::use_awaitable); };
    switch (i % 4) {
      case 0: {
        auto g = co_await lock.read();
        c.readers++;
        check();
        co_await hop();
        check();
        c.readers--;
        break;
      }
      case 1: {
        auto g = co_await lock.write();
        c.writers++;
        check();
        const int64_t v = *g;
        co_await hop();
        *g = v + 1;  // lost updates would show in the total
        c.writes++;
        check();
        c.writers--;
        break;
      }
      case 2: {
        auto u = co_await lock.upgradable_read();
        c.upgradable++;
        check();
        co_await hop();
        c.upgradable--;
        auto w = co_await UpgradableGuard<int64_t>::upgrade(std::move(u));
        c.writers++;
        check();
        const int64_t v = *w;
        co_await hop();
        *w = v + 1;
        c.writes++;
        c.writers--;
        auto back = WriteGuard<int64_t>::downgrade(std::move(w));
        c.upgradable++;
        check();
        co_await hop();
        c.upgradable--;
        break;
      }
      default: {
        auto u = co_await lock.upgradable_read();
        c.upgradable++;
        check();
        co_await hop();
        c.upgradable--;
      }
    }
  };
  std::vector<std::future<void>> all;
  for (int i = 0; i < kTasks; ++i) all.push_back(start(task(i)));
  for (auto& f : all) f.get();
  EXPECT_EQ(c.violations.load(), 0);
  EXPECT_EQ(c.writes.load(), kTasks / 2);
  EXPECT_EQ(*lock.try_read().value(), kTasks / 2);
  auto s = lock.snapshot();
  EXPECT_EQ(s.readers + s.waiting, 0u);
  EXPECT_FALSE(s.upgradable || s.writer || s.writer_pending);
}

}  // namespace
}  // namespace tolv::runtime
