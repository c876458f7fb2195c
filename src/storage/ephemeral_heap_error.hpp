// TEMPORARY until errors/ lands: the ephemeral store's error.
#pragma once

#include <string>
#include <variant>

#include "storage/io_error.hpp"

namespace tolv::storage {

// The variant is the only state: a held `IoError` means the heap failed, and the empty alternative
// means the node was of the wrong kind. `kind`, `to_string` and `debug_fmt` all read it, so they
// can't disagree about which case it is.
class EphemeralHeapError {
 public:
  enum class Kind { Heap, WrongNodeKind };
  static EphemeralHeapError heap(IoError e) { return EphemeralHeapError(std::move(e)); }
  static EphemeralHeapError wrong_node_kind() { return EphemeralHeapError(std::monostate{}); }
  Kind kind() const { return std::holds_alternative<IoError>(v_) ? Kind::Heap : Kind::WrongNodeKind; }
  std::string to_string() const {
    // A heap failure keeps the text of the I/O error unchanged, with no prefix of its own.
    if (auto* e = std::get_if<IoError>(&v_)) return e->to_string();
    return "ephemeral heap: wrong node kind for operation";
  }
  void debug_fmt(base::DebugWriter& w) const {
    if (auto* e = std::get_if<IoError>(&v_)) {
      w.tuple("Heap").field(*e).finish();
    } else {
      w.raw("WrongNodeKind");
    }
  }

 private:
  explicit EphemeralHeapError(std::variant<std::monostate, IoError> v) : v_(std::move(v)) {}
  std::variant<std::monostate, IoError> v_;
};

}  // namespace tolv::storage
