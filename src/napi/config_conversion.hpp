// Reading the constructor's configuration object from JavaScript.
//
// Fields are read in declaration order and the first failure ends the reading. A missing or
// `undefined` property is absent; `null` is a value of the wrong type. Failures are thrown
// (see js.hpp): an absent required field as "InvalidArg" "Missing field `{name}`", a value of
// the wrong type with the host's conversion status, and every failure inside a field with
// " on {Type}.{field}" appended once per level, innermost first.
#pragma once

#include <napi.h>

#include "napi/js_config.hpp"

namespace tolv::napi {

// REQUIRES: called on the JavaScript thread inside a callback.
JsTolvFileSystemConfig read_config(napi_env env, napi_value config);

}  // namespace tolv::napi
