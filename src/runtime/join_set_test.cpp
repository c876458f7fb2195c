/*
 * Runs JoinSet on a real runtime and checks what its owner sees when tasks return, throw or are
 * cancelled. Some tests block on a coroutine that owns the set and joins from inside it. Others
 * own the set on the test thread and learn of a task's end through a promise or a reference count,
 * because an aborted task's result is discarded and cannot be joined. The last test checks how
 * exceptions are classified, without a runtime.
 */
#include "runtime/join_set.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <stdexcept>

#include "runtime/notify.hpp"
#include "runtime/run_on.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timer.hpp"

namespace tolv::runtime {
namespace {

using namespace std::chrono_literals;

class JoinSetTest : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> task) {
    return block_on(rt_.executor(), std::move(task));
  }
  Runtime rt_{"join-test", 4};
};

TEST_F(JoinSetTest, CollectsEveryResultAndFailureThenReportsEmpty) {
  auto results = run([](asio::any_io_executor ex)
                         -> asio::awaitable<std::pair<std::set<int>, std::vector<std::string>>> {
    JoinSet<int> set;
    for (int i = 0; i < 100; ++i) {
      set.spawn(ex, [](int i) -> asio::awaitable<int> {
        // The delays cycle from 0 to 600 microseconds, so tasks may well finish out of spawn
        // order; that is why the values go into a std::set.
        co_await sleep(std::chrono::microseconds(100 * (i % 7)));
        if (i == 13) throw std::runtime_error("boom");
        co_return i;
      }(i));
    }
    // Holds however many tasks have already ended, since size() counts finished but unjoined
    // results along with running tasks.
    EXPECT_EQ(set.size(), 100u);
    std::set<int> values;
    std::vector<std::string> failures;
    // Two layers to unwrap: an empty optional means no task is left and ends the loop, while the
    // expected inside tells a value from a failure.
    while (auto r = co_await set.join_next()) {
      if (*r) {
        values.insert(**r);
      } else {
        failures.push_back(r->error().display());
        EXPECT_EQ(base::debug_string(r->error()), "JoinError::Panicked(\"boom\")");
      }
    }
    EXPECT_TRUE(set.empty());
    EXPECT_FALSE((co_await set.join_next()).has_value());
    co_return std::pair{values, failures};
  }(rt_.executor()));
  EXPECT_EQ(results.first.size(), 99u);
  EXPECT_FALSE(results.first.contains(13));
  EXPECT_EQ(results.second, std::vector<std::string>{"task panicked: boom"});
}

TEST_F(JoinSetTest, VoidTasksAndAFailingTaskDoNotStopTheOthers) {
  std::atomic<int> ran{0};
  auto outcome = run(
      [](asio::any_io_executor ex, std::atomic<int>& ran) -> asio::awaitable<std::pair<int, int>> {
        JoinSet<void> set;
        for (int i = 0; i < 20; ++i) {
          set.spawn(ex, [](int i, std::atomic<int>& ran) -> asio::awaitable<void> {
            co_await sleep(1ms);
            // An int carries no message, so from_exception reaches its catch-all and display()
            // gives the bare "task panicked". It is thrown for i = 0, 5, 10 and 15: 4 failures and
            // 16 successes.
            if (i % 5 == 0) throw 42;  // not a std::exception
            ran++;
          }(i, ran));
        }
        int ok = 0, failed = 0;
        while (auto r = co_await set.join_next()) {
          if (*r) {
            ++ok;
          } else {
            ++failed;
            EXPECT_EQ(r->error().display(), "task panicked");
          }
        }
        co_return std::pair{ok, failed};
      }(rt_.executor(), ran));
  EXPECT_EQ(outcome, (std::pair{16, 4}));
  EXPECT_EQ(ran.load(), 16);
}

