// Existence, attribute and link queries.
#include "napi/methods.hpp"

namespace tolv::napi::methods {

napi_value exists(MethodCall& call) {
  auto path = call.string_arg(0);
  return not_implemented(call, "exists", path);
}

napi_value stat(MethodCall& call) {
  auto path = call.string_arg(0);
  return not_implemented(call, "stat", path);
}

napi_value lstat(MethodCall& call) {
  auto path = call.string_arg(0);
  return not_implemented(call, "lstat", path);
}

napi_value readlink(MethodCall& call) {
  auto path = call.string_arg(0);
  return not_implemented(call, "readlink", path);
}

napi_value realpath(MethodCall& call) {
  auto path = call.string_arg(0);
  return not_implemented(call, "realpath", path);
}

}  // namespace tolv::napi::methods
