#include "napi/runtimes.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/trim.hpp"

namespace tolv::napi {

namespace {

// Never destroyed: clean-up hooks and tasks may use it while the process exits.
struct MethodSlot {
  std::shared_mutex mu;
  std::unique_ptr<runtime::Runtime> runtime;
  size_t environments = 0;
};
MethodSlot& slot() {
  static auto* s = new MethodSlot();
  return *s;
}

// How long an environment's clean-up waits for its abandoned calls to end. With their I/O ended
// they end within milliseconds; one that does not is left behind rather than hold the host.
constexpr std::chrono::milliseconds kAbandonBound{2000};

// What a registration's clean-up hook needs of its environment.
struct Registered {
  std::shared_ptr<EnvCalls> running;
};

// Whether the calling thread is the process's main thread. The main thread's environment goes
// only as the process ends; a worker thread's goes while the process goes on.
bool on_main_thread() { return ::gettid() == ::getpid(); }

void environment_gone(void* arg) {
  std::unique_ptr<Registered> registered(static_cast<Registered*>(arg));
  // While the process goes on (other environments keep the runtime its calls run on going, or
  // a worker thread ends while the main thread does not use the module), the environment's
  // calls end by their error paths once its instances' I/O has ended, and are waited for. The
  // main thread's environment, the last to go, stops the runtime below, which abandons whatever
  // still runs, as the process ends.
  const bool process_goes_on = !on_main_thread();
  bool abandon = false;
  {
    std::shared_lock lk(slot().mu);
    abandon = (slot().environments > 1 || process_goes_on) && slot().runtime &&
              !slot().runtime->in_worker();
  }
  if (abandon) registered->running->abandon(kAbandonBound);
  registered->running->end_keeping();
  std::unique_ptr<runtime::Runtime> gone;
  {
    std::unique_lock lk(slot().mu);
    if (slot().environments > 0) --slot().environments;
    // A worker thread that was the module's only environment leaves the runtime to the next
    // one: stopped, its abandoned tasks would hold their instances (write logs, stores,
    // sockets) and the runtime its descriptors for the life of the process, a set for every
    // worker. It is stopped at exit like any other.
    if (slot().environments == 0 && !process_goes_on) gone = std::move(slot().runtime);
  }
  // Running tasks are abandoned: nothing waits for them, but the sockets and timers they wait
  // on go with them and the runtime's threads end. The runtime is never freed: finalisers that
  // run after this hook (an instance holding a multiplayer session's socket, a timer) still
  // destroy objects tied to its io_context, which must outlive them.
  if (gone) {
    gone->stop();
    gone->join();
    gone->end_io();
    static_cast<void>(gone.release());
  }
}

// A worker thread's environment leaves its instances' memory free in the arenas of the threads
// that used them (its own among them), where it stays resident. The finalisers that free the
// instances run after the clean-up hook: a trim is asked for as the thread exits, once all of its
// environment went, and runs on the trimming thread once no call runs, off the way of the worker's
// end. Before it, the runtimes' workers that served its sessions set aside the blocks their caches
// kept of them.
void set_aside_runtime_thread_caches() noexcept {
  runtime::on_each_runtime_worker(base::set_aside_thread_cache);
}
struct TrimAtThreadExit {
  ~TrimAtThreadExit() { base::trim_when_calls_idle(set_aside_runtime_thread_caches); }
};

}  // namespace

void register_environment(napi_env env, std::shared_ptr<EnvCalls> running) {
  if (!on_main_thread()) {
    thread_local TrimAtThreadExit trim_at_exit;
    static_cast<void>(&trim_at_exit);
  }
  {
    std::unique_lock lk(slot().mu);
    ++slot().environments;
    if (!slot().runtime) {
      try {
        slot().runtime = runtime::make_method_runtime();
      } catch (const std::exception& e) {
        const std::string msg = std::string("failed to create the method runtime: ") + e.what();
        napi_fatal_error("tolv", NAPI_AUTO_LENGTH, msg.c_str(), NAPI_AUTO_LENGTH);
      }
    }
  }
  // Every environment uncounts itself; a hook only in the first one would leave the count
  // above zero for ever once a worker thread had registered.
  // Each registration's argument is its own (the host refuses a second hook with the same
  // argument in one environment).
  auto* registered = new Registered{std::move(running)};
  if (napi_add_env_cleanup_hook(env, environment_gone, registered) != napi_ok) {
    delete registered;
    std::unique_lock lk(slot().mu);
    --slot().environments;
  }
}

namespace detail {

MethodSlotLock::MethodSlotLock() { slot().mu.lock_shared(); }
MethodSlotLock::~MethodSlotLock() { slot().mu.unlock_shared(); }

std::optional<boost::asio::any_io_executor> MethodSlotLock::executor() const {
  if (!slot().runtime) return std::nullopt;
  return slot().runtime->executor();
}

}  // namespace detail

namespace {
// The binding runtime once made, for the exit handler (which must not make it).
std::atomic<runtime::Runtime*> g_binding{nullptr};
}  // namespace

NapiResult<runtime::Runtime*> binding_runtime() {
  static const NapiResult<runtime::Runtime*> kept = []() -> NapiResult<runtime::Runtime*> {
    try {
      runtime::Runtime* rt = &runtime::background_runtime();
      g_binding.store(rt);
      return rt;
    } catch (const std::exception& e) {
      return std::unexpected(
          NapiError::generic(std::string("the binding runtime could not be created: ") + e.what()));
    }
  }();
  return kept;
}

void stop_runtimes_at_exit() {
  runtime::Runtime* method = nullptr;
  {
    std::shared_lock lk(slot().mu);
    method = slot().runtime.get();
  }
  runtime::Runtime* const runtimes[] = {method, g_binding.load()};
  // Both are stopped before either is waited for: a task of one may be handing work to the other.
  for (runtime::Runtime* rt : runtimes) {
    if (rt != nullptr && !rt->in_worker()) rt->stop();
  }
  for (runtime::Runtime* rt : runtimes) {
    if (rt != nullptr && !rt->in_worker()) rt->join();
  }
}

}  // namespace tolv::napi
