// Structured tracing: spans and events with levels, targets and typed fields, dispatched to
// one process-wide subscriber made of layers.
//
// Events and spans cost one relaxed atomic load when nothing listens at their level: field
// arguments are only references until a layer visits them. The subscriber is installed once
// per process and never removed.
//
//   auto span = trace::span(Level::Debug, "tolv_core::tolv_data", "TolvData::list_tree",
//                           {trace::field("org", org), trace::field("oid_hex", hex)});
//   co_return co_await trace::instrument(span, list_tree_inner(...));
//   trace::event(Level::Warn, "tolv_dev::client::vcs", "retrying gRPC call after transient error",
//                {trace::field("grpc_code", code), trace::field("retry_after", trace::debug(d))});
//
// The current span. Context never lives in a thread-local that a `co_await` could leave
// behind: a span is current on a thread only for the length of a handler that a span-carrying
// executor (span_executor.hpp, `instrument`) runs, or of a `Span::in_scope` call; both restore
// the previous span when they return. Events and spans made without an explicit parent take
// the current span as parent. Code that starts work elsewhere (a detached task, a callback on
// another thread) passes the span along explicitly or spawns on a span-carrying executor. A
// task spawned on a plain executor only seems to inherit the span: Asio starts it inline when
// the spawning thread runs that executor, so its first step runs in the spawner's span, and
// every step after its first wait in none.
//
// Field values: signed and unsigned 64-bit integers, booleans, texts, and debug text (the
// value's debug form from base/debug_form.hpp, also used for floats and durations). Secrets
// (base::SecretString) have the debug form "[REDACTED]"; never pass a secret's exposed text.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/debug_form.hpp"

namespace tolv::runtime::trace {

enum class Level : uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

// A value recorded for its debug form.
struct DebugText {
  std::string text;
  bool operator==(const DebugText&) const = default;
};

using FieldValue = std::variant<int64_t, uint64_t, bool, std::string, DebugText>;

// The debug form of a recorded value: numbers and booleans as written, texts quoted, debug
// text as it stands.
std::string field_value_text(const FieldValue& v);

// Receives the fields of an event or span, in the order they were given.
class FieldVisitor {
 public:
  virtual ~FieldVisitor() = default;
  virtual void record_i64(std::string_view name, int64_t v) = 0;
  virtual void record_u64(std::string_view name, uint64_t v) = 0;
  virtual void record_bool(std::string_view name, bool v) = 0;
  virtual void record_str(std::string_view name, std::string_view v) = 0;
  virtual void record_debug(std::string_view name, std::string_view debug_text) = 0;
};

// One field argument: a name and a reference to the value, read only while the event or span
// call that receives it runs. Write them inside the call's braces, never keep them in variables:
// a `field(...)` or `debug(...)` of a temporary refers to it only until the statement ends.
struct FieldArg {
  std::string_view name;
  const void* value;
  void (*visit)(std::string_view name, const void* value, FieldVisitor& v);
};

// Marks a value to be recorded by its debug form.
template <class T>
struct AsDebug {
  const T& value;
};
template <class T>
AsDebug<T> debug(const T& v) {
  return AsDebug<T>{v};
}

namespace detail {
template <class T>
void visit_value(std::string_view name, const void* p, FieldVisitor& v) {
  const T& x = *static_cast<const T*>(p);
  if constexpr (std::is_same_v<T, bool>) {
    v.record_bool(name, x);
  } else if constexpr (std::is_enum_v<T>) {
    v.record_i64(name, static_cast<int64_t>(x));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    v.record_i64(name, static_cast<int64_t>(x));
  } else if constexpr (std::is_integral_v<T>) {
    v.record_u64(name, static_cast<uint64_t>(x));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    v.record_str(name, std::string_view(x));
  } else {
    v.record_debug(name, base::debug_string(x));
  }
}
template <class T>
void visit_debug(std::string_view name, const void* p, FieldVisitor& v) {
  v.record_debug(name, base::debug_string(static_cast<const AsDebug<T>*>(p)->value));
}
}  // namespace detail

// A field named `name` holding `value` (see the file comment for how types are recorded).
template <class T>
FieldArg field(std::string_view name, const T& value) {
  return FieldArg{name, &value, &detail::visit_value<T>};
}
template <class T>
FieldArg field(std::string_view name, const AsDebug<T>& value) {
  return FieldArg{name, &value, &detail::visit_debug<T>};
}

using Fields = std::initializer_list<FieldArg>;
using RecordedFields = std::vector<std::pair<std::string, FieldValue>>;

// Records visited fields as values, in order.
class FieldRecorder : public FieldVisitor {
 public:
  void record_i64(std::string_view n, int64_t v) override { out.emplace_back(n, v); }
  void record_u64(std::string_view n, uint64_t v) override { out.emplace_back(n, v); }
  void record_bool(std::string_view n, bool v) override { out.emplace_back(n, v); }
  void record_str(std::string_view n, std::string_view v) override {
    out.emplace_back(n, std::string(v));
  }
  void record_debug(std::string_view n, std::string_view t) override {
    out.emplace_back(n, DebugText{std::string(t)});
  }
  RecordedFields out;
};

// The record of one span; shared by its `Span` handles, by its children and by the tasks
// running inside it.
class SpanData : public std::enable_shared_from_this<SpanData> {
 public:
  SpanData(Level level, std::string target, std::string name, RecordedFields fields,
           std::shared_ptr<const SpanData> parent, uint64_t id);

