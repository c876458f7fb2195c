// What each environment that loaded the module keeps, from its registration until it goes.
#pragma once

#include <napi.h>

#include <memory>

#include "napi/call_channel.hpp"
#include "napi/env_calls.hpp"

namespace tolv::napi {

struct EnvData {
  // `MpSubscription`'s constructor, for `new_mp_subscription`.
  napi_ref mp_subscription = nullptr;
  // Where the environment's method calls deliver their outcomes.
  std::shared_ptr<CallChannel> calls;
  // Its instances and running calls, abandoned by its clean-up hook.
  std::shared_ptr<EnvCalls> running = std::make_shared<EnvCalls>();
};

// Makes `env`'s record: keeps `mp_subscription` (the constructor) and opens the call channel.
// Throws the host's status. REQUIRES: the registration of `env`, once.
void keep_env_data(napi_env env, napi_value mp_subscription);

// `env`'s record; throws the host's status with `failure` when there is none.
EnvData& env_data(napi_env env, const char* failure);

}  // namespace tolv::napi
