// The class `TolvFileSystem`: its constructor and the table of its methods.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include "napi/classes.hpp"
#include "napi/config_conversion.hpp"
#include "napi/config_rules.hpp"
#include "napi/file_system_factory.hpp"
#include "napi/env_data.hpp"
#include "napi/js.hpp"
#include "napi/method_call.hpp"
#include "napi/methods.hpp"
#include "napi/runtimes.hpp"
#include "napi/telemetry.hpp"

namespace tolv::napi {

namespace {

namespace trace = runtime::trace;

// The first instance gets 1; every construction that gets past the configuration takes one,
// whether or not it succeeds.
std::atomic<uint64_t> g_next_instance_id{1};

// Removes a registered log sink unless the construction succeeds.
class SinkGuard {
 public:
  // The guard starts disarmed, so a construction without a log callback unwinds without touching
  // the sink registry.
  explicit SinkGuard(uint64_t id) : id_(id) {}
  // Runs on every exit from the constructor, thrown or not. If the sink were left registered after
  // a failure, its thread-safe function would stay referenced and keep the event loop alive.
  ~SinkGuard() {
    if (armed_) telemetry::unregister_sink(id_);
  }
  SinkGuard(const SinkGuard&) = delete;
  SinkGuard& operator=(const SinkGuard&) = delete;
  // Called only after `register_sink` has returned: when that throws, no channel has been stored
  // for the id yet, so there is nothing to remove.
  void arm() { armed_ = true; }
  void dismiss() { armed_ = false; }

 private:
  uint64_t id_;
  bool armed_ = false;
};

// The host calls this for a wrapped object, which owns its `Instance` from the moment `napi_wrap`
// succeeds.
void finalize_instance(napi_env /*env*/, void* data, void* /*hint*/) {
  delete static_cast<Instance*>(data);
}

// Turns the error half of a `NapiResult` into an exception, so that a failed step leaves the
// constructor by unwinding and the guards in its frame run.
[[noreturn]] void throw_result_error(NapiError e) { throw std::move(e); }

napi_value construct(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> napi_value {
    size_t argc = 2;
    napi_value argv[2] = {nullptr, nullptr};
    napi_value self = nullptr;
    js::check(env, napi_get_cb_info(env, info, &argc, argv, &self, nullptr),
              "failed to read the constructor's arguments");
    // `argc` comes back as the number of arguments the caller passed, not the number copied. `new
    // TolvFileSystem(cfg)` gives 1, so only `argv[1]` is filled here; three arguments give 3 and
    // the loop does not run.
    for (size_t i = argc; i < 2; ++i) argv[i] = js::undefined(env);
    napi_value new_target = nullptr;
    js::check(env, napi_get_new_target(env, info, &new_target), "failed to read new.target");
    if (new_target == nullptr) {
      throw NapiError::invalid_arg(
          "Class constructor TolvFileSystem cannot be invoked without 'new'");
    }

    JsTolvFileSystemConfig config = read_config(env, argv[0]);
    // Null and undefined both mean no logging. Any other value goes on to `register_sink`, where
    // the host refuses one that is not a function.
    const bool has_log = !js::is_nullish(env, argv[1]);
    telemetry::install_subscriber();
    const uint64_t id = g_next_instance_id.fetch_add(1, std::memory_order_relaxed);

    // Stays empty without a callback, and is handed on in that state to the file system and the
    // instance.
    trace::Span span;
    SinkGuard sink(id);
    if (has_log) {
      span = telemetry::instance_span(id);
      const auto level = log_level_from_name(config.telemetry ? config.telemetry->log_level
                                                              : std::optional<std::string>());
      telemetry::register_sink(env, id, level, argv[1]);  // throws; the span goes with this frame
      sink.arm();
    }

    // From here to the dismissal a failure finds the sink armed, so throwing is enough to undo the
    // registration.
    auto fs_config = build_fs_config(config);
    if (!fs_config) throw_result_error(std::move(fs_config.error()));
    auto binding = binding_runtime();
    if (!binding) throw_result_error(std::move(binding.error()));
    EnvCalls& running = *env_data(env, "failed to find the environment's record").running;
    // `span` is passed without a move because the instance takes it below. The double star unwraps
    // the result, then the runtime pointer it holds.
    auto file_system =
        create_file_system(std::move(*fs_config), **binding, span, running.wal_keep_scope());
    if (!file_system) throw_result_error(std::move(file_system.error()));

    // Must come before `*file_system` is moved into the instance below. It enters the file system
    // in the environment's record, which the clean-up hook uses to abandon work.
    running.add_instance(*file_system);
    sink.dismiss();  // the instance owns its sink from here
    auto instance = std::make_unique<Instance>(std::move(span), id, std::move(config.org),
                                               std::move(*file_system));
    // The host gets the raw pointer while `instance` still owns it: if the wrap fails, unwinding
    // frees the object. Ownership is released only after success, since otherwise both the
    // finaliser and the smart pointer would delete it.
    napi_status st = napi_wrap(env, self, instance.get(), finalize_instance, nullptr, nullptr);
    if (st != napi_ok) js::fail(env, st, "Failed to initialize class `constructor`");
    instance.release();
    st = napi_type_tag_object(env, self, &kTolvFileSystemTag);
    if (st != napi_ok) {
      void* record = nullptr;
      // Removing the wrap also cancels its finaliser, so the record has to be deleted here. If the
      // removal fails, the finaliser keeps that duty and deleting would free it twice.
      if (napi_remove_wrap(env, self, &record) == napi_ok) delete static_cast<Instance*>(record);
      js::fail(env, st, "Failed to initialize class `constructor`");
    }
    return self;
  });
}

constexpr napi_property_attributes kMethodAttributes =
    static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);

