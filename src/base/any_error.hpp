// A type-erased error value: anything with a display text and a debug form.
//
// Faults and the general errors of the client library hold errors of types they do not know
// (an operating-system error, a heap error, an HTTP client's error, a validation report).
// `AnyError` keeps such a value whole, shows its texts, and lets a caller who knows the type
// look at it again (`get_if`). Copies share the held value, which is immutable.
#pragma once

#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/debug_form.hpp"

namespace tolv::base {

// A value with a display text (`to_string()`) and a debug form (`debug_fmt`).
template <class E>
concept ErrorValue = requires(const E& e) {
  { e.to_string() } -> std::convertible_to<std::string>;
}
&&(HasDebugMember<E> || requires(const E& e, DebugWriter& w) { debug_fmt(w, e); });

// A plain message used as an error: displayed as is, its debug form is the quoted text.
struct ErrorMessage {
  std::string text;
  std::string to_string() const { return text; }
  void debug_fmt(DebugWriter& w) const { w.value(text); }
};

class AnyError {
 public:
  template <ErrorValue E>
  requires(!std::same_as<std::remove_cvref_t<E>, AnyError>) explicit AnyError(E error)
      : held_(std::make_shared<const Model<std::remove_cvref_t<E>>>(std::move(error))) {}
  // A plain message.
  static AnyError message(std::string text) { return AnyError(ErrorMessage{std::move(text)}); }

  std::string to_string() const { return held_->to_string(); }
  void debug_fmt(DebugWriter& w) const { held_->debug_fmt(w); }

  // The held value when it is an `E`, else null.
  template <class E>
  const E* get_if() const {
    auto* m = dynamic_cast<const Model<E>*>(held_.get());
    return m ? &m->value : nullptr;
  }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual std::string to_string() const = 0;
    virtual void debug_fmt(DebugWriter& w) const = 0;
  };
  template <class E>
  struct Model final : Concept {
    explicit Model(E e) : value(std::move(e)) {}
    std::string to_string() const override { return value.to_string(); }
    void debug_fmt(DebugWriter& w) const override { w.value(value); }
    E value;
  };

  std::shared_ptr<const Concept> held_;
};

}  // namespace tolv::base
