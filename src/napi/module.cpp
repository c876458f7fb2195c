// The Node-API entry point of tolv.node.
//
// At load (once per process): the crash reporters. Per environment that loads the module (the
// main thread and every worker thread): the method runtime is counted in, the two classes are
// defined and exported, and the environment's record is kept (MpSubscription's constructor
// for native use, the channel of method calls).
#include <napi.h>

#include "napi/backtrace.hpp"
#include "napi/classes.hpp"
#include "napi/env_data.hpp"
#include "napi/js.hpp"
#include "napi/method_call.hpp"
#include "napi/runtimes.hpp"

namespace {

// Runs while the library is loaded, before any environment registers.
[[gnu::constructor]] void load_module() { tolv::napi::backtrace::install(); }

napi_value register_module(napi_env env, napi_value exports) {
  using namespace tolv::napi;
  return guarded(env, [&]() -> napi_value {
    napi_value tolv_fs = define_tolv_file_system(env);
    napi_value mp_subscription = define_mp_subscription(env);
    keep_env_data(env, mp_subscription);
    js::check(env, napi_set_named_property(env, exports, "TolvFileSystem", tolv_fs),
              "failed to export TolvFileSystem");
    js::check(env, napi_set_named_property(env, exports, "MpSubscription", mp_subscription),
              "failed to export MpSubscription");
    register_environment(env);
    return exports;
  });
}

}  // namespace

NAPI_MODULE_INIT() { return register_module(env, exports); }
