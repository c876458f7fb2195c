// The Node-API entry point of tolv.node.
//
// At load (once per process): the crash reporters. Per environment that loads the module (the
// main thread and every worker thread): the method runtime is counted in, the two classes are
// defined and exported, and the environment's record is kept (MpSubscription's constructor
// for native use, the channel of method calls). At exit, our threads stop before the process
// tears its libraries down.
#include <napi.h>
#include <openssl/ssl.h>

#include <cstdlib>

#include "napi/backtrace.hpp"
#include "napi/classes.hpp"
#include "napi/env_data.hpp"
#include "napi/js.hpp"
#include "napi/method_call.hpp"
#include "napi/runtimes.hpp"
#include "storage/private_dir.hpp"

namespace {

// At process exit (process.exit, or the end of the main thread's event loop): our threads stop
// before anything of the process is torn down, and the working directories go.
void at_exit() {
  tolv::napi::stop_runtimes_at_exit();
  tolv::storage::remove_own_work_dirs();
}

// Runs while the library is loaded, before any environment registers.
[[gnu::constructor]] void load_module() {
  tolv::napi::backtrace::install();
  // Exit handlers run in the reverse order of their registration. OpenSSL registers its clean-up
  // when it is first initialised: initialised now, before ours, it is torn down after our
  // threads have stopped.
  OPENSSL_init_ssl(0, nullptr);
  std::atexit(at_exit);
}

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
    register_environment(env, env_data(env, "failed to find the environment's record").running);
    return exports;
  });
}

}  // namespace

NAPI_MODULE_INIT() { return register_module(env, exports); }
