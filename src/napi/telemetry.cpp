#include "napi/telemetry.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <variant>

#include "napi/js.hpp"
#include "runtime/trace_router.hpp"

namespace tolv::napi::telemetry {

namespace trace = runtime::trace;

namespace {

// The router of the subscriber this module installed; null when another was installed first.
std::atomic<trace::InstanceRouter*> g_router{nullptr};

// The thread-safe function of one sink. Records may be queued from any thread until the sink is
// released or the host closes the function (environment teardown); after either, they are
// dropped. The mutex makes sure no thread queues into a function the host has freed.
class LogChannel {
 public:
  void open(napi_threadsafe_function tsfn) {
    std::lock_guard lk(mu_);
    tsfn_ = tsfn;
    open_ = true;
  }
  void post(trace::LogRecord record) {
    auto* boxed = new trace::LogRecord(std::move(record));
    std::lock_guard lk(mu_);
    if (!open_ || napi_call_threadsafe_function(tsfn_, boxed, napi_tsfn_nonblocking) != napi_ok) {
      delete boxed;
    }
  }
  void release() {
    std::lock_guard lk(mu_);
    if (!open_) return;
    open_ = false;
    napi_release_threadsafe_function(tsfn_, napi_tsfn_release);
  }
  // The host finalised the function.
  void closed() {
    std::lock_guard lk(mu_);
    open_ = false;
  }

 private:
  std::mutex mu_;
  napi_threadsafe_function tsfn_ = nullptr;
  bool open_ = false;
};

std::mutex g_channels_mu;
std::unordered_map<uint64_t, std::shared_ptr<LogChannel>>& channels() {
  static auto* m = new std::unordered_map<uint64_t, std::shared_ptr<LogChannel>>();
  return *m;
}

napi_value field_value(napi_env env, const trace::FieldValue& v) {
  return std::visit(
      [env](const auto& x) -> napi_value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, int64_t>) {
          return js::make_number(env, static_cast<double>(x));
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          // Beyond the signed range a number would lose the value's identity: send the digits.
          if (x >= (uint64_t{1} << 63)) return js::make_string(env, std::to_string(x));
          return js::make_number(env, static_cast<double>(x));
        } else if constexpr (std::is_same_v<T, bool>) {
          return js::make_bool(env, x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return js::make_string(env, x);
        } else {
          return js::make_string(env, x.text);
        }
      },
      v);
}

napi_value record_object(napi_env env, const trace::LogRecord& r) {
  js::ObjectBuilder fields(env);
  for (const auto& [name, value] : r.fields) fields.set(name.c_str(), field_value(env, value));
  return js::ObjectBuilder(env)
      .set("level", js::make_string(env, trace::level_name(r.level)))
      .set("target", js::make_string(env, r.target))
      .set("message", js::make_string(env, r.message))
      .set("timestamp", js::make_number(env, r.timestamp_ms))
      .set("fields", fields.build())
      .build();
}

void call_js_logger(napi_env env, napi_value on_log, void* /*context*/, void* data) {
  std::unique_ptr<trace::LogRecord> record(static_cast<trace::LogRecord*>(data));
  if (env == nullptr) return;  // the function is being torn down
  napi_value arg = nullptr;
  try {
    arg = record_object(env, *record);
  } catch (...) {
    js::clear_pending_exception(env);
    return;
  }
  napi_value recv = js::undefined(env);
  napi_value ignored = nullptr;
  const napi_status st = napi_call_function(env, recv, on_log, 1, &arg, &ignored);
  if (st == napi_ok) return;
  // A stopping environment refuses the call; nothing is left to report it to.
  if (!js::can_run_js(env)) return;
  napi_value err = nullptr;
  if (st == napi_pending_exception) {
    napi_get_and_clear_last_exception(env, &err);
  } else {
    js::clear_pending_exception(env);
    err = js::make_error(env, NapiError{js::status_name(st),
                                        "Call JavaScript callback failed in threadsafe function"});
  }
  // An exception of the callback is the host's uncaught exception, as if JavaScript had called.
  if (err != nullptr) napi_fatal_exception(env, err);
}

void finalize_channel(napi_env /*env*/, void* data, void* /*hint*/) {
  std::unique_ptr<std::shared_ptr<LogChannel>> channel(
      static_cast<std::shared_ptr<LogChannel>*>(data));
  (*channel)->closed();
}

}  // namespace

void install_subscriber() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto router = std::make_shared<trace::InstanceRouter>();
    auto subscriber = std::make_shared<const trace::Subscriber>(
        std::vector<std::shared_ptr<trace::Layer>>{router});
    // The subscriber keeps the router for the life of the process.
    if (trace::install_global(std::move(subscriber))) g_router.store(router.get());
  });
}

trace::Span instance_span(uint64_t instance_id) {
  return trace::span_in(trace::Span(), trace::Level::Info, "tolv_napi::telemetry", "tolv_fs",
                        {trace::field("tolv_instance_id", instance_id)});
}

void register_sink(napi_env env, uint64_t instance_id, trace::Level min_level, napi_value on_log) {
  auto channel = std::make_shared<LogChannel>();
  auto* finalize_data = new std::shared_ptr<LogChannel>(channel);
  napi_value name = js::make_string(env, "tolv log callback");
  napi_threadsafe_function tsfn = nullptr;
  const napi_status st = napi_create_threadsafe_function(
      env, on_log, nullptr, name, /*max_queue_size=*/0,
      /*initial_thread_count=*/1, finalize_data, finalize_channel, nullptr, call_js_logger, &tsfn);
  if (st != napi_ok) {
    delete finalize_data;
    js::fail(env, st, "failed to create a threadsafe function for the log callback");
  }
  channel->open(tsfn);
  {
    std::lock_guard lk(g_channels_mu);
    channels()[instance_id] = channel;
  }
  if (auto* router = g_router.load()) {
    router->register_sink(instance_id, min_level,
                          [channel](trace::LogRecord r) { channel->post(std::move(r)); });
  }
}

void unregister_sink(uint64_t instance_id) {
  if (auto* router = g_router.load()) router->unregister_sink(instance_id);
  std::shared_ptr<LogChannel> channel;
  {
    std::lock_guard lk(g_channels_mu);
    auto it = channels().find(instance_id);
    if (it == channels().end()) return;
    channel = std::move(it->second);
    channels().erase(it);
  }
  channel->release();
}

}  // namespace tolv::napi::telemetry
