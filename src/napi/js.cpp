/*
 * Turns host statuses into C++ exceptions, JavaScript values into owned C++ ones, and C++ values
 * back into JavaScript. The conversions send a bad status to `conversion_failure`, the makers send
 * theirs through `check` to `fail`. Both of these first ask `can_run_js`, then look for an
 * exception that script threw, and only then build a `NapiError`. Once a failure has left the
 * callback's body, `throw_error` or `throw_value` hands it to the engine.
 */
#include "napi/js.hpp"

#include <fmt/format.h>

#include "base/debug_form.hpp"
#include "napi/config_rules.hpp"

namespace tolv::napi::js {

// `fail` stores these names as the status of a `NapiError`, which `make_error` turns into the
// `code` of the JavaScript error, so renaming one changes what scripts can match on. A status
// without a case reads as "Unknown".
const char* status_name(napi_status status) {
  switch (status) {
    case napi_ok:
      return "Ok";
    case napi_invalid_arg:
      return "InvalidArg";
    case napi_object_expected:
      return "ObjectExpected";
    case napi_string_expected:
      return "StringExpected";
    case napi_name_expected:
      return "NameExpected";
    case napi_function_expected:
      return "FunctionExpected";
    case napi_number_expected:
      return "NumberExpected";
    case napi_boolean_expected:
      return "BooleanExpected";
    case napi_array_expected:
      return "ArrayExpected";
    case napi_generic_failure:
      return "GenericFailure";
    case napi_pending_exception:
      return "PendingException";
    case napi_cancelled:
      return "Cancelled";
    case napi_escape_called_twice:
      return "EscapeCalledTwice";
    case napi_handle_scope_mismatch:
      return "HandleScopeMismatch";
    case napi_callback_scope_mismatch:
      return "CallbackScopeMismatch";
    case napi_queue_full:
      return "QueueFull";
    case napi_closing:
      return "Closing";
    case napi_bigint_expected:
      return "BigintExpected";
    case napi_date_expected:
      return "DateExpected";
    case napi_arraybuffer_expected:
      return "ArrayBufferExpected";
    case napi_detachable_arraybuffer_expected:
      return "DetachableArraybufferExpected";
    case napi_would_deadlock:
      return "WouldDeadlock";
    default:
      return "Unknown";
  }
}

// Returns null when one of the three host calls fails, so a caller has to test the result before
// throwing it.
napi_value make_error(napi_env env, const NapiError& e) {
  napi_value code = nullptr;
  napi_value msg = nullptr;
  napi_value err = nullptr;
  if (napi_create_string_utf8(env, e.status.data(), e.status.size(), &code) != napi_ok ||
      napi_create_string_utf8(env, e.reason.data(), e.reason.size(), &msg) != napi_ok ||
      napi_create_error(env, code, msg, &err) != napi_ok) {
    return nullptr;
  }
  return err;
}

bool can_run_js(napi_env env) {
  napi_value undef = nullptr;
  if (napi_get_undefined(env, &undef) != napi_ok) return false;
  // The host refuses a call that may run JavaScript (here a comparison) while an exception is
  // held or once the environment is stopping; with the held one taken out, only the latter.
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) != napi_ok) return false;
  napi_value held = nullptr;
  if (pending && napi_get_and_clear_last_exception(env, &held) != napi_ok) return false;
  bool same = false;
  // Comparing undefined with itself runs no user code. Only the returned status matters here;
  // `same` is not read.
  const bool runs = napi_strict_equals(env, undef, undef, &same) == napi_ok;
  // A terminating engine's own exception is dropped with its environment.
  if (runs && held != nullptr) napi_throw(env, held);
  return runs;
}

void throw_value(napi_env env, napi_value value) noexcept {
  // A refused throw (the environment is stopping) has nothing left to tell.
  if (value != nullptr) napi_throw(env, value);
}

void throw_error(napi_env env, const NapiError& e) noexcept {
  bool pending = false;
  // An exception that is already pending reaches JavaScript in place of `e`.
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) return;
  if (!can_run_js(env)) return;
  if (napi_value err = make_error(env, e)) throw_value(env, err);
}

void clear_pending_exception(napi_env env) {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value ignored = nullptr;
    napi_get_and_clear_last_exception(env, &ignored);
  }
}

namespace {

// An exception that JavaScript code threw (a getter, a proxy trap) comes with a status that says
// nothing more; one the engine raised on the way to a type status (ToObject of null) gives way
// to that status.
bool javascript_threw(napi_env env, napi_status status) {
  if (status == napi_pending_exception) return true;
  bool pending = false;
  // A generic failure says nothing by itself, so it counts only with an exception held. For
  // example, napi_object_expected with a pending TypeError yields false, and the caller reports
  // "ObjectExpected".
  return status == napi_generic_failure && napi_is_exception_pending(env, &pending) == napi_ok &&
         pending;
}

}  // namespace

void fail(napi_env env, napi_status status, std::string what) {
  // A stopping environment's refusal looks like a JavaScript throw (napi_pending_exception),
  // and the exception it may hold is the engine's termination: neither can be thrown again.
  if (!can_run_js(env)) throw EnvironmentGoing{};
  // `Napi::Error::New` takes the pending exception out of the engine and carries it, so the value
  // that script threw can be thrown again unchanged.
  if (javascript_threw(env, status)) throw Napi::Error::New(env);
  // Were the engine's exception left pending, `throw_error` would later return early, and
  // JavaScript would see that exception instead of this status and text.
  clear_pending_exception(env);
  throw NapiError{status_name(status), std::move(what)};
}

