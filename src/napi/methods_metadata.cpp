// Metadata methods: user metadata (extended attributes) of repository paths.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ll/tolv_fs.hpp"
#include "napi/methods.hpp"

namespace tolv::napi::methods {

namespace {

// The metadata object: each enumerable string key with a string value (set), null (remove) or
// undefined (left out). Any other value throws the host's string-conversion status.
std::map<std::string, std::optional<std::string>> read_metadata(napi_env env, napi_value obj) {
  if (js::type_of(env, obj) != napi_object) {
    js::conversion_failure(env, napi_object_expected, "an object", obj);
  }
  napi_value keys = nullptr;
  js::check(env, napi_get_property_names(env, obj, &keys), "failed to list the metadata keys");
  uint32_t count = 0;
  js::check(env, napi_get_array_length(env, keys, &count), "failed to list the metadata keys");
  std::map<std::string, std::optional<std::string>> out;
  for (uint32_t i = 0; i < count; ++i) {
    napi_value key = nullptr;
    js::check(env, napi_get_element(env, keys, i, &key), "failed to read a metadata key");
    napi_value value = nullptr;
    js::check(env, napi_get_property(env, obj, key, &value), "failed to read a metadata value");
    const napi_valuetype t = js::type_of(env, value);
    if (t == napi_undefined) continue;
    std::string name = js::to_string(env, key);
    if (t == napi_null) {
      out[std::move(name)] = std::nullopt;
    } else {
      out[std::move(name)] = js::to_string(env, value);
    }
  }
  return out;
}

// One own data property per key. Keys are JavaScript strings, so any text (also "0" or one with
// a NUL) names exactly its own property; they are defined, not assigned, since an assignment of
// "__proto__" would change the object's prototype instead.
napi_value resolve_metadata(napi_env env, data::XattrMap& map) {
  napi_value obj = nullptr;
  js::check(env, napi_create_object(env, &obj), "failed to create an object");
  std::vector<napi_property_descriptor> properties;
  properties.reserve(map.size());
  for (const auto& [key, value] : map) {
    napi_property_descriptor property{};
    property.name = js::make_string(env, key);
    property.value = js::make_string(env, value);
    property.attributes =
        static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);
    properties.push_back(property);
  }
  js::check(env, napi_define_properties(env, obj, properties.size(), properties.data()),
            "failed to fill the metadata object");
  return obj;
}

}  // namespace

napi_value set_metadata(MethodCall& call) {
  auto path = call.string_arg(0);
  auto entries = read_metadata(call.env(), call.arg(1));
  return call.spawn<Unit>(
      [path = std::move(path),
       entries = std::move(entries)](TaskContext ctx) -> asio::awaitable<NapiResult<Unit>> {
        auto task = ctx.file_system->set_metadata(path, entries);
        auto done = co_await ctx.in_span(std::move(task));
        if (!done) co_return std::unexpected(to_napi_error(done.error()));
        co_return Unit{};
      },
      resolve_undefined);
}

napi_value get_metadata(MethodCall& call) {
  auto path = call.string_arg(0);
  return call.spawn<data::XattrMap>(
      [path = std::move(path)](TaskContext ctx) -> asio::awaitable<NapiResult<data::XattrMap>> {
        auto task = ctx.file_system->get_metadata(path);
        auto map = co_await ctx.in_span(std::move(task));
        if (!map) co_return std::unexpected(to_napi_error(map.error()));
        co_return std::move(*map);
      },
      resolve_metadata);
}

napi_value clear_metadata(MethodCall& call) {
  auto path = call.string_arg(0);
  return call.spawn<Unit>(
      [path = std::move(path)](TaskContext ctx) -> asio::awaitable<NapiResult<Unit>> {
        auto task = ctx.file_system->clear_metadata(path);
        auto done = co_await ctx.in_span(std::move(task));
        if (!done) co_return std::unexpected(to_napi_error(done.error()));
        co_return Unit{};
      },
      resolve_undefined);
}

}  // namespace tolv::napi::methods
