// Attribute-setting methods.
#include "napi/methods.hpp"

namespace tolv::napi::methods {

napi_value chmod(MethodCall& call) {
  auto path = call.string_arg(0);
  auto mode = call.uint32_arg(1);
  return not_implemented(call, "chmod", path, mode);
}

napi_value utimes(MethodCall& call) {
  auto path = call.string_arg(0);
  auto atime_ms = call.number_arg(1);
  auto mtime_ms = call.number_arg(2);
  return not_implemented(call, "utimes", path, atime_ms, mtime_ms);
}

}  // namespace tolv::napi::methods
