// The class `MpSubscription`: made only by `mpSubscribe`, ended by `unsubscribe` or collection.
#include "napi/mp_subscription.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "napi/classes.hpp"
#include "napi/env_data.hpp"
#include "napi/js.hpp"
#include "napi/method_call.hpp"
#include "runtime/select.hpp"
#include "runtime/trace.hpp"

namespace tolv::napi {

namespace {

// Passed by native code to the constructor, which JavaScript cannot forge: an external whose
// pointer is this token's address.
const char kNativeConstruction = 0;

napi_value construct(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value arg = nullptr;
  napi_value self = nullptr;
  if (napi_get_cb_info(env, info, &argc, &arg, &self, nullptr) == napi_ok && argc == 1 &&
      js::type_of(env, arg) == napi_external) {
    void* token = nullptr;
    if (napi_get_value_external(env, arg, &token) == napi_ok && token == &kNativeConstruction) {
      return self;
    }
  }
  napi_throw_error(env, nullptr, "Class contains no `constructor`, can not new it!");
  return nullptr;
}

void finalize_subscription(napi_env /*env*/, void* data, void* /*hint*/) {
  delete static_cast<Subscription*>(data);
}

napi_value unsubscribe(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> napi_value {
    size_t argc = 0;
    napi_value self = nullptr;
    js::check(env, napi_get_cb_info(env, info, &argc, nullptr, &self, nullptr),
              "failed to read the call's arguments");
    auto* record =
        static_cast<Subscription*>(unwrap_tagged(env, self, kMpSubscriptionTag, "MpSubscription"));
    if (auto cancel = std::exchange(record->cancel, std::nullopt)) cancel->send(std::monostate{});
    return js::undefined(env);
  });
}

constexpr napi_property_attributes kMethodAttributes =
    static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);

}  // namespace

napi_value define_mp_subscription(napi_env env) {
  const char* failure = "failed to define class MpSubscription";
  napi_value cls = nullptr;
  js::check(env,
            napi_define_class(env, "MpSubscription", NAPI_AUTO_LENGTH, construct, nullptr, 0,
                              nullptr, &cls),
            failure);
  // A plain function on the prototype, so that a foreign `this` reaches the unwrap check.
  napi_value prototype = nullptr;
  js::check(env, napi_get_named_property(env, cls, "prototype", &prototype), failure);
  napi_value fn = nullptr;
  js::check(env,
            napi_create_function(env, "unsubscribe", NAPI_AUTO_LENGTH, unsubscribe, nullptr, &fn),
            failure);
  const napi_property_descriptor method = {"unsubscribe", nullptr, nullptr,           nullptr,
                                           nullptr,       fn,      kMethodAttributes, nullptr};
  js::check(env, napi_define_properties(env, prototype, 1, &method), failure);
  return cls;
}

napi_value new_mp_subscription(napi_env env, Subscription record) {
  const char* failure = "Failed to construct class `MpSubscription`";
  napi_value constructor = nullptr;
  js::check(env,
            napi_get_reference_value(env, env_data(env, failure).mp_subscription, &constructor),
            failure);
  napi_value token = nullptr;
  js::check(
      env,
      napi_create_external(env, const_cast<char*>(&kNativeConstruction), nullptr, nullptr, &token),
      failure);
  napi_value obj = nullptr;
  js::check(env, napi_new_instance(env, constructor, 1, &token, &obj), failure);
  auto owned = std::make_unique<Subscription>(std::move(record));
  js::check(env, napi_wrap(env, obj, owned.get(), finalize_subscription, nullptr, nullptr),
            "Failed to wrap native object of class `MpSubscription`");
  owned.release();  // the object's finaliser owns it now
  const napi_status st = napi_type_tag_object(env, obj, &kMpSubscriptionTag);
  if (st != napi_ok) {
    void* removed = nullptr;
    if (napi_remove_wrap(env, obj, &removed) == napi_ok) delete static_cast<Subscription*>(removed);
    js::fail(env, st, "Failed to wrap native object of class `MpSubscription`");
  }
  return obj;
}