// The body and argument count are template arguments, so each row gets its own callback and needs
// no data pointer.
template <napi_value (*Body)(MethodCall&), size_t Argc>
constexpr napi_property_descriptor async_method(const char* name) {
  return {name,
          nullptr,
          &method_callback<Body, Argc, true>,
          nullptr,
          nullptr,
          nullptr,
          kMethodAttributes,
          nullptr};
}

// Differs from `async_method` only in the last template argument of the callback.
template <napi_value (*Body)(MethodCall&), size_t Argc>
constexpr napi_property_descriptor sync_method(const char* name) {
  return {name,
          nullptr,
          &method_callback<Body, Argc, false>,
          nullptr,
          nullptr,
          nullptr,
          kMethodAttributes,
          nullptr};
}

// In ascending byte order of the names; "constructor" (between "clearMetadata" and "cp") is the
// class's own.
const napi_property_descriptor kMethods[] = {
    async_method<methods::append_bytes, 2>("appendBytes"),
    async_method<methods::append_text, 3>("appendText"),
    async_method<methods::chmod, 2>("chmod"),
    async_method<methods::clear_metadata, 1>("clearMetadata"),
    async_method<methods::cp, 3>("cp"),
    async_method<methods::create_bookmark, 2>("createBookmark"),
    async_method<methods::current_change, 1>("currentChange"),
    async_method<methods::edit_change, 4>("editChange"),
    async_method<methods::exists, 1>("exists"),
    sync_method<methods::get_all_paths, 0>("getAllPaths"),
    async_method<methods::get_metadata, 1>("getMetadata"),
    async_method<methods::link, 2>("link"),
    async_method<methods::list_bookmarks, 1>("listBookmarks"),
    async_method<methods::list_changes, 2>("listChanges"),
    async_method<methods::lstat, 1>("lstat"),
    async_method<methods::mkdir, 2>("mkdir"),
    async_method<methods::move_bookmark, 3>("moveBookmark"),
    async_method<methods::mp_peer_count, 1>("mpPeerCount"),
    sync_method<methods::mp_subscribe, 2>("mpSubscribe"),
    async_method<methods::mv, 2>("mv"),
    async_method<methods::new_change, 4>("newChange"),
    async_method<methods::read_bytes, 1>("readBytes"),
    async_method<methods::read_text, 2>("readText"),
    async_method<methods::readdir, 1>("readdir"),
    async_method<methods::readdir_with_file_types, 1>("readdirWithFileTypes"),
    async_method<methods::readlink, 1>("readlink"),
    async_method<methods::realpath, 1>("realpath"),
    sync_method<methods::resolve_path, 2>("resolvePath"),
    async_method<methods::rm, 3>("rm"),
    async_method<methods::set_metadata, 2>("setMetadata"),
    async_method<methods::stat, 1>("stat"),
    async_method<methods::symlink, 2>("symlink"),
    async_method<methods::utimes, 3>("utimes"),
    async_method<methods::write_bytes, 2>("writeBytes"),
    async_method<methods::write_text, 3>("writeText"),
};
// Catches a row lost or added by accident; change the number together with the table. It does not
// check the order of the names.
static_assert(std::size(kMethods) == 35);

}  // namespace

napi_value define_tolv_file_system(napi_env env) {
  const char* failure = "failed to define class TolvFileSystem";
  napi_value cls = nullptr;
  // Defined with no members of its own; the prototype is filled by hand below.
  js::check(env,
            napi_define_class(env, "TolvFileSystem", NAPI_AUTO_LENGTH, construct, nullptr, 0,
                              nullptr, &cls),
            failure);
  // The methods go on the prototype as plain named functions, not as class members: the host
  // would refuse a foreign `this` with its own TypeError before the method could say what is
  // wrong. "constructor" is moved to its place in the order of the names.
  napi_value prototype = nullptr;
  js::check(env, napi_get_named_property(env, cls, "prototype", &prototype), failure);
  bool deleted = false;
  // JavaScript lists string keys in the order they were added, and redefining an existing key
  // keeps its old place. Only deleting it first lets it reappear between its neighbours.
  js::check(env,
            napi_delete_property(env, prototype, js::make_string(env, "constructor"), &deleted),
            failure);
  std::vector<napi_property_descriptor> properties;
  for (const auto& m : kMethods) {
    // The `cp` row is the marker for inserting "constructor", so renaming or removing that row
    // would leave the prototype without one. With it, 35 methods give 36 properties. It is left
    // non-enumerable, as on an ordinary class.
    if (std::strcmp(m.utf8name, "cp") == 0) {
      properties.push_back(
          {"constructor", nullptr, nullptr, nullptr, nullptr, cls,
           static_cast<napi_property_attributes>(napi_writable | napi_configurable), nullptr});
    }
    napi_value fn = nullptr;
    js::check(env, napi_create_function(env, m.utf8name, NAPI_AUTO_LENGTH, m.method, nullptr, &fn),
              failure);
    // The function goes in as a plain value; of each table row only the name and callback are
    // read.
    properties.push_back(
        {m.utf8name, nullptr, nullptr, nullptr, nullptr, fn, kMethodAttributes, nullptr});
  }
  // Defines everything in one call, in vector order, which fixes the order scripts see.
  js::check(env, napi_define_properties(env, prototype, properties.size(), properties.data()),
            failure);
  return cls;
}

}  // namespace tolv::napi
