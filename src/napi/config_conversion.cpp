/*
 * Walks the constructor's JavaScript object field by field and builds the plain C++ configuration
 * from it. read_config starts at the top and passes nested values to a reader function per type,
 * which wraps the object in a FieldReader carrying that type's name. Failures travel as NapiError
 * exceptions, and FieldReader::convert extends their message on the way up. Only presence and type
 * are checked here; ranges and mutually exclusive fields are judged later, when build_fs_config
 * runs.
 */
#include "napi/config_conversion.hpp"

#include <algorithm>
#include <string>

#include "napi/js.hpp"

namespace tolv::napi {

namespace {

// Reads the fields of one object of a configuration type.
class FieldReader {
 public:
  FieldReader(napi_env env, napi_value obj, const char* type_name)
      : env_(env), obj_(obj), type_name_(type_name) {}

  // The field's value, or nothing when it is missing or undefined.
  std::optional<napi_value> get(const char* field) const {
    napi_value v = nullptr;
    const napi_status st = napi_get_named_property(env_, obj_, field, &v);
    if (st != napi_ok) js::conversion_failure(env_, st, "an object", obj_);
    // The host answers undefined for a property that does not exist, so this one test covers both
    // cases. `null` passes and is left for the converter to refuse.
    if (js::type_of(env_, v) == napi_undefined) return std::nullopt;
    return v;
  }

  // Throws outside convert, so this level adds no suffix: a repository without a name reads
  // "Missing field `name` on JsTolvFileSystemConfig.repos".
  napi_value required(const char* field) const {
    auto v = get(field);
    if (!v) throw NapiError::invalid_arg(std::string("Missing field `") + field + "`");
    return *v;
  }

  // Runs `convert` on the field's value, adding this level's suffix to its failure.
  template <class F>
  auto convert(const char* field, napi_value v, F convert) const -> decltype(convert(v)) {
    try {
      return convert(v);
    } catch (NapiError& e) {
      // Changes the caught exception in place, and the bare throw passes the same object on. A bad
      // disk path thus ends in " on JsDiskCacheConfig.path on JsCacheConfig.diskCache on
      // JsTolvFileSystemConfig.cache".
      e.reason += std::string(" on ") + type_name_ + "." + field;
      throw;
    }
  }

  template <class F>
  auto required(const char* field, F f) const {
    napi_value v = required(field);
    return convert(field, v, f);
  }

  // `f` is not called for an absent field; the call in the return type is never evaluated.
  template <class F>
  auto optional(const char* field, F f) const -> std::optional<decltype(f(napi_value{}))> {
    auto v = get(field);
    if (!v) return std::nullopt;
    return convert(field, *v, f);
  }

 private:
  napi_env env_;
  napi_value obj_;
  // Not copied: the text must outlive the reader, as the string literals passed here do.
  const char* type_name_;
};

// An array passes, being an object to the host; `null` and functions have types of their own and
// are refused.
void expect_object(napi_env env, napi_value v) {
  if (js::type_of(env, v) != napi_object) {
    js::conversion_failure(env, napi_object_expected, "an object", v);
  }
}

// Holes and undefined elements go to `element` like other values instead of being skipped. A
// failing element ends the reading, and the message names the field but not the index.
template <class F>
auto read_array(napi_env env, napi_value v, F element) {
  uint32_t len = 0;
  const napi_status st = napi_get_array_length(env, v, &len);
  if (st != napi_ok) js::conversion_failure(env, st, "an array", v);
  std::vector<decltype(element(napi_value{}))> out;
  out.reserve(len);
  for (uint32_t i = 0; i < len; ++i) {
    napi_value e = nullptr;
    js::check(env, napi_get_element(env, v, i, &e), "failed to read an array element");
    out.push_back(element(e));
  }
  return out;
}

// A repository with both `bookmark` and `changeId` is read without complaint; the conflict is
// refused when the configuration is built.
JsRepoConfig read_repo(napi_env env, napi_value v) {
  expect_object(env, v);
  const FieldReader r(env, v, "JsRepoConfig");
  const auto str = [env](napi_value x) { return js::to_string(env, x); };
  JsRepoConfig repo;
  repo.name = r.required("name", str);
  repo.bookmark = r.optional("bookmark", str);
  repo.change_id = r.optional("changeId", str);
  repo.read_only = r.optional("readOnly", [env](napi_value x) { return js::to_bool(env, x); });
  return repo;
}

JsDiskCacheConfig read_disk_cache(napi_env env, napi_value v) {
  expect_object(env, v);
  const FieldReader r(env, v, "JsDiskCacheConfig");
  JsDiskCacheConfig disk;
  disk.path = r.required("path", [env](napi_value x) { return js::to_string(env, x); });
  // Kept as the raw double, so -1 gets through here and fails in build_fs_config.
  disk.max_size_bytes =
      r.optional("maxSizeBytes", [env](napi_value x) { return js::to_number(env, x); });
  return disk;
}

JsCacheConfig read_cache(napi_env env, napi_value v) {
  expect_object(env, v);
  const FieldReader r(env, v, "JsCacheConfig");
  JsCacheConfig cache;
  cache.disk_cache =
      r.optional("diskCache", [env](napi_value x) { return read_disk_cache(env, x); });
  return cache;
}

JsTelemetryConfig read_telemetry(napi_env env, napi_value v) {
  expect_object(env, v);
  const FieldReader r(env, v, "JsTelemetryConfig");
  JsTelemetryConfig telemetry;
  telemetry.log_level =
      r.optional("logLevel", [env](napi_value x) { return js::to_string(env, x); });
  return telemetry;
}

JsMountedRepos read_mounted_repos(napi_env env, napi_value v) {
  bool is_array = false;
  // Must come before the string test's fallthrough to the error, since type_of reports an array
  // only as an object.
  js::check(env, napi_is_array(env, v, &is_array), "failed to check for an array");
  if (is_array) {
    return read_array(env, v, [env](napi_value x) { return js::to_string(env, x); });
  }
  // Any text is taken; mounted_repos_from_string later accepts only "all".
  if (js::type_of(env, v) == napi_string) return js::to_string(env, v);
  throw NapiError::invalid_arg("Value is none of these types `Array<T>`, `String`, ");
}

}  // namespace

JsTolvFileSystemConfig read_config(napi_env env, napi_value config) {
  const FieldReader r(env, config, "JsTolvFileSystemConfig");
  const auto str = [env](napi_value x) { return js::to_string(env, x); };
  JsTolvFileSystemConfig c;
  c.org = r.required("org", str);
  c.api_key = r.required("apiKey", [env](napi_value x) {
    std::string key = js::to_string(env, x);
    base::SecretString secret(key);
    // The plain copy must not outlive the conversion with the key in it.
    std::fill(key.begin(), key.end(), '\0');
    return secret;
  });
  c.repos = r.required("repos", [env](napi_value x) {
    return read_array(env, x, [env](napi_value e) { return read_repo(env, e); });
  });
  c.mounted_repos =
      r.optional("mountedRepos", [env](napi_value x) { return read_mounted_repos(env, x); });
  c.cache = r.optional("cache", [env](napi_value x) { return read_cache(env, x); });
  c.api_base_url = r.optional("apiBaseUrl", str);
  c.vcs_url = r.optional("vcsUrl", str);
  c.telemetry = r.optional("telemetry", [env](napi_value x) { return read_telemetry(env, x); });
  return c;
}

}  // namespace tolv::napi
