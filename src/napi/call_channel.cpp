#include "napi/call_channel.hpp"

#include <mutex>
#include <utility>

#include "napi/js.hpp"

namespace tolv::napi {

std::shared_ptr<CallChannel> CallChannel::open(napi_env env) {
  auto channel = std::make_shared<CallChannel>();
  // The function's finaliser owns this share, so the channel outlives every call into it.
  auto owner = std::make_unique<std::shared_ptr<CallChannel>>(channel);
  napi_value name = js::make_string(env, "tolv method calls");
  napi_threadsafe_function tsfn = nullptr;
  js::check(env,
            napi_create_threadsafe_function(env, nullptr, nullptr, name, /*max_queue_size=*/0,
                                            /*initial_thread_count=*/1, owner.get(), &finalize,
                                            channel.get(), &call_js, &tsfn),
            "failed to create the threadsafe function of method calls");
  owner.release();
  js::check(env, napi_unref_threadsafe_function(env, tsfn),
            "failed to let the event loop go from method calls");
  std::unique_lock lk(channel->mu_);
  channel->tsfn_ = tsfn;
  channel->open_ = true;
  return channel;
}

void CallChannel::call_started(napi_env env) {
  if (pending_++ == 0) napi_ref_threadsafe_function(env, tsfn_);
}

void CallChannel::call_ended(napi_env env) {
  if (pending_ > 0 && --pending_ == 0) napi_unref_threadsafe_function(env, tsfn_);
}

bool CallChannel::deliver(std::unique_ptr<Delivery> delivery) {
  std::shared_lock lk(mu_);
  if (!open_) return false;
  // The queue is unbounded: a blocking call never waits.
  if (napi_call_threadsafe_function(tsfn_, delivery.get(), napi_tsfn_blocking) != napi_ok) {
    return false;
  }
  static_cast<void>(delivery.release());  // call_js owns it now
  return true;
}

void CallChannel::call_js(napi_env env, napi_value /*js_cb*/, void* context, void* data) {
  std::unique_ptr<Delivery> delivery(static_cast<Delivery*>(data));
  if (env == nullptr) return;  // the environment is going; its Promises go with it
  delivery->settle(env);
  static_cast<CallChannel*>(context)->call_ended(env);
}

void CallChannel::finalize(napi_env /*env*/, void* data, void* /*hint*/) {
  std::unique_ptr<std::shared_ptr<CallChannel>> owner(
      static_cast<std::shared_ptr<CallChannel>*>(data));
  std::unique_lock lk((*owner)->mu_);
  (*owner)->open_ = false;
}

}  // namespace tolv::napi
