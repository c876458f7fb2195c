/*
 * Delivers each event to the sink registered for the instance whose span encloses it.
 * `on_new_span` stores the id on the span as an extension; `on_event` climbs the parent chain to
 * the nearest id, looks up the sink, checks its level and only then builds the record. The sink
 * table is guarded by a shared mutex, held for lookups and changes but not while a sink runs.
 */
#include "runtime/trace_router.hpp"

#include <chrono>
#include <mutex>

namespace tolv::runtime::trace {

namespace {

// Fills a record from visited fields: one named "message" replaces the record's message, the
// others go through `put`.
class RecordVisitor : public FieldVisitor {
 public:
  explicit RecordVisitor(LogRecord& r) : r_(r) {}
  void record_i64(std::string_view n, int64_t v) override {
    if (n == "message") return set_message(std::to_string(v));
    put(n, v);
  }
  void record_u64(std::string_view n, uint64_t v) override {
    if (n == "message") return set_message(std::to_string(v));
    put(n, v);
  }
  void record_bool(std::string_view n, bool v) override {
    if (n == "message") return set_message(v ? "true" : "false");
    put(n, v);
  }
  void record_str(std::string_view n, std::string_view v) override {
    if (n == "message") return set_message(std::string(v));
    put(n, std::string(v));
  }
  void record_debug(std::string_view n, std::string_view t) override {
    if (n == "message") return set_message(std::string(t));
    // Forwarded records carry debug text as plain text.
    put(n, std::string(t));
  }

 private:
  void set_message(std::string m) { r_.message = std::move(m); }
  void put(std::string_view n, FieldValue v) {
    // A linear search keeps the order of first appearance: a=1, b=true, a="again" ends as
    // a="again", b=true.
    for (auto& [name, value] : r_.fields) {
      if (name == n) {
        value = std::move(v);
        return;
      }
    }
    r_.fields.emplace_back(std::string(n), std::move(v));
  }
  LogRecord& r_;
};

double now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0.0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // Seconds and remainder are converted apart because present-day nanosecond counts exceed what a
  // double holds exactly. For example, 1,500,000,000 ns gives 1000.0 + 500.0 = 1500.0 ms.
  return static_cast<double>(ns / 1'000'000'000) * 1000.0 +
         static_cast<double>(ns % 1'000'000'000) / 1e6;
}

}  // namespace

InstanceRouter::InstanceRouter(std::string id_field) : id_field_(std::move(id_field)) {}

void InstanceRouter::register_sink(uint64_t id, Level min_level, Sink sink) {
  auto entry = std::make_shared<const Entry>(Entry{min_level, std::move(sink)});
  std::unique_lock lk(mu_);
  sinks_[id] = std::move(entry);
}

void InstanceRouter::unregister_sink(uint64_t id) {
  std::shared_ptr<const Entry> gone;  // released after the lock
  std::unique_lock lk(mu_);
  auto it = sinks_.find(id);
  if (it == sinks_.end()) return;
  gone = std::move(it->second);
  sinks_.erase(it);
}

// Returns shared ownership, so the entry stays usable after the lock is released even if it is
// unregistered meanwhile.
std::shared_ptr<const InstanceRouter::Entry> InstanceRouter::find(uint64_t id) const {
  std::shared_lock lk(mu_);
  auto it = sinks_.find(id);
  return it == sinks_.end() ? nullptr : it->second;
}

void InstanceRouter::on_new_span(const SpanData& span) {
  for (const auto& [name, value] : span.fields()) {
    if (name != id_field_) continue;
    if (const auto* v = std::get_if<uint64_t>(&value)) span.insert_extension(InstanceId{*v});
    // The first field with the id's name decides; if it is not an unsigned 64-bit value, the span
    // carries no id.
    return;
  }
}

void InstanceRouter::on_event(const EventView& event) {
  std::optional<uint64_t> id;
  // Stops at the first id found, so an inner instance span takes precedence over an outer one.
  for (const SpanData* s = event.parent; s && !id; s = s->parent()) {
    if (auto ext = s->extension<InstanceId>()) id = ext->id;
  }
  if (!id) return;
  auto entry = find(*id);
  if (!entry || event.level < entry->min_level) return;
  LogRecord record = make_record(event);
  // The instance may have gone while the record was built.
  if (!find(*id)) return;
  entry->sink(std::move(record));
}

LogRecord InstanceRouter::make_record(const EventView& event) {
  LogRecord r{event.level, std::string(event.target), std::string(event.message), 0.0, {}};
  RecordVisitor v(r);
  event.visit(v);
  r.timestamp_ms = now_ms();
  return r;
}

}  // namespace tolv::runtime::trace
