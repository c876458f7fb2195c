// Notify, semaphore, watch, broadcast, mpsc, one-shot and select under real concurrency.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "runtime/broadcast.hpp"
#include "runtime/join_set.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/notify.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/recv_until.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/timer.hpp"
#include "runtime/watch.hpp"

namespace tolv::runtime {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

class ChannelsTest : public ::testing::Test {
 protected:
  template <class T>
  std::future<T> start(asio::awaitable<T> task) {
    return asio::co_spawn(rt_.executor(), std::move(task), asio::use_future);
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    return start(std::move(task)).get();
  }
  // True when `wait` completes before a short timer: used only to show that something is
  // still waiting (a wrongly completed wait is caught whatever the timing).
  static asio::awaitable<bool> completes_soon(asio::awaitable<void> wait) {
    auto r = co_await (std::move(wait) || sleep(20ms));
    co_return r.index() == 0;
  }
  Runtime rt_{"chan-test", 4};
};

TEST_F(ChannelsTest, NotifyStoresOnePermitForAnyNumberOfSignals) {
  Notify n;
  n.notify_one();
  n.notify_one();
  n.notify_one();
  EXPECT_TRUE(run(completes_soon(n.notified())));
  EXPECT_FALSE(run(completes_soon(n.notified()))) << "only one permit may be stored";
}

TEST_F(ChannelsTest, NotifyWakesWaitersFromOtherThreads) {
  Notify n;
  constexpr int kWaiters = 200;
  std::atomic<int> woken{0};
  std::vector<std::future<void>> all;
  for (int i = 0; i < kWaiters; ++i) {
    all.push_back(start([](Notify n, std::atomic<int>& w) -> asio::awaitable<void> {
      co_await n.notified();
      w++;
    }(n, woken)));
  }
  std::thread signaller([&] {
    while (woken.load() < kWaiters) {
      n.notify_one();
      std::this_thread::yield();
    }
  });
  for (auto& f : all) f.get();
  signaller.join();
  EXPECT_EQ(woken.load(), kWaiters);
}

TEST_F(ChannelsTest, SemaphoreBoundsConcurrentHolders) {
  Semaphore sem(3);
  std::atomic<int> inside{0}, most{0};
  auto task = [&]() -> asio::awaitable<void> {
    auto permit = co_await sem.acquire();
    const int now = ++inside;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
    --inside;
  };
  std::vector<std::future<void>> all;
  for (int i = 0; i < 2000; ++i) all.push_back(start(task()));
  for (auto& f : all) f.get();
  EXPECT_LE(most.load(), 3);
  EXPECT_EQ(sem.available_permits(), 3u);
}

TEST_F(ChannelsTest, SemaphoreTryAcquireAndPermitRelease) {
  Semaphore sem(1);
  auto p = sem.try_acquire();
  ASSERT_TRUE(p);
  EXPECT_FALSE(sem.try_acquire());
  auto waiter = start(sem.acquire());
  p.reset();  // hands the permit to the waiter
  auto q = waiter.get();
  EXPECT_EQ(sem.available_permits(), 0u);
  q.forget();
  EXPECT_EQ(sem.available_permits(), 0u);
  sem.add_permits(2);
  EXPECT_EQ(sem.available_permits(), 2u);
}

TEST_F(ChannelsTest, WatchCoalescesChangesAndClosesWithTheSender) {
  auto [tx, rx] = make_watch<int>(0);
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(tx.send(2));
  EXPECT_TRUE(tx.send(3));
  auto rx2 = rx;  // a copy has seen what the original has seen
  EXPECT_TRUE(run(rx.changed()));
  EXPECT_EQ(rx.borrow(), 3);
  // Three sends were one change.
  EXPECT_FALSE(run(completes_soon(
      [](WatchReceiver<int>& r) -> asio::awaitable<void> { co_await r.changed(); }(rx))));

  // A waiting receiver on another thread is woken by a send.
  auto waiting = start([](WatchReceiver<int> r) -> asio::awaitable<int> {
    co_await r.changed();
    co_return r.borrow();
  }(rx));
  std::this_thread::sleep_for(5ms);
  tx.send(4);
  EXPECT_EQ(waiting.get(), 4);

  // Closing: an unseen value is still reported once, then the end.
  tx.send(5);
  { auto gone = std::move(tx); }
  EXPECT_TRUE(run(rx2.changed()));
  EXPECT_EQ(rx2.borrow(), 5);
  EXPECT_FALSE(run(rx2.changed()));
  EXPECT_TRUE(run(rx.changed()));
  EXPECT_FALSE(run(rx.changed()));
}

TEST_F(ChannelsTest, WatchSendWithoutReceiversLeavesTheValue) {
  auto [tx, rx] = make_watch<int>(10);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_FALSE(tx.send(11));
  auto again = tx.subscribe();
  EXPECT_EQ(again.borrow(), 10);
  EXPECT_FALSE(again.has_changed());
  EXPECT_EQ(tx.send_replace(12), 10);
  EXPECT_TRUE(again.has_changed());
}

TEST_F(ChannelsTest, BroadcastTellsASlowReceiverHowManyItMissed) {
  BroadcastSender<int> tx(4);
  EXPECT_EQ(tx.send(-1), 0u) << "nobody listens: dropped";
  auto slow = tx.subscribe();
  auto other = tx.subscribe();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(tx.send(i), 2u);

  auto first = run(slow.recv());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, BroadcastRecvError::Kind::Lagged);
  EXPECT_EQ(first.error().missed, 6u);
  EXPECT_EQ(base::debug_string(first.error()), "Lagged(6)");
  for (int i = 6; i < 10; ++i) EXPECT_EQ(run(slow.recv()).value(), i);
  EXPECT_EQ(slow.try_recv().error().kind, BroadcastRecvError::Kind::Empty);