namespace events {

namespace asio = boost::asio;

JsMpEvent to_js_event(const data::MpEvent& event) {
  if (event.kind == data::MpEvent::Kind::PeersChanged) return {"peers-changed", 0, event.count, {}};
  if (event.kind == data::MpEvent::Kind::SessionError) {
    return {"session-error", 0, 0, event.message};
  }
  // Rounded to the nearest double: exact up to 2^53.
  return {"remote-change", static_cast<double>(event.generation), 0, {}};
}

void ListenerGate::open(napi_threadsafe_function tsfn) {
  std::lock_guard lk(mu_);
  tsfn_ = tsfn;
  open_ = true;
}

void ListenerGate::queue(const JsMpEvent& event) {
  std::lock_guard lk(mu_);
  if (!open_) return;
  auto boxed = std::make_unique<JsMpEvent>(event);
  const napi_status st = napi_call_threadsafe_function(tsfn_, boxed.get(), napi_tsfn_nonblocking);
  if (st == napi_ok) {
    boxed.release();  // the callback owns it now
  } else if (st == napi_closing) {
    // The environment is going: the host frees the function without us.
    open_ = false;
  }
}

void ListenerGate::release() {
  std::lock_guard lk(mu_);
  if (!open_) return;
  open_ = false;
  napi_release_threadsafe_function(tsfn_, napi_tsfn_release);
}

void ListenerGate::closed() {
  std::lock_guard lk(mu_);
  open_ = false;
}

namespace {

constexpr const char* kTarget = "tolv_napi::events";

// Releases the listener however the forwarder ends (also when its runtime drops it).
struct ReleaseOnEnd {
  std::shared_ptr<ListenerGate> gate;
  ~ReleaseOnEnd() { gate->release(); }
};

// One wait: the cancel channel's answer (index 0) or the event receiver's (index 1).
using Step = std::variant<std::optional<std::monostate>,
                          std::expected<data::MpEvent, runtime::BroadcastRecvError>>;

asio::awaitable<Step> next_step(runtime::BroadcastReceiver<data::MpEvent>& events,
                                runtime::OneShotReceiver<std::monostate>& cancel) {
  using namespace asio::experimental::awaitable_operators;
  // The operand asked first wins when both are ready, so the order is drawn afresh each time.
  if (runtime::detail::coin_flip()) {
    auto on_cancel = cancel.recv();
    auto on_event = events.recv();
    auto either = std::move(on_cancel) || std::move(on_event);
    auto r = co_await std::move(either);
    if (r.index() == 0) co_return Step(std::in_place_index<0>, std::get<0>(r));
    co_return Step(std::in_place_index<1>, std::move(std::get<1>(r)));
  }
  auto on_event = events.recv();
  auto on_cancel = cancel.recv();
  auto either = std::move(on_event) || std::move(on_cancel);
  auto r = co_await std::move(either);
  if (r.index() == 1) co_return Step(std::in_place_index<0>, std::get<1>(r));
  co_return Step(std::in_place_index<1>, std::move(std::get<0>(r)));
}

}  // namespace

asio::awaitable<void> forward_events(runtime::BroadcastReceiver<data::MpEvent> events,
                                     runtime::OneShotReceiver<std::monostate> cancel,
                                     std::shared_ptr<ListenerGate> listener) {
  ReleaseOnEnd end{listener};
  for (;;) {
    // Signalled or dropped sender alike: either way the subscription is over. (A cancel answer
    // that lost the race to an event was taken from the channel; the next wait then sees the
    // sender gone and ends here too.)
    Step step = co_await next_step(events, cancel);
    if (step.index() == 0) co_return;
    auto& received = std::get<1>(step);
    if (received) {
      listener->queue(to_js_event(*received));
      continue;
    }
    if (received.error().kind == runtime::BroadcastRecvError::Kind::Lagged) {
      runtime::trace::event(runtime::trace::Level::Warn, kTarget,
                            "multiplayer event subscriber lagged",
                            {runtime::trace::field("skipped", received.error().missed)});
      continue;
    }
    co_return;  // closed: no sender left
  }
}

void call_js_listener(napi_env env, napi_value js_cb, void* /*context*/, void* data) {
  std::unique_ptr<JsMpEvent> event(static_cast<JsMpEvent*>(data));
  if (env == nullptr || js_cb == nullptr) return;  // the function is being torn down
  napi_value obj = nullptr;
  napi_value undefined = nullptr;
  napi_value result = nullptr;
  napi_value type = nullptr;
  napi_value generation = nullptr;
  napi_value count = nullptr;
  napi_value message = nullptr;
  // Runs on the host's thread outside any callback trampoline: failures are dropped, never
  // thrown, and nothing is left pending in the engine.
  const bool built =
      napi_create_object(env, &obj) == napi_ok && napi_get_undefined(env, &undefined) == napi_ok &&
      napi_create_string_utf8(env, event->type, NAPI_AUTO_LENGTH, &type) == napi_ok &&
      napi_create_double(env, event->generation, &generation) == napi_ok &&
      napi_create_uint32(env, event->count, &count) == napi_ok &&
      napi_set_named_property(env, obj, "type", type) == napi_ok &&
      napi_set_named_property(env, obj, "generation", generation) == napi_ok &&
      napi_set_named_property(env, obj, "count", count) == napi_ok &&
      (!event->message || (napi_create_string_utf8(env, event->message->data(),
                                                   event->message->size(), &message) == napi_ok &&
                           napi_set_named_property(env, obj, "message", message) == napi_ok));
  if (built) napi_call_function(env, undefined, js_cb, 1, &obj, &result);
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value dropped = nullptr;
    napi_get_and_clear_last_exception(env, &dropped);
  }
}

}  // namespace events

