// The native record behind each `TolvFileSystem` object, and the type tags that tell the
// binding's two classes apart when `this` is unwrapped.
#pragma once

#include <napi.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "runtime/oneshot.hpp"
#include "runtime/trace.hpp"

namespace tolv::ll {
class TolvFs;
}

namespace tolv::napi {

using FileSystem = ll::TolvFs;

// Created once per successful construction and dropped by the object's finaliser.
struct Instance {
  // The instance span `tolv_fs`; empty without a log callback or when INFO spans are disabled.
  runtime::trace::Span span;
  // Unique in the process; the key of the instance's log sink.
  uint64_t instance_id = 0;
  // The configured organisation: the repository methods address repositories inside it.
  std::string org;
  // Shared with the tasks of running methods; the file system goes with the last of them.
  std::shared_ptr<FileSystem> file_system;

  Instance(runtime::trace::Span span, uint64_t instance_id, std::string org,
           std::shared_ptr<FileSystem> file_system);
  // Removes the instance's log sink (releasing its hold on the event loop).
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;
};

// The native record behind an `MpSubscription`: the sending end of its forwarder's cancel
// channel, or nothing once `unsubscribe` has used it. Dropping it ends the forwarder too.
struct Subscription {
  std::optional<runtime::OneShotSender<std::monostate>> cancel;
};

// Type tags of the wrapped objects.
extern const napi_type_tag kTolvFileSystemTag;
extern const napi_type_tag kMpSubscriptionTag;

// The record wrapped in `obj` when it carries `tag`; otherwise throws the host's status with
// "Failed to unwrap exclusive reference of `{class_name}` type from napi value".
void* unwrap_tagged(napi_env env, napi_value obj, const napi_type_tag& tag, const char* class_name);

}  // namespace tolv::napi