  // Closing lets receivers drain what is kept first.
  { auto gone = std::move(tx); }
  EXPECT_EQ(run(other.recv()).error().kind, BroadcastRecvError::Kind::Lagged);
  for (int i = 6; i < 10; ++i) EXPECT_EQ(run(other.recv()).value(), i);
  EXPECT_EQ(run(other.recv()).error().kind, BroadcastRecvError::Kind::Closed);
  EXPECT_EQ(run(slow.recv()).error().kind, BroadcastRecvError::Kind::Closed);
}

TEST_F(ChannelsTest, BroadcastDeliversEverythingInOrderToEveryReceiver) {
  constexpr int kSenders = 4, kPer = 500, kReceivers = 3;
  BroadcastSender<std::pair<int, int>> tx(kSenders * kPer);
  std::vector<std::future<std::map<int, int>>> receivers;
  for (int r = 0; r < kReceivers; ++r) {
    receivers.push_back(
        start([](BroadcastReceiver<std::pair<int, int>> rx) -> asio::awaitable<std::map<int, int>> {
          std::map<int, int> next;  // per sender, the next value expected
          int bad = 0;
          for (;;) {
            auto v = co_await rx.recv();
            if (!v) break;
            auto [s, i] = *v;
            if (next[s] != i) ++bad;
            next[s] = i + 1;
          }
          next[-1] = bad;
          co_return next;
        }(tx.subscribe())));
  }
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([tx, s] {
      for (int i = 0; i < kPer; ++i) tx.send({s, i});
    });
  }
  for (auto& t : senders) t.join();
  { auto gone = std::move(tx); }
  for (auto& f : receivers) {
    auto next = f.get();
    EXPECT_EQ(next[-1], 0) << "out-of-order or lost values";
    for (int s = 0; s < kSenders; ++s) EXPECT_EQ(next[s], kPer);
  }
}

