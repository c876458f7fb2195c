// Uncontended costs of the runtime's lock and channel, each beside its baseline.
//
//   RwLock write/read   vs  std::mutex, std::shared_mutex, a hop through an Asio strand
//   mpsc send+recv      vs  Asio's concurrent_channel, a std::mutex-guarded deque
//   tracing events      with nobody listening, with the instance router but no sink for the
//                       event's instance, and delivered to a sink (run last: they install the
//                       process-wide subscriber)
//
// Every awaitable case runs its benchmark loop inside one coroutine on a single-threaded
// io_context driven by the benchmark thread, so the figures are per-operation costs without
// thread hand-offs. Run: build/bench/runtime/runtime_bench
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <deque>
#include <mutex>
#include <shared_mutex>

#include "runtime/mpsc.hpp"
#include "runtime/rwlock.hpp"
#include "runtime/trace.hpp"
#include "runtime/trace_router.hpp"

namespace asio = boost::asio;
using namespace tolv::runtime;

namespace {

template <class Body>
void run_in_coroutine(benchmark::State& state, Body body) {
  asio::io_context ctx(1);
  asio::co_spawn(ctx, body(state), asio::detached);
  ctx.run();
}

void BM_RwLockWrite(benchmark::State& state) {
  RwLock<int> lock(0);
  run_in_coroutine(state, [&](benchmark::State& st) -> asio::awaitable<void> {
    for (auto _ : st) {
      auto g = co_await lock.write();
      ++*g;
    }
  });
}

void BM_RwLockRead(benchmark::State& state) {
  RwLock<int> lock(0);
  run_in_coroutine(state, [&](benchmark::State& st) -> asio::awaitable<void> {
    for (auto _ : st) {
      auto g = co_await lock.read();
      benchmark::DoNotOptimize(*g);
    }
  });
}

void BM_RwLockUpgradableUpgrade(benchmark::State& state) {
  RwLock<int> lock(0);
  run_in_coroutine(state, [&](benchmark::State& st) -> asio::awaitable<void> {
    for (auto _ : st) {
      auto u = co_await lock.upgradable_read();
      auto w = co_await UpgradableGuard<int>::upgrade(std::move(u));
      ++*w;
    }
  });
}

void BM_StdMutex(benchmark::State& state) {
  std::mutex mu;
  int v = 0;
  for (auto _ : state) {
    std::lock_guard lk(mu);
    ++v;
  }
  benchmark::DoNotOptimize(v);
}

void BM_StdSharedMutexShared(benchmark::State& state) {
  std::shared_mutex mu;
  int v = 0;
  for (auto _ : state) {
    std::shared_lock lk(mu);
    benchmark::DoNotOptimize(v);
  }
}

// Serialising through a strand: one hop onto it per critical section.
void BM_StrandHop(benchmark::State& state) {
  asio::io_context ctx(1);
  auto strand = asio::make_strand(ctx);
  int v = 0;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
          co_await asio::post(strand, asio::use_awaitable);
          ++v;
        }
      },
      asio::detached);
  ctx.run();
  benchmark::DoNotOptimize(v);
}

void BM_MpscSendRecv(benchmark::State& state) {
  auto [tx, rx] = make_channel<int>(64);
  run_in_coroutine(state, [&](benchmark::State& st) -> asio::awaitable<void> {
    int i = 0;
    for (auto _ : st) {
      co_await tx.send(i++);
      benchmark::DoNotOptimize(co_await rx.recv());
    }
  });
}

void BM_MpscTrySendTryRecv(benchmark::State& state) {
  auto [tx, rx] = make_channel<int>(64);
  int i = 0;
  for (auto _ : state) {
    (void)tx.try_send(i++);
    benchmark::DoNotOptimize(rx.try_recv());
  }
}

void BM_AsioConcurrentChannel(benchmark::State& state) {
  asio::io_context ctx(1);
  asio::experimental::concurrent_channel<void(boost::system::error_code, int)> ch(ctx, 64);
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        int i = 0;
        for (auto _ : state) {
          co_await ch.async_send(boost::system::error_code{}, i++, asio::use_awaitable);
          benchmark::DoNotOptimize(co_await ch.async_receive(asio::use_awaitable));
        }
      },
      asio::detached);
  ctx.run();
}

void BM_MutexDeque(benchmark::State& state) {
  std::mutex mu;
  std::deque<int> q;
  int i = 0;
  for (auto _ : state) {
    {
      std::lock_guard lk(mu);
      q.push_back(i++);
    }
    std::lock_guard lk(mu);
    benchmark::DoNotOptimize(q.front());
    q.pop_front();
  }
}

namespace trace = tolv::runtime::trace;

void emit_one(uint64_t i) {
  trace::event(trace::Level::Debug, "tolv_core::tolv_ll", "evicting inode (refcount \u2192 0)",
               {trace::field("addr", i), trace::field("org", "acme")});
}

void BM_TraceEventNobodyListens(benchmark::State& state) {
  uint64_t i = 0;
  for (auto _ : state) emit_one(i++);
}

std::shared_ptr<trace::InstanceRouter> router() {
  static auto r = [] {
    auto r = std::make_shared<trace::InstanceRouter>();
    trace::install_global(
        std::make_shared<const trace::Subscriber>(std::vector<std::shared_ptr<trace::Layer>>{r}));
    return r;
  }();
  return r;
}

void BM_TraceEventRouterWithoutSink(benchmark::State& state) {
  router();
  auto span = trace::span_in(trace::Span(), trace::Level::Info, "t", "tolv_fs",
                             {trace::field("tolv_instance_id", uint64_t{1})});
  auto inner = trace::span_in(span, trace::Level::Debug, "t", "TolvData::list_tree");
  uint64_t i = 0;
  inner.in_scope([&] {
    for (auto _ : state) emit_one(i++);
  });
}

void BM_TraceEventRoutedToSink(benchmark::State& state) {
  router()->register_sink(2, trace::Level::Debug,
                          [](trace::LogRecord r) { benchmark::DoNotOptimize(r); });
  auto span = trace::span_in(trace::Span(), trace::Level::Info, "t", "tolv_fs",
                             {trace::field("tolv_instance_id", uint64_t{2})});
  uint64_t i = 0;
  span.in_scope([&] {
    for (auto _ : state) emit_one(i++);
  });
  router()->unregister_sink(2);
}

}  // namespace

BENCHMARK(BM_RwLockWrite);
BENCHMARK(BM_RwLockRead);
BENCHMARK(BM_RwLockUpgradableUpgrade);
BENCHMARK(BM_StdMutex);
BENCHMARK(BM_StdSharedMutexShared);
BENCHMARK(BM_StrandHop);
BENCHMARK(BM_MpscSendRecv);
BENCHMARK(BM_MpscTrySendTryRecv);
BENCHMARK(BM_AsioConcurrentChannel);
BENCHMARK(BM_MutexDeque);
BENCHMARK(BM_TraceEventNobodyListens);
BENCHMARK(BM_TraceEventRouterWithoutSink);
BENCHMARK(BM_TraceEventRoutedToSink);

BENCHMARK_MAIN();
