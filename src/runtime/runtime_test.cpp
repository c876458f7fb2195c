#include "runtime/runtime.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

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

}  // namespace
}  // namespace tolv::runtime
