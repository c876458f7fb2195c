// Namespace methods: making, removing, copying, moving and linking entries.
#include "napi/methods.hpp"

namespace tolv::napi::methods {

napi_value mkdir(MethodCall& call) {
  auto path = call.string_arg(0);
  auto recursive = call.optional_bool_arg(1);
  return not_implemented(call, "mkdir", path, recursive);
}

napi_value rm(MethodCall& call) {
  auto path = call.string_arg(0);
  auto recursive = call.optional_bool_arg(1);
  auto force = call.optional_bool_arg(2);
  return not_implemented(call, "rm", path, recursive, force);
}

napi_value cp(MethodCall& call) {
  auto src = call.string_arg(0);
  auto dest = call.string_arg(1);
  auto recursive = call.optional_bool_arg(2);
  return not_implemented(call, "cp", src, dest, recursive);
}

napi_value mv(MethodCall& call) {
  auto src = call.string_arg(0);
  auto dest = call.string_arg(1);
  return not_implemented(call, "mv", src, dest);
}

napi_value symlink(MethodCall& call) {
  auto target = call.string_arg(0);
  auto path = call.string_arg(1);
  return not_implemented(call, "symlink", target, path);
}

napi_value link(MethodCall& call) {
  auto existing = call.string_arg(0);
  auto new_path = call.string_arg(1);
  return not_implemented(call, "link", existing, new_path);
}

}  // namespace tolv::napi::methods
