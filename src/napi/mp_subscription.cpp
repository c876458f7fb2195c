// The class `MpSubscription`: made only by `mpSubscribe`, ended by `unsubscribe` or collection.
#include <memory>

#include "napi/classes.hpp"
#include "napi/js.hpp"
#include "napi/method_call.hpp"

namespace tolv::napi {

namespace {

// Passed by native code to the constructor, which JavaScript cannot forge: an external whose
// pointer is this token's address.
const char kNativeConstruction = 0;

struct EnvClasses {
  napi_ref mp_subscription = nullptr;
};

void finalize_env_classes(napi_env env, void* data, void* /*hint*/) {
  std::unique_ptr<EnvClasses> classes(static_cast<EnvClasses*>(data));
  if (classes->mp_subscription != nullptr) napi_delete_reference(env, classes->mp_subscription);
}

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

void keep_mp_subscription_constructor(napi_env env, napi_value constructor) {
  auto classes = std::make_unique<EnvClasses>();
  js::check(env, napi_create_reference(env, constructor, 1, &classes->mp_subscription),
            "failed to keep the MpSubscription constructor");
  const napi_status st = napi_set_instance_data(env, classes.get(), finalize_env_classes, nullptr);
  if (st != napi_ok) {
    napi_delete_reference(env, classes->mp_subscription);
    js::fail(env, st, "failed to keep the MpSubscription constructor");
  }
  classes.release();
}

napi_value new_mp_subscription(napi_env env, Subscription record) {
  const char* failure = "Failed to construct class `MpSubscription`";
  void* data = nullptr;
  js::check(env, napi_get_instance_data(env, &data), failure);
  auto* classes = static_cast<EnvClasses*>(data);
  napi_value constructor = nullptr;
  if (classes == nullptr) js::fail(env, napi_generic_failure, failure);
  js::check(env, napi_get_reference_value(env, classes->mp_subscription, &constructor), failure);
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

}  // namespace tolv::napi
