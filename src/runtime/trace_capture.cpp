/*
 * Copies each span and event into plain values that tests can read after the originals are gone.
 * The layer callbacks build the whole copy first and take the mutex only to append it, and the
 * readers return copies made under the same mutex. `global_capture` wraps one such layer in a
 * subscriber and installs it on first use.
 */
#include "runtime/trace_capture.hpp"

#include <stdexcept>

namespace tolv::runtime::trace {

const FieldValue* CapturedEvent::field(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    if (n == name) return &v;
  }
  return nullptr;
}

std::string CapturedEvent::text() const {
  std::string s = std::string(level_name(level)) + " " + target + ": " + message;
  if (!fields.empty()) {
    s += " {";
    bool first = true;
    for (const auto& [n, v] : fields) {
      s += first ? " " : ", ";
      first = false;
      s += n + ": " + field_value_text(v);
    }
    s += " }";
  }
  if (!spans.empty()) {
    s += " in [";
    for (size_t i = 0; i < spans.size(); ++i) s += (i ? ", " : "") + spans[i];
    s += "]";
  }
  return s;
}

void CaptureLayer::on_new_span(const SpanData& span) {
  CapturedSpan c{span.level(), span.target(), span.name(), span.fields(),
                 span.parent() ? span.parent()->name() : std::string()};
  std::lock_guard lk(mu_);
  spans_.push_back(std::move(c));
}

void CaptureLayer::on_event(const EventView& event) {
  // Field arguments refer to values that live only for the emitting call, so they are turned into
  // owned values.
  FieldRecorder rec;
  event.visit(rec);
  CapturedEvent c{
      event.level, std::string(event.target), std::string(event.message), std::move(rec.out), {}};
  // Walking from the event's span up through its parents gives the names innermost first.
  for (const SpanData* s = event.parent; s; s = s->parent()) c.spans.push_back(s->name());
  std::lock_guard lk(mu_);
  events_.push_back(std::move(c));
}

std::vector<CapturedEvent> CaptureLayer::events() const {
  std::lock_guard lk(mu_);
  return events_;
}

std::vector<CapturedSpan> CaptureLayer::spans() const {
  std::lock_guard lk(mu_);
  return spans_;
}

std::vector<CapturedEvent> CaptureLayer::events_with_message(std::string_view message) const {
  std::vector<CapturedEvent> out;
  std::lock_guard lk(mu_);
  for (const auto& e : events_) {
    if (e.message == message) out.push_back(e);
  }
  return out;
}

void CaptureLayer::clear() {
  std::lock_guard lk(mu_);
  events_.clear();
  spans_.clear();
}

std::shared_ptr<CaptureLayer> global_capture() {
  // The initializer runs once, even with concurrent first calls. A refused installation leaves a
  // null pointer behind, so every later call throws as well.
  static std::shared_ptr<CaptureLayer> layer = [] {
    auto l = std::make_shared<CaptureLayer>();
    if (!install_global(std::make_shared<const Subscriber>(std::vector<std::shared_ptr<Layer>>{l})))
      return std::shared_ptr<CaptureLayer>();
    return l;
  }();
  if (!layer) throw std::logic_error("another tracing subscriber is installed");
  return layer;
}

}  // namespace tolv::runtime::trace