TEST_F(ChannelsTest, MpscIsBoundedAndHandsBackWhatItCannotTake) {
  auto [tx, rx] = make_channel<std::string>(2);
  EXPECT_TRUE(tx.try_send("a"));
  EXPECT_TRUE(tx.try_send("b"));
  auto full = tx.try_send("c");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, TrySendError<std::string>::Kind::Full);
  EXPECT_EQ(full.error().value, "c");

  auto blocked = start(tx.send("c"));  // waits for room
  EXPECT_EQ(run(rx.recv()).value(), "a");
  EXPECT_TRUE(blocked.get());
  EXPECT_EQ(run(rx.recv()).value(), "b");
  EXPECT_EQ(run(rx.recv()).value(), "c");
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);

  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(run(tx.send("d")));
  EXPECT_EQ(tx.try_send("e").error().kind, TrySendError<std::string>::Kind::Closed);
}

TEST_F(ChannelsTest, MpscManyProducersOneConsumerAndCloseWhenSendersGo) {
  constexpr int kProducers = 8, kPer = 1000;
  auto [tx, rx] = make_channel<int>(16);
  auto consumer = start([](Receiver<int> rx) -> asio::awaitable<std::pair<int64_t, int>> {
    int64_t sum = 0;
    int n = 0;
    while (auto v = co_await rx.recv()) {
      sum += *v;
      ++n;
    }
    co_return std::pair{sum, n};
  }(std::move(rx)));
  std::vector<std::future<void>> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.push_back(start([](Sender<int> tx, int p) -> asio::awaitable<void> {
      for (int i = 0; i < kPer; ++i) co_await tx.send(p * kPer + i);
    }(tx, p)));
  }
  { auto gone = std::move(tx); }
  for (auto& f : producers) f.get();
  auto [sum, n] = consumer.get();
  const int64_t total = int64_t{kProducers} * kPer;
  EXPECT_EQ(n, total);
  EXPECT_EQ(sum, total * (total - 1) / 2);
}

TEST_F(ChannelsTest, OneShotDeliversOnceOrReportsTheSenderGone) {
  auto [tx, rx] = make_oneshot<std::string>();
  auto got = start(rx.recv());
  std::thread([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("done")); }).join();
  EXPECT_EQ(got.get(), "done");

  auto [tx2, rx2] = make_oneshot<int>();
  { auto gone = std::move(tx2); }
  EXPECT_EQ(run(rx2.recv()), std::nullopt);

  auto [tx3, rx3] = make_oneshot<int>();
  { auto gone = std::move(rx3); }
  EXPECT_TRUE(tx3.is_closed());
  EXPECT_FALSE(tx3.send(1));
}

TEST_F(ChannelsTest, SelectIsFairAndLosesNothing) {
  constexpr int kEach = 2000;
  auto [ta, ra] = make_channel<int>(kEach);
  auto [tb, rb] = make_channel<std::string>(kEach);
  for (int i = 0; i < kEach; ++i) {
    ASSERT_TRUE(ta.try_send(i));
    ASSERT_TRUE(tb.try_send(std::to_string(i)));
  }
  // With both sources always ready, each wins about half the time.
  auto picks = run([](Receiver<int>& a, Receiver<std::string>& b) -> asio::awaitable<int> {
    int from_a = 0;
    for (int i = 0; i < kEach; ++i) {
      auto r = co_await select(a, b);
      if (r.index() == 0) ++from_a;
    }
    co_return from_a;
  }(ra, rb));
  EXPECT_GT(picks, kEach * 2 / 5);
  EXPECT_LT(picks, kEach * 3 / 5);

  // Drain the rest; a select cancelled while waiting took nothing from either source.
  auto rest = run([](Receiver<int>& a, Receiver<std::string>& b) -> asio::awaitable<int> {
    int got = 0;
    for (;;) {
      // `||` flattens the variants: index 2 is the timer. It ends the loop only once, so it
      // can be long enough that a slow machine (or a sanitizer) never lets it win early.
      auto r = co_await (select(a, b) || sleep(200ms));
      if (r.index() == 2) co_return got;
      ++got;
    }
  }(ra, rb));
  EXPECT_EQ(rest, kEach);

  // A value sent after a timed-out select is still there, and a closed source reports it.
  ASSERT_TRUE(tb.try_send("late"));
  auto late = run(select(ra, rb));
  ASSERT_EQ(late.index(), 1u);
  EXPECT_EQ(std::get<1>(late), "late");
  { auto gone = std::move(ta); }
  auto closed = run(select(ra, rb));
  ASSERT_EQ(closed.index(), 0u);
  EXPECT_EQ(std::get<0>(closed), std::nullopt);
}

