/*
 * Holds one process-wide subscriber and one current-span pointer per thread, and turns enabled
 * trace calls into layer callbacks. The inline functions of the header check the minimum level
 * first; `make_span` and `dispatch_event` then load the subscriber, return quietly when it is
 * null, and hand it the span or event. The subscriber offers each item to the layers whose own
 * level admits it. `CurrentSpanScope` sets and restores the thread's pointer, from which new spans
 * and events take their default parent.
 */
#include "runtime/trace.hpp"

namespace tolv::runtime::trace {

namespace {
// Owns nothing: whoever opens a `CurrentSpanScope` must keep the span alive until the scope ends.
thread_local const SpanData* t_current = nullptr;
std::atomic<const Subscriber*> g_subscriber{nullptr};
// Owns the installed subscriber for the rest of the process.
std::atomic<std::shared_ptr<const Subscriber>*> g_subscriber_owner{nullptr};
std::atomic<uint64_t> g_next_span_id{1};
}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  // Reached only by a value outside the enumerators.
  return "ERROR";
}

std::string field_value_text(const FieldValue& v) {
  struct Text {
    std::string operator()(int64_t x) const { return std::to_string(x); }
    std::string operator()(uint64_t x) const { return std::to_string(x); }
    std::string operator()(bool x) const { return x ? "true" : "false"; }
    std::string operator()(const std::string& x) const { return base::debug_string(x); }
    std::string operator()(const DebugText& x) const { return x.text; }
  };
  return std::visit(Text{}, v);
}

SpanData::SpanData(Level level, std::string target, std::string name, RecordedFields fields,
                   std::shared_ptr<const SpanData> parent, uint64_t id)
    : level_(level),
      target_(std::move(target)),
      name_(std::move(name)),
      fields_(std::move(fields)),
      parent_(std::move(parent)),
      id_(id) {}

const FieldValue* SpanData::field(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (n == name) return &v;
  }
  return nullptr;
}

Span current_span() {
  if (!t_current) return Span();
  return Span(t_current->shared_from_this());
}

CurrentSpanScope::CurrentSpanScope(const SpanData* span) : prev_(t_current) { t_current = span; }
CurrentSpanScope::~CurrentSpanScope() { t_current = prev_; }

// The hint starts at the most severe level and each layer can only lower it: layers at Warn and
// Debug give Debug.
Subscriber::Subscriber(std::vector<std::shared_ptr<Layer>> layers)
    : layers_(std::move(layers)), hint_(Level::Error) {
  for (const auto& l : layers_) {
    if (l->max_level_hint() < hint_) hint_ = l->max_level_hint();
    const std::string_view key = l->span_key();
    if (key.empty()) {
      // One layer without a key is enough to make every span wanted, whatever keys the others
      // name.
      every_span_ = true;
    } else {
      span_keys_.emplace_back(key);
    }
  }
}

// Compares names only; the field values are not visited, so a refused span costs no conversion or
// copy.
bool Subscriber::wants_span(std::span<const FieldArg> fields) const {
  if (every_span_) return true;
  for (const auto& f : fields) {
    for (const auto& key : span_keys_) {
      if (f.name == key) return true;
    }
  }
  return false;
}

void Subscriber::new_span(const SpanData& span) const {
  for (const auto& l : layers_) {
    // The global minimum is that of the least severe layer, so a stricter layer still needs its
    // own check here.
    if (span.level() >= l->max_level_hint()) l->on_new_span(span);
  }
}

void Subscriber::event(const EventView& event) const {
  for (const auto& l : layers_) {
    if (event.level >= l->max_level_hint()) l->on_event(event);
  }
}

bool install_global(std::shared_ptr<const Subscriber> subscriber) {
  if (!subscriber) return false;
  // Kept for the life of the process: layers may be running on other threads at exit.
  auto* raw = new std::shared_ptr<const Subscriber>(std::move(subscriber));
  const Subscriber* expected = nullptr;
  // Only the exchange from null succeeds, so of several racing installers one wins and the others
  // free their copy.
  if (!g_subscriber.compare_exchange_strong(expected, raw->get(), std::memory_order_acq_rel)) {
    delete raw;
    return false;
  }
  g_subscriber_owner.store(raw, std::memory_order_release);
  // Until this store the minimum is 5 and even Error (4) is disabled, so callers start to pass
  // only after the pointer is published.
  detail::g_min_level.store(static_cast<int>((*raw)->max_level_hint()), std::memory_order_release);
  return true;
}

const Subscriber* global_subscriber() { return g_subscriber.load(std::memory_order_acquire); }

namespace detail {

const SpanData* current_span_data() { return t_current; }

void dispatch_event(Level level, std::string_view target, std::string_view message,
                    std::span<const FieldArg> fields, const SpanData* parent) {
  const Subscriber* sub = global_subscriber();
  if (!sub) return;
  sub->event(EventView{level, target, message, fields, parent});
}

Span make_span(Level level, std::string_view target, std::string_view name,
               std::span<const FieldArg> fields, const Span* explicit_parent) {
  const Subscriber* sub = global_subscriber();
  if (!sub) return Span();
  // A null pointer means "use the current span"; a pointer to an empty handle asks for a root
  // span.
  const bool root = explicit_parent != nullptr && !*explicit_parent;
  if (!root && !sub->wants_span(fields)) {
    // Nobody would see it: an allocation, a record of its fields and, for a task run inside it,
    // a task of its own, for nothing. Its parent stands in for it.
    if (explicit_parent) return *explicit_parent;
    return current_span();
  }
  FieldRecorder rec;
  // The arguments only refer to the caller's values, while the span outlives this call, so they
  // are copied here.
  for (const auto& f : fields) f.visit(f.name, f.value, rec);
  std::shared_ptr<const SpanData> parent;
  if (explicit_parent) {
    parent = explicit_parent->shared();
  } else if (t_current) {
    // Turns the thread's plain pointer into shared ownership, so the parent lives as long as its
    // child.
    parent = t_current->shared_from_this();
  }
  auto data = std::make_shared<const SpanData>(
      level, std::string(target), std::string(name), std::move(rec.out), std::move(parent),
      g_next_span_id.fetch_add(1, std::memory_order_relaxed));
  // Layers see the span before the caller gets its handle, so extensions they attach are in place
  // for the first event inside it.
  sub->new_span(*data);
  return Span(std::move(data));
}

}  // namespace detail

}  // namespace tolv::runtime::trace
