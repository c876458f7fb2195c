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
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tolv::runtime {
namespace {

// The calling thread's name.
std::string thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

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
      {
        std::lock_guard lk(mu);
        names.insert(thread_name());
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

// The names of the workers that ran the tasks of on_each_worker, as they ran them. Never
// destroyed: the process's own runtimes (the background one) may still run one at exit.
struct Visits {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> names;
};
Visits& visits() {
  static auto* v = new Visits;
  return *v;
}
// A visit takes a moment, as a thread cache's release does: idle workers wake meanwhile.
void visit() noexcept {
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::string name = thread_name();
  std::lock_guard lk(visits().mu);
  visits().names.push_back(std::move(name));
  visits().cv.notify_all();
}
// Runs rounds of on_each_worker on `rt` (of on_each_runtime_worker when null) until workers named
// `prefix`... made `n` different visits, for up to 10 s (a busy machine may keep a worker from a
// round); answers their names.
std::set<std::string> rounds_until_seen(Runtime* rt, const std::string& prefix, size_t n) {
  std::set<std::string> seen;
  {
    std::lock_guard lk(visits().mu);
    visits().names.clear();  // made before this call
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (seen.size() < n && std::chrono::steady_clock::now() < deadline) {
    if (rt == nullptr) {
      on_each_runtime_worker(visit);
    } else {
      rt->on_each_worker(visit);
    }
    std::unique_lock lk(visits().mu);
    visits().cv.wait_for(lk, std::chrono::seconds(1), [&] {
      for (const auto& name : visits().names) {
        if (name.starts_with(prefix)) seen.insert(name);
      }
      visits().names.clear();
      return seen.size() >= n;
    });
  }
  return seen;
}

TEST(RuntimeTest, OnEachWorkerComesToEveryWorkerAndWaitsForNoBusyOne) {
  Runtime rt("each-test", 4);
  EXPECT_EQ(rounds_until_seen(&rt, "each-test-", 4),
            (std::set<std::string>{"each-test-0", "each-test-1", "each-test-2", "each-test-3"}));
  // One worker stays busy: the others run it all the same, and on_each_worker does not wait.
  std::promise<std::string> started;
  std::promise<void> release;
  auto release_f = release.get_future().share();
  asio::post(rt.executor(), [&, release_f] {
    started.set_value(thread_name());
    release_f.wait();
  });
  const std::string busy = started.get_future().get();
  const auto seen = rounds_until_seen(&rt, "each-test-", 3);
  release.set_value();
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_FALSE(seen.contains(busy)) << busy;
}

TEST(RuntimeTest, OnEachRuntimeWorkerPassesOverStoppedRuntimes) {
  Runtime running("each-run", 2);
  auto stopped = std::make_unique<Runtime>("each-stop", 2);
  stopped->stop();
  stopped->join();
  const std::set<std::string> both{"each-run-0", "each-run-1"};
  EXPECT_EQ(rounds_until_seen(nullptr, "each-run-", 2), both);
  // A runtime destroyed is forgotten (the sanitizers' builds would see a use of it).
  stopped.reset();
  EXPECT_EQ(rounds_until_seen(nullptr, "each-run-", 2), both);
}

}  // namespace
}  // namespace tolv::runtime
