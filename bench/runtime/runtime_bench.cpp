// Costs of the runtime's lock and channel, each beside its baselines, uncontended and with
// 8 threads at once.
//
//   RwLock write/read   vs  std::mutex, std::shared_mutex, a hop through an Asio strand
//   mpsc send+recv      vs  Asio's concurrent_channel, a std::mutex-guarded deque
//   a task's resumption on its own executor, plain and carrying a span (what each wait costs a
//                       task of an instance with a log callback)
//   tracing events      with nobody listening, with the instance router but no sink for the
//                       event's instance, and delivered to a sink (run last: they install the
//                       process-wide subscriber)
//
// Uncontended (BM_*): every awaitable case runs its benchmark loop inside one coroutine on a
// single-threaded io_context driven by the benchmark thread, so the figures are per-operation
// costs without thread hand-offs.
//
// Contended (Contended8/*): 8 threads work on one shared lock or channel at once. Each thread
// runs its own io_context for the awaitable cases (a waiter is woken on its own thread, as in
// the file system); the strand case runs one io_context on all 8 threads, since a strand
// serialises the handlers of one context. The channels have 7 sending threads and 1 receiving
// thread, capacity 64 each (the deque's senders wait on a condition variable when it is full,
// its receiver when it is empty). Threads are started and set up before the clock starts and
// released together; a case's time runs until the last thread is done, and its rate counts
// the operations of all threads. The closing table gives each primitive's rate over its
// baselines' at 8 threads.
//
// Run: build/bench/runtime/runtime_bench
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/mpsc.hpp"
#include "runtime/rwlock.hpp"
#include "runtime/span_executor.hpp"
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

// A task that suspends and is resumed through its own executor, once per iteration.
template <bool kInSpan>
void BM_Resume(benchmark::State& state) {
  namespace trace = tolv::runtime::trace;
  asio::io_context ctx(1);
  asio::any_io_executor ex = ctx.get_executor();
  if constexpr (kInSpan) {
    ex = trace::with_span(
        ex, trace::Span(std::make_shared<const trace::SpanData>(
                trace::Level::Info, "t", "tolv_fs", trace::RecordedFields{}, nullptr, 1)));
  }
  asio::co_spawn(
      ex,
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) co_await asio::post(asio::use_awaitable);
      },
      asio::detached);
  ctx.run();
}
void BM_ResumePlain(benchmark::State& state) { BM_Resume<false>(state); }
void BM_ResumeInSpan(benchmark::State& state) { BM_Resume<true>(state); }

