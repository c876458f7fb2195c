// File content methods: whole-file reads and writes, with text encodings for the text ones.
#include "napi/encoding.hpp"
#include "napi/methods.hpp"

namespace tolv::napi::methods {

napi_value read_text(MethodCall& call) {
  auto path = call.string_arg(0);
  auto encoding = call.optional_string_arg(1);
  return not_implemented(call, "readText", path, encoding);
}

napi_value read_bytes(MethodCall& call) {
  auto path = call.string_arg(0);
  return not_implemented(call, "readBytes", path);
}

napi_value write_text(MethodCall& call) {
  auto path = call.string_arg(0);
  auto text = call.string_arg(1);
  auto encoding = call.optional_string_arg(2);
  return not_implemented(call, "writeText", path, text, encoding);
}

napi_value write_bytes(MethodCall& call) {
  auto path = call.string_arg(0);
  auto data = call.bytes_arg(1);
  return not_implemented(call, "writeBytes", path, data);
}

napi_value append_text(MethodCall& call) {
  auto path = call.string_arg(0);
  auto text = call.string_arg(1);
  auto encoding = call.optional_string_arg(2);
  return not_implemented(call, "appendText", path, text, encoding);
}

napi_value append_bytes(MethodCall& call) {
  auto path = call.string_arg(0);
  auto data = call.bytes_arg(1);
  return not_implemented(call, "appendBytes", path, data);
}

}  // namespace tolv::napi::methods
