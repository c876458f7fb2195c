/*
 * Checks the type tag of a wrapped object before its native record is used, since `napi_unwrap`
 * alone yields an untyped pointer, and ends an instance's log sink together with its record.
 */
#include "napi/instance.hpp"

#include <string>

#include "napi/js.hpp"
#include "napi/telemetry.hpp"

namespace tolv::napi {

const napi_type_tag kTolvFileSystemTag = {0x746f6c7646696c65ULL, 0x53797374656d3031ULL};
const napi_type_tag kMpSubscriptionTag = {0x746f6c764d705375ULL, 0x62736372696f6e31ULL};

Instance::Instance(runtime::trace::Span span, uint64_t instance_id, std::string org,
                   std::shared_ptr<FileSystem> file_system)
    : span(std::move(span)),
      instance_id(instance_id),
      org(std::move(org)),
      file_system(std::move(file_system)) {}

Instance::~Instance() { telemetry::unregister_sink(instance_id); }

void* unwrap_tagged(napi_env env, napi_value obj, const napi_type_tag& tag,
                    const char* class_name) {
  const std::string message = std::string("Failed to unwrap exclusive reference of `") +
                              class_name + "` type from napi value";
  bool tagged = false;
  napi_status st = napi_check_object_type_tag(env, obj, &tag, &tagged);
  // A missing or different tag is reported through `tagged` while the status stays napi_ok. It is
  // made a failure here, before `napi_unwrap` could return a record that the caller would cast to
  // the wrong type.
  if (st == napi_ok && !tagged) st = napi_invalid_arg;
  if (st != napi_ok) js::fail(env, st, message);
  void* record = nullptr;
  st = napi_unwrap(env, obj, &record);
  if (st != napi_ok || record == nullptr)
    js::fail(env, st == napi_ok ? napi_invalid_arg : st, message);
  return record;
}

}  // namespace tolv::napi