void BM_MpscSendRecv(benchmark::State& state) {
  auto [tx, rx] = make_channel<int>(64);
  run_in_coroutine(state, [&](benchmark::State& st) -> asio::awaitable<void> {
    int i = 0;
    for (auto _ : st) {
      co_await tx.send(i++);
      auto got = co_await rx.recv();
      benchmark::DoNotOptimize(got);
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
          auto got = co_await ch.async_receive(asio::use_awaitable);
          benchmark::DoNotOptimize(got);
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

// ---------------------------------------------------------------------------------------------
// Contended: 8 threads at once.

constexpr int kThreads = 8;

// Per benchmark iteration: make(), then kThreads threads each run part(shared, thread index)
// after everything is set up; the time is from their release to the end of the last one.
template <class Make, class Part>
void contended(benchmark::State& state, int64_t ops_per_iteration, Make make, Part part) {
  for (auto _ : state) {
    auto shared = make();
    std::latch start(kThreads + 1);
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        part(*shared, t);
      });
    }
    start.arrive_and_wait();
    const auto t0 = std::chrono::steady_clock::now();
    for (auto& th : threads) th.join();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.SetItemsProcessed(state.iterations() * ops_per_iteration);
}

// One io_context per thread, each with the coroutine spawned for it before the start.
struct PerThreadContexts {
  std::vector<std::unique_ptr<asio::io_context>> ctx;
  PerThreadContexts() {
    for (int t = 0; t < kThreads; ++t) ctx.push_back(std::make_unique<asio::io_context>(1));
  }
  template <class Coroutine>
  void spawn(int t, Coroutine c) {
    asio::co_spawn(*ctx[t], std::move(c), asio::detached);
  }
};

constexpr int64_t kLockOps = 20000;  // per thread

template <class Op>
void contended_rwlock(benchmark::State& state, Op op) {
  struct Shared : PerThreadContexts {
    RwLock<int> lock{0};
  };
  contended(
      state, kThreads * kLockOps,
      [&] {
        auto s = std::make_unique<Shared>();
        for (int t = 0; t < kThreads; ++t) {
          s->spawn(t, [](RwLock<int> lock, Op op) -> asio::awaitable<void> {
            for (int64_t i = 0; i < kLockOps; ++i) co_await op(lock);
          }(s->lock, op));
        }
        return s;
      },
      [](Shared& s, int t) { s.ctx[t]->run(); });
}

void Contended8_RwLockWrite(benchmark::State& state) {
  contended_rwlock(state, [](RwLock<int> lock) -> asio::awaitable<void> {
    auto g = co_await lock.write();
    ++*g;
  });
}

void Contended8_RwLockRead(benchmark::State& state) {
  contended_rwlock(state, [](RwLock<int> lock) -> asio::awaitable<void> {
    auto g = co_await lock.read();
    benchmark::DoNotOptimize(*g);
  });
}

void Contended8_RwLockUpgradableUpgrade(benchmark::State& state) {
  contended_rwlock(state, [](RwLock<int> lock) -> asio::awaitable<void> {
    auto u = co_await lock.upgradable_read();
    auto w = co_await UpgradableGuard<int>::upgrade(std::move(u));
    ++*w;
  });
}

void Contended8_StdMutex(benchmark::State& state) {
  struct Shared {
    std::mutex mu;
    int v = 0;
  };
  contended(
      state, kThreads * kLockOps, [] { return std::make_unique<Shared>(); },
      [](Shared& s, int) {
        for (int64_t i = 0; i < kLockOps; ++i) {
          std::lock_guard lk(s.mu);
          ++s.v;
        }
      });
}

void Contended8_StdSharedMutexShared(benchmark::State& state) {
  struct Shared {
    std::shared_mutex mu;
    int v = 0;
  };
  contended(
      state, kThreads * kLockOps, [] { return std::make_unique<Shared>(); },
      [](Shared& s, int) {
        for (int64_t i = 0; i < kLockOps; ++i) {
          std::shared_lock lk(s.mu);
          benchmark::DoNotOptimize(s.v);
        }
      });
}

void Contended8_StrandHop(benchmark::State& state) {
  struct Shared {
    asio::io_context ctx{kThreads};
    asio::strand<asio::io_context::executor_type> strand = asio::make_strand(ctx);
    int v = 0;
  };
  contended(
      state, kThreads * kLockOps,
      [] {
        auto s = std::make_unique<Shared>();
        for (int t = 0; t < kThreads; ++t) {
          asio::co_spawn(
              s->ctx,
              [](Shared* s) -> asio::awaitable<void> {
                for (int64_t i = 0; i < kLockOps; ++i) {
                  co_await asio::post(s->strand, asio::use_awaitable);
                  ++s->v;
                }
              }(s.get()),
              asio::detached);
        }
        return s;
      },
      [](Shared& s, int) { s.ctx.run(); });
}

constexpr int kSenders = kThreads - 1;  // thread 0 receives
constexpr int64_t kChannelOps = 20000;  // per sender

void Contended8_MpscSendRecv(benchmark::State& state) {
  struct Shared : PerThreadContexts {
    Shared() : PerThreadContexts() {
      auto [tx, rx] = make_channel<int>(64);
      spawn(0, [](Receiver<int> rx) -> asio::awaitable<void> {
        for (int64_t i = 0; i < kSenders * kChannelOps; ++i) {
          auto got = co_await rx.recv();
          benchmark::DoNotOptimize(got);
        }
      }(std::move(rx)));
      for (int t = 1; t < kThreads; ++t) {
        spawn(t, [](Sender<int> tx) -> asio::awaitable<void> {
          for (int64_t i = 0; i < kChannelOps; ++i) co_await tx.send(static_cast<int>(i));
        }(tx));
      }
    }
  };
  contended(
      state, kSenders * kChannelOps, [] { return std::make_unique<Shared>(); },
      [](Shared& s, int t) { s.ctx[t]->run(); });
}

void Contended8_AsioConcurrentChannel(benchmark::State& state) {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, int)>;
  struct Shared : PerThreadContexts {
    Channel ch{*ctx[0], 64};
    Shared() : PerThreadContexts() {
      spawn(0, [](Channel* ch) -> asio::awaitable<void> {
        for (int64_t i = 0; i < kSenders * kChannelOps; ++i) {
          auto got = co_await ch->async_receive(asio::use_awaitable);
          benchmark::DoNotOptimize(got);
        }
      }(&ch));
      for (int t = 1; t < kThreads; ++t) {
        spawn(t, [](Channel* ch) -> asio::awaitable<void> {
          for (int64_t i = 0; i < kChannelOps; ++i) {
            co_await ch->async_send(boost::system::error_code{}, static_cast<int>(i),
                                    asio::use_awaitable);
          }
        }(&ch));
      }
    }
  };
  contended(
      state, kSenders * kChannelOps, [] { return std::make_unique<Shared>(); },
      [](Shared& s, int t) { s.ctx[t]->run(); });
}

void Contended8_MutexDeque(benchmark::State& state) {
  struct Shared {
    std::mutex mu;
    std::condition_variable not_empty;
    std::condition_variable not_full;
    std::deque<int> q;
  };
  contended(
      state, kSenders * kChannelOps, [] { return std::make_unique<Shared>(); },
      [](Shared& s, int t) {
        if (t == 0) {
          for (int64_t i = 0; i < kSenders * kChannelOps; ++i) {
            std::unique_lock lk(s.mu);
            s.not_empty.wait(lk, [&] { return !s.q.empty(); });
            benchmark::DoNotOptimize(s.q.front());
            s.q.pop_front();
            lk.unlock();
            s.not_full.notify_one();
          }
          return;
        }
        for (int64_t i = 0; i < kChannelOps; ++i) {
          std::unique_lock lk(s.mu);
          s.not_full.wait(lk, [&] { return s.q.size() < 64; });
          s.q.push_back(static_cast<int>(i));
          lk.unlock();
          s.not_empty.notify_one();
        }
      });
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
BENCHMARK(BM_ResumePlain);
BENCHMARK(BM_ResumeInSpan);
BENCHMARK(BM_MpscSendRecv);
BENCHMARK(BM_MpscTrySendTryRecv);
BENCHMARK(BM_AsioConcurrentChannel);
BENCHMARK(BM_MutexDeque);
#define CONTENDED UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0)
BENCHMARK(Contended8_RwLockWrite)->CONTENDED;
BENCHMARK(Contended8_StdMutex)->CONTENDED;
BENCHMARK(Contended8_StrandHop)->CONTENDED;
BENCHMARK(Contended8_RwLockRead)->CONTENDED;
BENCHMARK(Contended8_StdSharedMutexShared)->CONTENDED;
BENCHMARK(Contended8_RwLockUpgradableUpgrade)->CONTENDED;
BENCHMARK(Contended8_MpscSendRecv)->CONTENDED;
BENCHMARK(Contended8_AsioConcurrentChannel)->CONTENDED;
BENCHMARK(Contended8_MutexDeque)->CONTENDED;
BENCHMARK(BM_TraceEventNobodyListens);
BENCHMARK(BM_TraceEventRouterWithoutSink);
BENCHMARK(BM_TraceEventRoutedToSink);

namespace {

// Prints the console report and keeps each case's operations per second for the closing table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      const auto it = r.counters.find("items_per_second");
      if (it == r.counters.end()) continue;
      if (r.run_type == Run::RT_Aggregate || !rates_.contains(r.run_name.function_name)) {
        rates_[r.run_name.function_name] = it->second;
      }
    }
  }

  void print_ratios() const {
    std::printf("\n8 threads: operations/s ratios (above 1: the runtime's primitive is faster)\n");
    const std::pair<const char*, const char*> pairs[] = {
        {"RwLockWrite", "StdMutex"},
        {"RwLockWrite", "StrandHop"},
        {"RwLockRead", "StdSharedMutexShared"},
        {"RwLockUpgradableUpgrade", "StdMutex"},
        {"MpscSendRecv", "AsioConcurrentChannel"},
        {"MpscSendRecv", "MutexDeque"},
    };
    for (const auto& [ours, base] : pairs) {
      const auto a = rates_.find(std::string("Contended8_") + ours);
      const auto b = rates_.find(std::string("Contended8_") + base);
      if (a == rates_.end() || b == rates_.end() || b->second == 0) continue;
      std::printf("%-24s / %-22s %8.3g  (%.3g vs %.3g ops/s)\n", ours, base, a->second / b->second,
                  a->second, b->second);
    }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