namespace {

void finalize_listener(napi_env /*env*/, void* data, void* /*hint*/) {
  std::unique_ptr<std::shared_ptr<events::ListenerGate>> gate(
      static_cast<std::shared_ptr<events::ListenerGate>*>(data));
  (*gate)->closed();
}

}  // namespace

napi_value start_mp_subscription(napi_env env, napi_value listener,
                                 runtime::BroadcastReceiver<data::MpEvent> receiver,
                                 boost::asio::any_io_executor ex) {
  // The host answers a non-function with its generic "InvalidArg"; the listener's own
  // conversion status says what is wrong.
  if (js::type_of(env, listener) != napi_function) {
    js::conversion_failure(env, napi_function_expected, "a function", listener);
  }
  auto gate = std::make_shared<events::ListenerGate>();
  auto finalize_data = std::make_unique<std::shared_ptr<events::ListenerGate>>(gate);
  napi_value name = js::make_string(env, "tolv multiplayer events");
  napi_threadsafe_function tsfn = nullptr;
  const napi_status st = napi_create_threadsafe_function(
      env, listener, nullptr, name, /*max_queue_size=*/0, /*initial_thread_count=*/1,
      finalize_data.get(), finalize_listener, nullptr, events::call_js_listener, &tsfn);
  if (st != napi_ok) js::fail(env, st, "failed to create a threadsafe function for the listener");
  finalize_data.release();  // the function's finaliser owns it now
  gate->open(tsfn);

  auto [cancel_tx, cancel_rx] = runtime::make_oneshot<std::monostate>();
  // One strand, so that the losing wait of each step is cancelled on the thread it runs on.
  auto strand = boost::asio::make_strand(std::move(ex));
  boost::asio::co_spawn(strand,
                        events::forward_events(std::move(receiver), std::move(cancel_rx), gate),
                        boost::asio::detached);
  // Should this throw, the record and its sending end go with it, which ends the forwarder.
  return new_mp_subscription(env, Subscription{std::move(cancel_tx)});
}

}  // namespace tolv::napi
