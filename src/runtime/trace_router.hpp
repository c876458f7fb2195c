// Per-instance routing of events: the layer behind each file-system instance's log callback.
//
// A span created with the instance field (an unsigned 64-bit field, by default named
// "tolv_instance_id") marks the work of one instance: the router stores the id in the span's
// extensions. Each event is routed by the nearest span on its parent chain that carries an id;
// an event outside any span, a root event, an event of an instance without a sink, or one less
// severe than the sink's minimum level is not routed. Cheap checks come first: the field visit,
// the record and the clock read happen only for events that are delivered.
//
// Sinks are called on the emitting thread and must not block or emit events (the binding's
// sink queues the record to a thread-safe function without waiting). Registering and
// unregistering never wait for an event in flight to finish routing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "runtime/trace.hpp"

namespace tolv::runtime::trace {

// One routed event.
struct LogRecord {
  Level level;
  std::string target;
  // The event's message; a field named "message" replaces it (its text, or its debug text).
  std::string message;
  // Milliseconds since the Unix epoch, with a fraction; 0 for a clock before the epoch.
  double timestamp_ms;
  // The other fields in the order they were recorded; a repeated name keeps its first place
  // and takes the last value.
  RecordedFields fields;
};

// The extension a span carries when it marks an instance.
struct InstanceId {
  uint64_t id;
};

class InstanceRouter : public Layer {
 public:
  using Sink = std::function<void(LogRecord)>;

  explicit InstanceRouter(std::string id_field = "tolv_instance_id");

  // Routes the events of instance `id` at or above `min_level` to `sink` (replacing an earlier
  // sink of that id).
  void register_sink(uint64_t id, Level min_level, Sink sink);
  // Stops routing to instance `id`; a no-op when it has no sink.
  void unregister_sink(uint64_t id);

  // Only the instance spans matter here: an event is routed by the nearest one above it.
  std::string_view span_key() const override { return id_field_; }
  void on_new_span(const SpanData& span) override;
  void on_event(const EventView& event) override;

  // The record an event would produce (exposed for tests).
  static LogRecord make_record(const EventView& event);

 private:
  struct Entry {
    Level min_level;
    Sink sink;
  };
  std::shared_ptr<const Entry> find(uint64_t id) const;

  std::string id_field_;
  mutable std::shared_mutex mu_;
  std::unordered_map<uint64_t, std::shared_ptr<const Entry>> sinks_;
};

}  // namespace tolv::runtime::trace
