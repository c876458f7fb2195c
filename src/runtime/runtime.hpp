// The async runtimes: a pool of worker threads running one io_context.
//
// The system has two: the method runtime (one worker per processor, created when the module
// is registered, stopped without waiting when the last environment using it goes) and the
// binding's own runtime for background work (created on first use, kept until the process
// ends). Nothing here is a "current runtime": code receives the executor it runs on.
//
// `stop` makes every worker return after its current handler; tasks not finished are
// abandoned. Destroying a Runtime stops it and joins its workers, so never destroy a runtime
// from one of its own workers; `shutdown_in_background` stops one without waiting.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tolv::runtime {

namespace asio = boost::asio;

class Runtime {
 public:
  // Starts `threads` workers (at least 1) named "{name}-{i}" (truncated to the system's limit).
  Runtime(std::string name, size_t threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return ctx_.get_executor(); }
  const std::string& name() const { return name_; }
  size_t threads() const { return workers_.size(); }
  // True when called from one of this runtime's workers.
  bool in_worker() const;

  // Workers return after their current handler; does not wait for them.
  void stop();
  // Waits for every worker to return. REQUIRES: not called from a worker.
  void join();
  // Ends what the stopped runtime still holds of the system: its end-of-I/O hooks run
  // (end_io.hpp), the socket and timer operations its abandoned tasks wait for are dropped (the
  // tasks with them) and the name resolver's thread ends. The context stays allocated, so that
  // objects of those tasks destroyed later, and completions other threads post to it later, find it
  // (they are never run). REQUIRES: stop() and join() done; the runtime is never run or destroyed
  // afterwards.
  void end_io();

  // Stops `rt` and releases it from a detached thread once its workers have returned, so the
  // caller never waits (the method runtime's shutdown from the host's clean-up hook).
  static void shutdown_in_background(std::unique_ptr<Runtime> rt);

  // The number of processors available to the process (at least 1).
  static size_t processor_count();

  // Runs `fn` once on each worker, after the handler it runs now, without waiting. A worker that
  // stays busy for some tens of milliseconds may be passed over, so it suits upkeep that may be
  // missed now and then.
  void on_each_worker(void (*fn)() noexcept);

 private:
  std::string name_;
  asio::io_context ctx_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
};

// on_each_worker(fn) for every runtime of the process that runs.
void on_each_runtime_worker(void (*fn)() noexcept);

// The method runtime: one worker per processor.
std::unique_ptr<Runtime> make_method_runtime();

// The binding's background runtime, created with one worker per processor on the first call
// and kept until the process ends.
Runtime& background_runtime();

// Runs `task` on `ex` and blocks the calling thread until it ends, answering its value or
// rethrowing its exception. REQUIRES: not called from a thread that `ex` needs to make
// progress (a worker of a one-thread runtime, or a strand's running handler).
template <class T>
T block_on(asio::any_io_executor ex, asio::awaitable<T> task) {
  return asio::co_spawn(std::move(ex), std::move(task), asio::use_future).get();
}

}  // namespace tolv::runtime
