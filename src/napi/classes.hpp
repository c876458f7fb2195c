// The two JavaScript classes of the module.
#pragma once

#include <napi.h>

#include "napi/instance.hpp"

namespace tolv::napi {

// Defines `TolvFileSystem` (constructor and its 35 methods, in ascending byte order of their
// names, each writable, enumerable and configurable) in `env`.
napi_value define_tolv_file_system(napi_env env);

// Defines `MpSubscription` (method `unsubscribe`; constructing it from JavaScript throws) in
// `env`.
napi_value define_mp_subscription(napi_env env);

// A new `MpSubscription` object wrapping `record`. Throws the host's status with a message
// naming the class when the object cannot be made or wrapped (the record is dropped then).
napi_value new_mp_subscription(napi_env env, Subscription record);

}  // namespace tolv::napi
