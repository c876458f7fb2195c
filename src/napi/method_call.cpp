/*
 * Reads a call's `this` and arguments and keeps `this` alive while an asynchronous call runs. The
 * constructor puts its reference into an `OwnedRef`, which deletes it if a later step throws.
 * `MethodCall::spawn` takes it from there, and `release_this` deletes it when the call is settled.
 */
#include "napi/method_call.hpp"

#include "napi/env_data.hpp"

namespace tolv::napi {

napi_value resolve_undefined(napi_env env, Unit& /*value*/) { return js::undefined(env); }

NapiError escaped_exception(const std::string& what, bool system) {
  return NapiError::generic((system ? "system error: " : "internal error: ") + what);
}

namespace detail {

void release_this(napi_env env, napi_ref ref) {
  if (ref == nullptr) return;
  // The reference was created with a count of 1, so the decrease brings it to 0 before the
  // deletion.
  if (napi_reference_unref(env, ref, nullptr) != napi_ok ||
      napi_delete_reference(env, ref) != napi_ok) {
    napi_fatal_error("tolv", NAPI_AUTO_LENGTH, "failed to delete napi ref", NAPI_AUTO_LENGTH);
  }
}

napi_value caught_value(const Napi::Error& e) noexcept {
  try {
    return e.Value();
  } catch (...) {
    return nullptr;
  }
}

}  // namespace detail

MethodCall::MethodCall(napi_env env, napi_callback_info info, size_t argc, bool async)
    : env_(env), args_(argc, nullptr) {
  size_t got = argc;
  // `got` goes in as the capacity and comes back as the number passed. With `argc` 3 and one
  // argument it is 1, and slots 1 and 2 become undefined; with more than `argc` the loop does
  // nothing.
  js::check(env, napi_get_cb_info(env, info, &got, args_.data(), &this_, nullptr),
            "failed to read the call's arguments");
  napi_value undef = js::undefined(env);
  for (size_t i = got; i < argc; ++i) args_[i] = undef;
  if (async) {
    napi_ref ref = nullptr;
    js::check(env, napi_create_reference(env, this_, 1, &ref),
              "failed to create a reference to this");
    // Done before `env_data`, which may throw: a throwing constructor skips its own class's
    // destructor but still destroys finished members.
    this_ref_ = OwnedRef(env, ref);
    EnvData& data = env_data(env, "failed to find the environment's call channel");
    channel_ = data.calls;
    running_ = data.running;
  }
  // From here on the destructor releases the reference if the call throws.
  instance_ =
      static_cast<Instance*>(unwrap_tagged(env, this_, kTolvFileSystemTag, "TolvFileSystem"));
}

OwnedRef::~OwnedRef() {
  if (ref_ == nullptr) return;
  napi_reference_unref(env_, ref_, nullptr);
  napi_delete_reference(env_, ref_);
}

std::optional<std::string> MethodCall::optional_string_arg(size_t i) const {
  if (js::is_nullish(env_, arg(i))) return std::nullopt;
  return string_arg(i);
}

std::optional<double> MethodCall::optional_number_arg(size_t i) const {
  if (js::is_nullish(env_, arg(i))) return std::nullopt;
  return number_arg(i);
}

std::optional<bool> MethodCall::optional_bool_arg(size_t i) const {
  if (js::is_nullish(env_, arg(i))) return std::nullopt;
  return js::to_bool(env_, arg(i));
}

napi_value MethodCall::make_promise(napi_deferred* deferred) {
  napi_value promise = nullptr;
  js::check(env_, napi_create_promise(env_, deferred, &promise), "failed to create a Promise");
  return promise;
}

}  // namespace tolv::napi
