// Directory listings and the two synchronous path methods.
#include "napi/methods.hpp"

namespace tolv::napi::methods {

napi_value readdir(MethodCall& call) {
  auto path = call.string_arg(0);
  return not_implemented(call, "readdir", path);
}

napi_value readdir_with_file_types(MethodCall& call) {
  auto path = call.string_arg(0);
  return not_implemented(call, "readdirWithFileTypes", path);
}

napi_value resolve_path(MethodCall& call) {
  [[maybe_unused]] auto cwd = call.string_arg(0);
  [[maybe_unused]] auto path = call.string_arg(1);
  throw NapiError::generic("TolvFileSystem.resolvePath is not implemented yet");
}

napi_value get_all_paths(MethodCall& call) {
  napi_value array = nullptr;
  js::check(call.env(), napi_create_array(call.env(), &array), "failed to create an array");
  return array;
}

}  // namespace tolv::napi::methods