// A select whose task is aborted from another thread just as a value arrives: the abort and
// the wake-up cross on different threads, and neither may touch what the other freed.
TEST_F(ChannelsTest, SelectAbortedAsAValueArrivesLeavesNothingBehind) {
  for (int round = 0; round < 400; ++round) {
    auto [ta, ra] = make_channel<int>(1);
    auto [tb, rb] = make_channel<int>(1);
    JoinSet<size_t> set;
    set.spawn(rt_.executor(), [](Receiver<int> a, Receiver<int> b) -> asio::awaitable<size_t> {
      auto r = co_await select(a, b);
      co_return r.index();
    }(std::move(ra), std::move(rb)));
    std::thread sender([&ta, round] { (void)ta.try_send(round); });  // may find it gone
    if (round % 2) std::this_thread::yield();
    set.abort_all();
    sender.join();
    // The task ends either way, and its frame (holding the receivers) is freed.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!ta.is_closed() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(100us);
    ASSERT_TRUE(ta.is_closed()) << "round " << round;
  }
}

// A value that is queued as the deadline passes is answered, never dropped. The only thread of
// the context is held past the deadline and a sender's timer set just after it, so the wait's
// timer has expired by the time the sender queues the value: both are ready when the wait
// resumes, the timer first.
TEST(RecvUntil, AValueArrivingWithTheDeadlineIsAnsweredNotDropped) {
  // The only thread is held past both the deadline and the send, so that both are due at once
  // when it comes back. A round whose waiter only started after its deadline (a stalled
  // machine) shows nothing and is not counted.
  int meaningful = 0;
  for (int round = 0; round < 20; ++round) {
    asio::io_context io;
    auto [tx, rx] = make_channel<int>(4);
    const auto deadline = std::chrono::steady_clock::now() + 100ms;
    std::optional<std::expected<std::optional<int>, RecvTimedOut>> got;
    bool waited_in_time = false;
    asio::co_spawn(
        io,
        [](Receiver<int>& rx, auto& got, auto deadline, bool& in_time) -> asio::awaitable<void> {
          in_time = std::chrono::steady_clock::now() + 50ms < deadline;
          got = co_await recv_until(rx, deadline);
        }(rx, got, deadline, waited_in_time),
        asio::detached);
    asio::steady_timer hold(io, 1ms);
    hold.async_wait(
        [deadline](boost::system::error_code) { std::this_thread::sleep_until(deadline + 20ms); });
    asio::steady_timer send(io, deadline + 1ms);
    send.async_wait(
        [&tx, round](boost::system::error_code) { ASSERT_TRUE(tx.try_send(round).has_value()); });
    io.run();
    if (!waited_in_time) continue;
    ++meaningful;
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->has_value()) << "round " << round << ": the value was dropped";
    EXPECT_EQ(**got, std::optional<int>(round));
    EXPECT_FALSE(rx.try_recv().has_value());
  }
  if (meaningful == 0) GTEST_SKIP() << "the machine never let the waiter start in time";
  // Nothing queued: the deadline ends the wait; a closed channel answers at once.
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(1);
  std::optional<std::expected<std::optional<int>, RecvTimedOut>> timed_out, closed;
  asio::co_spawn(
      io,
      [](Receiver<int>& rx, auto& a, auto& b, Sender<int> tx) -> asio::awaitable<void> {
        a = co_await recv_until(rx, std::chrono::steady_clock::now() + 5ms);
        { auto gone = std::move(tx); }
        b = co_await recv_until(rx, std::chrono::steady_clock::now() + 10s);
      }(rx, timed_out, closed, std::move(tx)),
      asio::detached);
  io.run();
  ASSERT_TRUE(timed_out && closed);
  EXPECT_FALSE(timed_out->has_value());
  ASSERT_TRUE(closed->has_value());
  EXPECT_EQ(**closed, std::nullopt);
}

}  // namespace
}  // namespace tolv::runtime
