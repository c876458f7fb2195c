// File content methods: whole-file reads and writes, with text encodings for the text ones.
//
// The encoding steps come first and touch no file: an unsupported name, or text that is not
// valid in its encoding, rejects before any path is resolved.
#include "napi/encoding.hpp"
#include "napi/methods.hpp"

namespace tolv::napi::methods {

namespace {

NapiError path_api_missing(std::string_view method) {
  return NapiError::generic("TolvFileSystem." + std::string(method) + " is not implemented yet");
}

// A write or append of text: the bytes first, then the file.
napi_value write_text_like(MethodCall& call, std::string_view method) {
  auto path = call.string_arg(0);
  auto text = call.string_arg(1);
  auto name = call.optional_string_arg(2);
  return call.spawn<Unit>(
      [method, path = std::move(path), text = std::move(text),
       name = std::move(name)](TaskContext) -> asio::awaitable<NapiResult<Unit>> {
        auto bytes = encoding::string_to_bytes(text, name);
        if (!bytes) co_return std::unexpected(std::move(bytes.error()));
        co_return std::unexpected(path_api_missing(method));
      },
      resolve_undefined);
}

}  // namespace

napi_value read_text(MethodCall& call) {
  auto path = call.string_arg(0);
  auto name = call.optional_string_arg(1);
  return call.spawn<std::string>(
      [path = std::move(path),
       name = std::move(name)](TaskContext) -> asio::awaitable<NapiResult<std::string>> {
        auto enc = encoding::resolve(name);
        if (!enc) co_return std::unexpected(std::move(enc.error()));
        co_return std::unexpected(path_api_missing("readText"));
      },
      [](napi_env env, std::string& text) { return js::make_string(env, text); });
}

napi_value read_bytes(MethodCall& call) {
  auto path = call.string_arg(0);
  return not_implemented(call, "readBytes", path);
}

napi_value write_text(MethodCall& call) { return write_text_like(call, "writeText"); }

napi_value write_bytes(MethodCall& call) {
  auto path = call.string_arg(0);
  auto data = call.bytes_arg(1);
  return not_implemented(call, "writeBytes", path, data);
}

napi_value append_text(MethodCall& call) { return write_text_like(call, "appendText"); }

napi_value append_bytes(MethodCall& call) {
  auto path = call.string_arg(0);
  auto data = call.bytes_arg(1);
  return not_implemented(call, "appendBytes", path, data);
}

}  // namespace tolv::napi::methods
