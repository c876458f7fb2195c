// The Node-API entry point of tolv.node.
//
// At load (once per process): the crash reporters, and the allocator's trim once a large
// document went. Per environment that loads the module (the main thread and every worker
// thread): the method runtime is counted in, the two classes are defined and exported, and the
// environment's record is kept (MpSubscription's constructor for native use, the channel of
// method calls). When an environment ends normally, its multiplayer sessions send what they
// acknowledged first. At exit, our threads stop before the process tears its libraries down.
#include <napi.h>
#include <openssl/ssl.h>

#include <cstdlib>

#include "base/trim.hpp"
#include "crdt/freed_hook.hpp"
#include "data/mp_backend.hpp"
#include "napi/backtrace.hpp"
#include "napi/classes.hpp"
#include "napi/env_data.hpp"
#include "napi/js.hpp"
#include "napi/method_call.hpp"
#include "napi/runtimes.hpp"
#include "runtime/runtime.hpp"
#include "storage/private_dir.hpp"

namespace {

// At process exit (process.exit, or the end of the main thread's event loop): our threads stop
// before anything of the process is torn down, and the working directories go.
void at_exit() {
  tolv::napi::stop_runtimes_at_exit();
  tolv::storage::remove_own_work_dirs();
}

// Before the trim that follows a large document: the runtimes' workers set aside the blocks their
// allocator caches keep of it, and the crdt library unmaps the large blocks it kept for the next.
void release_what_documents_leave() noexcept {
  tolv::runtime::on_each_runtime_worker(tolv::base::set_aside_thread_cache);
  tolv::crdt::release_cached_blocks();
}

// Runs while the library is loaded, before any environment registers.
[[gnu::constructor]] void load_module() {
  tolv::napi::backtrace::install();
  // Exit handlers run in the reverse order of their registration. OpenSSL registers its clean-up
  // when it is first initialised: initialised now, before ours, it is torn down after our
  // threads have stopped.
  OPENSSL_init_ssl(0, nullptr);
  std::atexit(at_exit);
  // A session's document left its pages free in the arenas of the threads that built it (and
  // blocks of it in their caches), and its large arrays in the crdt library's cache of blocks:
  // they go back to the system once the calls paused after it went. A document joined meanwhile
  // reuses them.
  tolv::crdt::on_large_document_freed(
      []() noexcept { tolv::base::trim_when_quiet(release_what_documents_leave); });
}

// The 'exit' event of the environment's process object: it ends normally (its event loop ran
// dry, or it called process.exit). A terminated worker never emits it. Its instances' sessions
// send what they acknowledged before anything of the environment goes.
napi_value on_normal_end(napi_env env, napi_callback_info /*info*/) {
  void* data = nullptr;
  if (napi_get_instance_data(env, &data) == napi_ok && data != nullptr) {
    static_cast<tolv::napi::EnvData*>(data)->running->send_acknowledged(tolv::data::kLeaveGrace);
  }
  return nullptr;
}

// process.on('exit', on_normal_end). An environment without a usable `process` (an embedder's)
// only goes without it: its sessions' last writes may then be lost as at terminate().
void listen_for_normal_end(napi_env env) {
  napi_value global = nullptr, process = nullptr, on = nullptr, listener = nullptr;
  napi_value args[2] = {nullptr, nullptr};
  napi_valuetype type = napi_undefined;
  const bool ready = napi_get_global(env, &global) == napi_ok &&
                     napi_get_named_property(env, global, "process", &process) == napi_ok &&
                     napi_typeof(env, process, &type) == napi_ok && type == napi_object &&
                     napi_get_named_property(env, process, "on", &on) == napi_ok &&
                     napi_typeof(env, on, &type) == napi_ok && type == napi_function &&
                     napi_create_string_utf8(env, "exit", NAPI_AUTO_LENGTH, &args[0]) == napi_ok &&
                     napi_create_function(env, "tolvNormalEnd", NAPI_AUTO_LENGTH, on_normal_end,
                                          nullptr, &listener) == napi_ok;
  if (!ready) {
    tolv::napi::js::clear_pending_exception(env);
    return;
  }
  args[1] = listener;
  if (napi_call_function(env, process, on, 2, args, nullptr) != napi_ok) {
    tolv::napi::js::clear_pending_exception(env);
  }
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
    listen_for_normal_end(env);
    return exports;
  });
}

}  // namespace

NAPI_MODULE_INIT() { return register_module(env, exports); }
