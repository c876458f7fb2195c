/*
 * Ties one record to each environment through Node-API's instance data, so that a callback reaches
 * it from `env` alone and the host's finalizer frees it when the environment goes.
 */
#include "napi/env_data.hpp"

#include "napi/js.hpp"

namespace tolv::napi {

namespace {

void finalize_env_data(napi_env env, void* data, void* /*hint*/) {
  std::unique_ptr<EnvData> kept(static_cast<EnvData*>(data));
  if (kept->mp_subscription != nullptr) napi_delete_reference(env, kept->mp_subscription);
}

}  // namespace

void keep_env_data(napi_env env, napi_value mp_subscription) {
  const char* failure = "failed to keep the environment's record";
  auto kept = std::make_unique<EnvData>();
  kept->calls = CallChannel::open(env);
  js::check(env, napi_create_reference(env, mp_subscription, 1, &kept->mp_subscription), failure);
  // The host owns the record only once this call succeeds. Until then `kept` frees it, but a raw
  // `napi_ref` has no destructor, so the failure path deletes it by hand.
  const napi_status st = napi_set_instance_data(env, kept.get(), finalize_env_data, nullptr);
  if (st != napi_ok) {
    napi_delete_reference(env, kept->mp_subscription);
    js::fail(env, st, failure);
  }
  kept.release();
}

EnvData& env_data(napi_env env, const char* failure) {
  void* data = nullptr;
  js::check(env, napi_get_instance_data(env, &data), failure);
  if (data == nullptr) js::fail(env, napi_generic_failure, failure);
  return *static_cast<EnvData*>(data);
}

}  // namespace tolv::napi
