// Log forwarding: the events of each instance's work, delivered to its `onLog` callback.
//
// The process-wide subscriber is the tracing registry with one `InstanceRouter` layer
// (runtime/trace_router.hpp). An instance constructed with a callback gets a span `tolv_fs`
// carrying its id and a sink in the router; every event emitted inside that span (on any
// thread) at or above the sink's level is queued, without waiting, to a thread-safe function
// that calls `onLog` on the JavaScript thread with {level, target, message, timestamp, fields}.
//
// If other code installed a process-wide subscriber first, it stays and nothing is forwarded.
#pragma once

#include <napi.h>

#include <cstdint>

#include "napi/napi_error.hpp"
#include "runtime/trace.hpp"

namespace tolv::napi::telemetry {

// Installs the process-wide subscriber on the first call; later calls do nothing.
void install_subscriber();

// The instance span `tolv_fs` (target "tolv_napi::telemetry", field `tolv_instance_id`); empty
// when INFO spans are not enabled.
runtime::trace::Span instance_span(uint64_t instance_id);

// Registers `on_log` as the sink of `instance_id` at `min_level`: creates the thread-safe
// function around it (which keeps the event loop open until the sink is removed). Throws the
// host's status when the function cannot be created (for example when `on_log` is not a
// function). REQUIRES: the JavaScript thread.
void register_sink(napi_env env, uint64_t instance_id, runtime::trace::Level min_level,
                   napi_value on_log);

// Removes the sink of `instance_id`, if any, and releases its thread-safe function; records
// still queued are delivered first.
void unregister_sink(uint64_t instance_id);

}  // namespace tolv::napi::telemetry
