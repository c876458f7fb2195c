// `EphemeralHeapError`: the failure of an operation of the ephemeral heap.
//
//   Heap           the operating-system error of the chunk heap; its text unchanged,
//                  debug Heap(<its debug form>)
//   WrongNodeKind  "ephemeral heap: wrong node kind for operation", debug WrongNodeKind
//
// The heap's error type belongs to local storage, a layer above this one, so it is held
// type-erased; `heap_error()` gives it back to a caller that knows its type.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/any_error.hpp"
#include "base/debug_form.hpp"

namespace tolv::errors {

class EphemeralHeapError {
 public:
  enum class Kind { Heap, WrongNodeKind };

  template <base::ErrorValue E>
  static EphemeralHeapError heap(E os_error) {
    return EphemeralHeapError(base::AnyError(std::move(os_error)));
  }
  static EphemeralHeapError wrong_node_kind() { return EphemeralHeapError(std::nullopt); }

  Kind kind() const { return heap_ ? Kind::Heap : Kind::WrongNodeKind; }
  // The chunk heap's error of a Heap failure, else null.
  const base::AnyError* heap_error() const { return heap_ ? &*heap_ : nullptr; }

  std::string to_string() const {
    return heap_ ? heap_->to_string() : "ephemeral heap: wrong node kind for operation";
  }
  void debug_fmt(base::DebugWriter& w) const {
    if (heap_) {
      w.tuple("Heap").field(*heap_).finish();
    } else {
      w.raw("WrongNodeKind");
    }
  }

 private:
  explicit EphemeralHeapError(std::optional<base::AnyError> heap) : heap_(std::move(heap)) {}
  std::optional<base::AnyError> heap_;
};

}  // namespace tolv::errors
