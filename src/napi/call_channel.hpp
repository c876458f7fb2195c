// The way back from the method runtime to the JavaScript thread, one per environment.
//
// Every asynchronous method's outcome travels through one thread-safe function of its
// environment, made when the environment registers the module. A function per call cost the
// JavaScript thread a handle to open and close on every call, and the worker that delivered
// contended with that close for the call's locks. The function holds the event loop only while
// some call is pending, as each call's own function did.
//
// It is never released: the host closes it when the environment goes, and from then on every
// delivery is dropped where it was made, so a task that finishes after that touches no freed
// memory; what was still queued is dropped without being settled.
#pragma once

#include <napi.h>

#include <cstddef>
#include <memory>
#include <shared_mutex>

namespace tolv::napi {

// What a task hands to the JavaScript thread. Dropped unsettled when the environment goes, so
// its destructor must not call into the host.
class Delivery {
 public:
  virtual ~Delivery() = default;
  // On the JavaScript thread, at most once.
  virtual void settle(napi_env env) = 0;
};

class CallChannel {
 public:
  // `env`'s channel, its function not holding the event loop. Throws the host's status.
  // REQUIRES: the JavaScript thread of `env`.
  static std::shared_ptr<CallChannel> open(napi_env env);

  // On the JavaScript thread: a call began, whose delivery will come through this channel. The
  // event loop is held until every such delivery is settled.
  void call_started(napi_env env);

  // From any thread: queues `delivery` for the JavaScript thread. False once the environment is
  // going; the delivery is dropped then.
  bool deliver(std::unique_ptr<Delivery> delivery);

 private:
  static void call_js(napi_env env, napi_value js_cb, void* context, void* data);
  static void finalize(napi_env env, void* data, void* hint);
  void call_ended(napi_env env);

  // Shared by deliveries, taken alone when the host finalises the function: a delivery in
  // flight finishes before the function can be freed.
  std::shared_mutex mu_;
  napi_threadsafe_function tsfn_ = nullptr;
  bool open_ = false;
  // Calls started and not yet settled; the JavaScript thread's alone.
  size_t pending_ = 0;
};

}  // namespace tolv::napi