  Level level() const { return level_; }
  const std::string& target() const { return target_; }
  const std::string& name() const { return name_; }
  const RecordedFields& fields() const { return fields_; }
  const SpanData* parent() const { return parent_.get(); }
  uint64_t id() const { return id_; }
  const FieldValue* field(std::string_view name) const;

  // Per-span data that layers attach (for example an instance id), one value per type.
  template <class T>
  void insert_extension(T value) const {
    std::lock_guard lk(ext_mu_);
    for (auto& e : extensions_) {
      if (std::any_cast<T>(&e)) {
        e = std::move(value);
        return;
      }
    }
    extensions_.emplace_back(std::move(value));
  }
  template <class T>
  std::optional<T> extension() const {
    std::lock_guard lk(ext_mu_);
    for (const auto& e : extensions_) {
      if (const T* v = std::any_cast<T>(&e)) return *v;
    }
    return std::nullopt;
  }

 private:
  Level level_;
  std::string target_;
  std::string name_;
  RecordedFields fields_;
  std::shared_ptr<const SpanData> parent_;
  uint64_t id_;
  mutable std::mutex ext_mu_;
  mutable std::vector<std::any> extensions_;
};

// A handle to a span, or to none (a span below every listener's level, or no span at all). A
// span that no layer looks at is a handle to its parent (see `span`).
class Span {
 public:
  Span() = default;
  explicit Span(std::shared_ptr<const SpanData> d) : data_(std::move(d)) {}

  explicit operator bool() const { return data_ != nullptr; }
  const SpanData* data() const { return data_.get(); }
  const std::shared_ptr<const SpanData>& shared() const { return data_; }

  // Runs `f()` synchronously with this span current, then restores the previous one.
  template <class F>
  decltype(auto) in_scope(F&& f) const;

 private:
  std::shared_ptr<const SpanData> data_;
};

// The span current on this thread (see the file comment), or none.
Span current_span();

// Makes `span` current for its lifetime on this thread; restores the previous span when
// destroyed. Only for code that does not suspend; prefer `Span::in_scope`.
class CurrentSpanScope {
 public:
  explicit CurrentSpanScope(const SpanData* span);
  ~CurrentSpanScope();
  CurrentSpanScope(const CurrentSpanScope&) = delete;
  CurrentSpanScope& operator=(const CurrentSpanScope&) = delete;

