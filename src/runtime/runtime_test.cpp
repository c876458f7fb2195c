#include "runtime/runtime.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

namespace tolv::runtime {
namespace {

TEST(RuntimeTest, RunsTasksOnItsOwnNamedWorkers) {
  Runtime rt("tolv-test", 3);
  EXPECT_EQ(rt.threads(), 3u);
  EXPECT_FALSE(rt.in_worker());
  std::mutex mu;
  std::set<std::string> names;
  std::atomic<int> left{300};
  std::promise<void> done;
  for (int i = 0; i < 300; ++i) {
    asio::post(rt.executor(), [&] {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      {
        std::lock_guard lk(mu);
        names.insert(name);
      }
      if (--left == 0) done.set_value();
    });
  }
  done.get_future().get();
  for (const auto& n : names) EXPECT_EQ(n.rfind("tolv-test-", 0), 0u) << n;
}

TEST(RuntimeTest, BlockOnAnswersTheValueOrRethrows) {
  Runtime rt("block-test", 2);
  EXPECT_EQ(block_on(rt.executor(), []() -> asio::awaitable<int> { co_return 7; }()), 7);
  EXPECT_THROW(block_on(rt.executor(),
                        []() -> asio::awaitable<int> {
                          throw std::runtime_error("failed");
                          co_return 0;
                        }()),
               std::runtime_error);
}

TEST(RuntimeTest, ShutdownInBackgroundDoesNotWaitForABusyWorker) {
  auto rt = std::make_unique<Runtime>("stop-test", 1);
  std::promise<void> started, release;
  auto release_f = release.get_future().share();
  asio::post(rt->executor(), [&, release_f] {
    started.set_value();
    release_f.wait();  // a handler still running when the runtime is shut down
  });
  started.get_future().get();
  Runtime::shutdown_in_background(std::move(rt));  // returns although the worker is busy
  release.set_value();
}

TEST(RuntimeTest, TheBackgroundRuntimeIsOneForTheProcess) {
  Runtime& a = background_runtime();
  Runtime& b = background_runtime();
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(a.threads(), Runtime::processor_count());
  EXPECT_GE(Runtime::processor_count(), 1u);
}

// The workers that ran the task of on_each_worker, by thread.
struct Visits {
  std::mutex mu;
  std::condition_variable cv;
  std::multiset<std::thread::id> threads;
};
Visits& visits() {
  static Visits v;
  return v;
}
// A visit takes a moment, as a thread cache's release does: idle workers wake meanwhile.
void visit() noexcept {
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::lock_guard lk(visits().mu);
  visits().threads.insert(std::this_thread::get_id());
  visits().cv.notify_all();
}
// Waits (up to 10 s) until `n` visits were made; answers the threads that made them.
std::multiset<std::thread::id> visits_once(size_t n) {
  std::unique_lock lk(visits().mu);
  visits().cv.wait_for(lk, std::chrono::seconds(10), [&] { return visits().threads.size() >= n; });
  return std::exchange(visits().threads, {});
}

TEST(RuntimeTest, OnEachWorkerRunsOnEveryIdleWorkerAndWaitsForNoBusyOne) {
  Runtime rt("each-test", 4);
  for (int round = 0; round < 3; ++round) {
    rt.on_each_worker(visit);
    const auto seen = visits_once(4);
    EXPECT_EQ(seen.size(), 4u) << "round " << round;
    for (auto id : seen) EXPECT_EQ(seen.count(id), 1u) << "round " << round;
  }
  // One worker stays busy: the others run it all the same, and on_each_worker does not wait.
  std::promise<void> started, release;
  auto release_f = release.get_future().share();
  asio::post(rt.executor(), [&, release_f] {
    started.set_value();
    release_f.wait();
  });
  started.get_future().get();
  rt.on_each_worker(visit);
  const auto seen = visits_once(3);
  release.set_value();
  EXPECT_EQ(seen.size(), 3u);
  for (auto id : seen) EXPECT_EQ(seen.count(id), 1u);
}

TEST(RuntimeTest, OnEachRuntimeWorkerPassesOverStoppedRuntimes) {
  visits_once(0);
  Runtime running("each-run", 2);
  auto stopped = std::make_unique<Runtime>("each-stop", 2);
  stopped->stop();
  stopped->join();
  on_each_runtime_worker(visit);
  stopped.reset();
  // Other runtimes of the process (none in this test program but these) would add to the count.
  const auto seen = visits_once(2);
  EXPECT_GE(seen.size(), 2u);
}

}  // namespace
}  // namespace tolv::runtime
