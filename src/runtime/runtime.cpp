#include "runtime/runtime.hpp"

#include "runtime/end_io.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/resolver_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

namespace tolv::runtime {

namespace {

// The runtimes that run, for on_each_runtime_worker.
struct Running {
  std::mutex mu;
  std::vector<Runtime*> runtimes;
};
Running& running() {
  static auto* r = new Running;  // never destroyed: runtimes may stop at exit
  return *r;
}
void forget(Runtime* rt) {
  std::lock_guard lk(running().mu);
  std::erase(running().runtimes, rt);
}

// How long a task of on_each_worker that came to a worker which already ran it waits before it
// is put back for the others.
constexpr std::chrono::milliseconds kPassDelay{5};

// Rounds of on_each_worker, and the last one the calling worker ran.
std::atomic<uint64_t> rounds{0};
thread_local uint64_t round_run = 0;

}  // namespace

Runtime::Runtime(std::string name, size_t threads)
    : name_(std::move(name)),
      ctx_(static_cast<int>(std::max<size_t>(threads, 1))),
      work_(asio::make_work_guard(ctx_)) {
  // The timer service brings the reactor (its epoll, eventfd and timerfd descriptors) with it:
  // made now, not by the first timer of some task, which would throw when the process has run
  // out of descriptors by then.
  { asio::steady_timer warm(ctx_); }
  const size_t n = std::max<size_t>(threads, 1);
  workers_.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    workers_.emplace_back([this, i] {
      // Linux limits thread names to 15 bytes.
      std::string tname = (name_ + "-" + std::to_string(i)).substr(0, 15);
      pthread_setname_np(pthread_self(), tname.c_str());
      ctx_.run();
    });
  }
  std::lock_guard lk(running().mu);
  running().runtimes.push_back(this);
}

Runtime::~Runtime() {
  stop();
  join();
}

void Runtime::on_each_worker(void (*fn)() noexcept) {
  // One task per worker. A task that comes to a worker which already ran this round is put back
  // a moment later, a bounded number of times: meanwhile the idle workers woken for the others
  // come to take it up.
  struct Task {
    Runtime* rt;
    void (*fn)() noexcept;
    uint64_t round;
    size_t passes;
    void operator()() const {
      if (round_run < round) {
        round_run = round;
        fn();
        return;
      }
      if (passes == 0) return;
      auto later = std::make_shared<asio::steady_timer>(rt->ctx_, kPassDelay);
      later->async_wait(
          [later, next = Task{rt, fn, round, passes - 1}](const boost::system::error_code& ec) {
            if (!ec) next();
          });
    }
  };
  const uint64_t round = rounds.fetch_add(1, std::memory_order_relaxed) + 1;
  for (size_t i = 0; i < workers_.size(); ++i) {
    asio::post(ctx_, Task{this, fn, round, 2 * workers_.size()});
  }
}

void on_each_runtime_worker(void (*fn)() noexcept) {
  std::lock_guard lk(running().mu);
  for (Runtime* rt : running().runtimes) rt->on_each_worker(fn);
}

bool Runtime::in_worker() const {
  const auto me = std::this_thread::get_id();
  return std::any_of(workers_.begin(), workers_.end(),
                     [me](const std::thread& t) { return t.get_id() == me; });
}

void Runtime::stop() {
  forget(this);
  work_.reset();
  ctx_.stop();
}

void Runtime::join() {
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
}

void Runtime::end_io() {
  if (asio::has_service<EndIoHooks>(ctx_)) asio::use_service<EndIoHooks>(ctx_).run_all();
  using Resolver = asio::detail::resolver_service<asio::ip::tcp>;
  if (asio::has_service<Resolver>(ctx_)) asio::use_service<Resolver>(ctx_).shutdown();
  if (asio::has_service<asio::detail::reactor>(ctx_)) {
    asio::use_service<asio::detail::reactor>(ctx_).shutdown();
  }
}

void Runtime::shutdown_in_background(std::unique_ptr<Runtime> rt) {
  if (!rt) return;
  rt->stop();
  std::thread([rt = std::move(rt)]() mutable { rt.reset(); }).detach();
}

size_t Runtime::processor_count() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

std::unique_ptr<Runtime> make_method_runtime() {
  return std::make_unique<Runtime>("tolv-method", Runtime::processor_count());
}

Runtime& background_runtime() {
  // Never destroyed: tasks may still run on it while the process exits.
  static Runtime* rt = new Runtime("tolv-binding", Runtime::processor_count());
  return *rt;
}

}  // namespace tolv::runtime