 private:
  const SpanData* prev_;
};

template <class F>
decltype(auto) Span::in_scope(F&& f) const {
  CurrentSpanScope scope(data_.get());
  return std::forward<F>(f)();
}

// What a layer sees of an event.
struct EventView {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const FieldArg> fields;
  // The span the event was emitted in; null for an event outside any span or a root event.
  const SpanData* parent;

  void visit(FieldVisitor& v) const {
    for (const auto& f : fields) f.visit(f.name, f.value, v);
  }
};

// One part of the subscriber. Layers are called on the thread that emits, must not block for
// long and must not emit events themselves.
class Layer {
 public:
  virtual ~Layer() = default;
  // The least severe level this layer wants; events and spans below every layer's hint are
  // not even created.
  virtual Level max_level_hint() const { return Level::Trace; }
  // The field that makes a span matter to this layer (it looks at no other span), or empty
  // when every span does. A span that matters to no layer is not made: see `span`.
  virtual std::string_view span_key() const { return {}; }
  virtual void on_new_span(const SpanData& span) { (void)span; }
  virtual void on_event(const EventView& event) = 0;
};

class Subscriber {
 public:
  explicit Subscriber(std::vector<std::shared_ptr<Layer>> layers);
  Level max_level_hint() const { return hint_; }
  // Whether a span with these fields matters to any layer (see `Layer::span_key`).
  bool wants_span(std::span<const FieldArg> fields) const;
  void new_span(const SpanData& span) const;
  void event(const EventView& event) const;

 private:
  std::vector<std::shared_ptr<Layer>> layers_;
  Level hint_;
  bool every_span_ = false;
  std::vector<std::string> span_keys_;
};

// Installs the process-wide subscriber: true, or false (the argument is discarded) when one is
// installed already. Never removed.
bool install_global(std::shared_ptr<const Subscriber> subscriber);
// The installed subscriber, or null.
const Subscriber* global_subscriber();

namespace detail {
// The least severe level anyone listens to; 5 (above Error) until a subscriber is installed.
inline std::atomic<int> g_min_level{5};
void dispatch_event(Level level, std::string_view target, std::string_view message,
                    std::span<const FieldArg> fields, const SpanData* parent);
Span make_span(Level level, std::string_view target, std::string_view name,
               std::span<const FieldArg> fields, const Span* explicit_parent);
const SpanData* current_span_data();
}  // namespace detail

// True when an event or span at `level` would reach the subscriber.
inline bool enabled(Level level) {
  return static_cast<int>(level) >= detail::g_min_level.load(std::memory_order_relaxed);
}

// An event inside the current span.
inline void event(Level level, std::string_view target, std::string_view message,
                  Fields fields = {}) {
  if (!enabled(level)) return;
  detail::dispatch_event(level, target, message, std::span(fields.begin(), fields.size()),
                         detail::current_span_data());
}

// An event inside `parent`; with an empty `parent` a root event, inside no span.
inline void event_in(const Span& parent, Level level, std::string_view target,
                     std::string_view message, Fields fields = {}) {
  if (!enabled(level)) return;
  detail::dispatch_event(level, target, message, std::span(fields.begin(), fields.size()),
                         parent.data());
}

// A new span whose parent is the current span. When no layer looks at such a span (none takes
// every span, and it carries no field a layer keys on), none is made and the handle names the
// current span instead: what runs or is emitted inside it is then found where it would have
// been found through it. The same holds for `span_in` with a parent; a root span is always made.
inline Span span(Level level, std::string_view target, std::string_view name, Fields fields = {}) {
  if (!enabled(level)) return Span();
  return detail::make_span(level, target, name, std::span(fields.begin(), fields.size()), nullptr);
}

// A new span whose parent is `parent` (none: a root span).
inline Span span_in(const Span& parent, Level level, std::string_view target, std::string_view name,
                    Fields fields = {}) {
  if (!enabled(level)) return Span();
  return detail::make_span(level, target, name, std::span(fields.begin(), fields.size()), &parent);
}

}  // namespace tolv::runtime::trace