TEST_F(JoinSetTest, DroppingTheSetCancelsRunningTasks) {
  Notify never;
  std::promise<std::string> ended;
  auto task = [](Notify n, std::promise<std::string>& ended) -> asio::awaitable<int> {
    try {
      co_await n.notified();
      ended.set_value("notified");
    } catch (const boost::system::system_error& e) {
      ended.set_value(e.code() == asio::error::operation_aborted ? "cancelled" : e.what());
    }
    co_return 0;
  };
  {
    // Leaving this scope destroys the set, whose abort_all posts a terminal cancellation to the
    // task's strand. Nothing ever signals `never`, so only that can end the wait.
    JoinSet<int> set;
    set.spawn(rt_.executor(), task(never, ended));
    std::this_thread::sleep_for(5ms);  // let it reach its wait; the outcome holds either way
  }
  auto f = ended.get_future();
  EXPECT_EQ(f.get(), "cancelled");
}

TEST_F(JoinSetTest, AbortAllReportsNothingFurther) {
  auto left = run([](asio::any_io_executor ex) -> asio::awaitable<size_t> {
    JoinSet<int> set;
    Notify never;
    for (int i = 0; i < 10; ++i) {
      set.spawn(ex, [](Notify n) -> asio::awaitable<int> {
        co_await n.notified();
        co_return 1;
      }(never));
    }
    set.abort_all();
    // abort_all empties the running and finished lists before it returns, so this answers nothing
    // at once instead of waiting for the ten tasks to unwind.
    EXPECT_FALSE((co_await set.join_next()).has_value());
    co_return set.size();
  }(rt_.executor()));
  EXPECT_EQ(left, 0u);
}

// A task waiting in run_on is cancelled through it, also when the abort comes from another
// thread just as the inner task ends (the two cross on different threads).
TEST_F(JoinSetTest, AbortReachesATaskRunningElsewhereThroughRunOn) {
  Notify never;
  std::promise<std::string> ended;
  {
    JoinSet<int> set;
    set.spawn(
        rt_.executor(),
        [](Notify n, asio::any_io_executor other,
           std::promise<std::string>& ended) -> asio::awaitable<int> {
          try {
            // The wait runs on a different strand from the task that was spawned, so the abort has
            // to travel through run_on to end it.
            co_await run_on(other, n.notified());
            ended.set_value("notified");
          } catch (const boost::system::system_error& e) {
            ended.set_value(e.code() == asio::error::operation_aborted ? "cancelled" : e.what());
          }
          co_return 0;
        }(never, asio::make_strand(rt_.executor()), ended));
    std::this_thread::sleep_for(5ms);  // let it reach its wait; the outcome holds either way
  }
  EXPECT_EQ(ended.get_future().get(), "cancelled");

  for (int round = 0; round < 400; ++round) {
    // The test holds one reference and the task's frame another, so a count back at 1 shows that
    // the frame was destroyed.
    auto alive = std::make_shared<int>(0);  // held by the task's frame
    JoinSet<int> set;
    set.spawn(rt_.executor(),
              [](asio::any_io_executor other,
                 [[maybe_unused]] std::shared_ptr<int> alive) -> asio::awaitable<int> {
                auto quick = []() -> asio::awaitable<int> { co_return 1; };
                co_return co_await run_on(other, quick());
              }(asio::make_strand(rt_.executor()), alive));
    // Yielding in odd rounds only shifts the moment of the abort, so that it can land before,
    // during or after the inner task's end.
    if (round % 2) std::this_thread::yield();
    set.abort_all();
    // The task's frame is freed either way.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // abort_all only posts the cancellation, so the frame can outlive the call. The deadline turns
    // a frame that is never freed into a failure rather than a hang.
    while (alive.use_count() > 1 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(100us);
    ASSERT_EQ(alive.use_count(), 1) << "round " << round;
  }
}

TEST(JoinErrorTest, CancellationIsToldApartFromFailure) {
  auto cancelled = JoinError::from_exception(
      std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)));
  EXPECT_EQ(cancelled.kind, JoinError::Kind::Cancelled);
  EXPECT_EQ(cancelled.display(), "task was cancelled");
  EXPECT_EQ(base::debug_string(cancelled), "JoinError::Cancelled");
  // The same exception type with a different code is a failure: the code decides, not the type.
  auto other = JoinError::from_exception(
      std::make_exception_ptr(boost::system::system_error(asio::error::connection_reset)));
  EXPECT_EQ(other.kind, JoinError::Kind::Panicked);
}

}  // namespace
}  // namespace tolv::runtime
