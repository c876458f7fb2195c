// The binding's two runtimes.
//
// The method runtime runs every asynchronous method's task. It lives in a process-wide slot:
// created by the first environment that registers the module, shared by every later one (worker
// threads), and shut down without waiting when the last of them is torn down as the process
// ends. Each environment adds its own clean-up hook, so the runtime goes exactly when the count
// of environments that registered reaches zero on the main thread. A worker thread that was the
// only environment leaves it running for the next (a runtime stopped with the worker's tasks in
// it would keep them, and their instances, for the life of the process); the exit handler stops
// it then.
//
// The binding runtime runs what the core starts while an instance is constructed (the write
// log's sweeper, cache fetches, gRPC channel workers) and the multiplayer event forwarders. It
// is created on first use and kept until the process ends; a failure to create it is kept and
// reported on every later use.
#pragma once

#include <napi.h>

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <optional>

#include "napi/env_calls.hpp"
#include "napi/napi_error.hpp"
#include "runtime/runtime.hpp"

namespace tolv::napi {

// Counts `env`, creates the method runtime if the slot is empty (fatal on failure) and adds
// the clean-up hook that abandons `running` (the environment's instances and calls) and
// uncounts `env`. REQUIRES: the registration entry of `env`.
void register_environment(napi_env env, std::shared_ptr<EnvCalls> running);

// Runs `f(executor)` with the method runtime's executor while holding the slot shared, so the
// runtime cannot be shut down in between; false (and `f` not called) when the slot is empty.
template <class F>
bool with_method_executor(F&& f);

// The binding runtime, or "GenericFailure" saying it could not be created.
NapiResult<runtime::Runtime*> binding_runtime();

// At process exit, before the libraries' exit-time clean-up: stops both runtimes and waits for
// their workers, so that no task of ours (an index rebuild hashing with OpenSSL, a socket loop)
// runs while the process tears down what it uses. Abandoned tasks are never resumed; the
// runtimes stay allocated. Skips a runtime whose own worker is exiting.
void stop_runtimes_at_exit();

namespace detail {
class MethodSlotLock {
 public:
  MethodSlotLock();
  ~MethodSlotLock();
  MethodSlotLock(const MethodSlotLock&) = delete;
  MethodSlotLock& operator=(const MethodSlotLock&) = delete;
  // The runtime's executor, or none when the slot is empty.
  std::optional<boost::asio::any_io_executor> executor() const;
};
}  // namespace detail

template <class F>
bool with_method_executor(F&& f) {
  detail::MethodSlotLock lock;
  auto ex = lock.executor();
  if (!ex) return false;
  std::forward<F>(f)(std::move(*ex));
  return true;
}

}  // namespace tolv::napi
