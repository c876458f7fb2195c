// Small pieces shared by every callback of the binding: Node-API status names, JavaScript errors
// with a `code`, descriptions of received values, and the conversions of JavaScript values into
// owned C++ values.
//
// Inside a callback, failures travel as C++ exceptions until the callback's trampoline turns
// them into a JavaScript throw: a `NapiError` becomes an `Error` with its status as `code`; a
// `Napi::Error` (an exception the engine already held, for example one a getter threw) is thrown
// unchanged. Nothing of this crosses into the core.
//
// An environment that can no longer run JavaScript (a worker thread being terminated, an
// environment being torn down) refuses every call that would: its failures travel as
// `EnvironmentGoing` instead, and the callback ends quietly, since nothing can be thrown there.
#pragma once

#include <napi.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "napi/napi_error.hpp"

namespace tolv::napi::js {

// Thrown in place of any other failure once `env` can no longer run JavaScript.
struct EnvironmentGoing {};

// False once `env` refuses to run JavaScript (it is terminating or going). An exception the
// engine holds stays held when it can still run it.
bool can_run_js(napi_env env);

// Throws `value` into JavaScript unless `env` can no longer run it; never fails.
void throw_value(napi_env env, napi_value value) noexcept;

// "InvalidArg", "StringExpected", ... for a Node-API status.
const char* status_name(napi_status status);

// An `Error` whose message is `e.reason` and whose `code` is `e.status`.
napi_value make_error(napi_env env, const NapiError& e);

// Throws `e` into JavaScript (the callback must return right after); nothing when `env` can no
// longer run JavaScript. Never fails.
void throw_error(napi_env env, const NapiError& e) noexcept;

// The failure of a host call: `EnvironmentGoing` when `env` can no longer run JavaScript, else the
// exception the engine holds if there is one (thrown as a `Napi::Error`), else a `NapiError` with
// the status's name and `what`.
[[noreturn]] void fail(napi_env env, napi_status status, std::string what);

// Drops an exception the engine holds, if any.
void clear_pending_exception(napi_env env);

// The failure of converting `v`: the host's `status` with "expected {expected}, got {v}".
[[noreturn]] void conversion_failure(napi_env env, napi_status status, std::string_view expected,
                                     napi_value v);

// Throws on a failed host call (see `fail`).
inline void check(napi_env env, napi_status status, std::string_view what) {
  if (status != napi_ok) fail(env, status, std::string(what));
}

// A short description of a received value for conversion messages: "undefined", "null",
// "number 5", "string \"x\"", "boolean true", "object", "array", "function", ...
std::string describe(napi_env env, napi_value v);

// The JavaScript type of `v`.
napi_valuetype type_of(napi_env env, napi_value v);
// Missing, `undefined` or `null`.
bool is_nullish(napi_env env, napi_value v);

// Conversions of one value; a value of another type throws the host's conversion status with
// "expected {type}, got {description}".
std::string to_string(napi_env env, napi_value v);
double to_number(napi_env env, napi_value v);
uint32_t to_uint32(napi_env env, napi_value v);
bool to_bool(napi_env env, napi_value v);
// The bytes of a Buffer, copied (JavaScript may change the Buffer while the call runs): the one
// copy a write makes of them on its way to the file system.
std::string to_bytes(napi_env env, napi_value v);

// JavaScript values from C++ values.
napi_value make_string(napi_env env, std::string_view s);
napi_value make_number(napi_env env, double d);
napi_value make_bool(napi_env env, bool b);
napi_value undefined(napi_env env);

// A plain object whose properties are defined in the given order, each writable, enumerable
// and configurable.
class ObjectBuilder {
 public:
  explicit ObjectBuilder(napi_env env);
  ObjectBuilder& set(const char* name, napi_value value);
  napi_value build() const { return obj_; }

 private:
  napi_env env_;
  napi_value obj_;
};

}  // namespace tolv::napi::js