napi_valuetype type_of(napi_env env, napi_value v) {
  napi_valuetype t = napi_undefined;
  // A null handle reads as undefined without asking the host, which lets `is_nullish` treat a
  // missing value as absent.
  if (v == nullptr) return t;
  check(env, napi_typeof(env, v, &t), "failed to read the type of a value");
  return t;
}

bool is_nullish(napi_env env, napi_value v) {
  const napi_valuetype t = type_of(env, v);
  return t == napi_undefined || t == napi_null;
}

// `type_of` has settled the type before a getter below runs, so each getter matches its value and
// its status is not checked.
std::string describe(napi_env env, napi_value v) {
  switch (type_of(env, v)) {
    case napi_undefined:
      return "undefined";
    case napi_null:
      return "null";
    case napi_boolean: {
      bool b = false;
      napi_get_value_bool(env, v, &b);
      return b ? "boolean true" : "boolean false";
    }
    case napi_number: {
      double d = 0;
      napi_get_value_double(env, v, &d);
      return "number " + plain_number_text(d);
    }
    case napi_string: {
      size_t len = 0;
      napi_get_value_string_utf8(env, v, nullptr, 0, &len);
      std::string s(len, '\0');
      napi_get_value_string_utf8(env, v, s.data(), len + 1, &len);
      std::string out = "string ";
      base::append_quoted(out, s);
      return out;
    }
    case napi_symbol:
      return "symbol";
    case napi_object: {
      bool is_array = false;
      napi_is_array(env, v, &is_array);
      return is_array ? "array" : "object";
    }
    case napi_function:
      return "function";
    case napi_external:
      return "external";
    case napi_bigint:
      return "bigint";
  }
  // Reached only by a type without a case above.
  return "value";
}

void conversion_failure(napi_env env, napi_status status, std::string_view expected, napi_value v) {
  // The same steps as in `fail`, taken before `describe` calls the host again, so that the value
  // is described with no exception held.
  if (!can_run_js(env)) throw EnvironmentGoing{};
  if (javascript_threw(env, status)) throw Napi::Error::New(env);
  clear_pending_exception(env);
  // For the number 5 passed where a string is due, the status napi_string_expected gives the code
  // "StringExpected" and the text "expected a string, got number 5".
  fail(env, status, fmt::format("expected {}, got {}", expected, describe(env, v)));
}

std::string to_string(napi_env env, napi_value v) {
  size_t len = 0;
  // With a null buffer the host only measures, in UTF-8 bytes without the terminator. For "é" it
  // reports 2; the string then holds 2 bytes, and the second call is told 3, because the host also
  // writes a NUL, which lands on the string's own terminator.
  napi_status st = napi_get_value_string_utf8(env, v, nullptr, 0, &len);
  if (st != napi_ok) conversion_failure(env, st, "a string", v);
  std::string s(len, '\0');
  st = napi_get_value_string_utf8(env, v, s.data(), len + 1, &len);
  if (st != napi_ok) conversion_failure(env, st, "a string", v);
  s.resize(len);
  return s;
}

double to_number(napi_env env, napi_value v) {
  double d = 0;
  const napi_status st = napi_get_value_double(env, v, &d);
  if (st != napi_ok) conversion_failure(env, st, "a number", v);
  return d;
}

uint32_t to_uint32(napi_env env, napi_value v) {
  uint32_t n = 0;
  // A number outside the range is not refused but converted as JavaScript's ToUint32 does: -1
  // arrives as 4294967295 and 1.5 as 1. A method that has to reject such values needs `to_number`
  // and its own check.
  const napi_status st = napi_get_value_uint32(env, v, &n);
  if (st != napi_ok) conversion_failure(env, st, "a number", v);
  return n;
}

bool to_bool(napi_env env, napi_value v) {
  bool b = false;
  const napi_status st = napi_get_value_bool(env, v, &b);
  if (st != napi_ok) conversion_failure(env, st, "a boolean", v);
  return b;
}

std::string to_bytes(napi_env env, napi_value v) {
  void* data = nullptr;
  size_t len = 0;
  const napi_status st = napi_get_buffer_info(env, v, &data, &len);
  if (st != napi_ok) conversion_failure(env, st, "a Buffer", v);
  // The explicit length keeps zero bytes inside the Buffer, and an empty Buffer gives an empty
  // string.
  return std::string(static_cast<const char*>(data), len);
}

napi_value make_string(napi_env env, std::string_view s) {
  napi_value v = nullptr;
  // The size is passed along, so the view needs no terminating NUL.
  check(env, napi_create_string_utf8(env, s.data(), s.size(), &v), "failed to create a string");
  return v;
}

napi_value make_number(napi_env env, double d) {
  napi_value v = nullptr;
  check(env, napi_create_double(env, d, &v), "failed to create a number");
  return v;
}

napi_value make_bool(napi_env env, bool b) {
  napi_value v = nullptr;
  check(env, napi_get_boolean(env, b, &v), "failed to create a boolean");
  return v;
}

napi_value undefined(napi_env env) {
  napi_value v = nullptr;
  check(env, napi_get_undefined(env, &v), "failed to get undefined");
  return v;
}

// `obj_` is a local handle, valid only while the handle scope it was created in is open, so a
// builder must not be kept beyond its callback.
ObjectBuilder::ObjectBuilder(napi_env env) : env_(env), obj_(nullptr) {
  check(env, napi_create_object(env, &obj_), "failed to create an object");
}

// A refused property throws, so a chain of calls stops there and the partly filled object is left
// to the garbage collector.
ObjectBuilder& ObjectBuilder::set(const char* name, napi_value value) {
  // Plain assignment defines a writable, enumerable and configurable data property, in order.
  check(env_, napi_set_named_property(env_, obj_, name, value), "failed to set a property");
  return *this;
}

}  // namespace tolv::napi::js
