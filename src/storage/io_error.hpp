// The I/O error of local storage: an operating-system error number together with the
// operation that met it, or a message of our own (for failures that have no error number,
// such as a heap that cannot grow any further).
#pragma once

#include <string>

#include "base/debug_form.hpp"

namespace tolv::storage {

class IoError {
 public:
  // The failure `code` (an errno value) of `operation`, e.g. "open /tmp/x/chunk_0.bin".
  static IoError os(int code, std::string operation) { return IoError(code, std::move(operation)); }
  // The current errno of the calling thread, for `operation`.
  static IoError last_os(std::string operation);
  // A failure that carries only a message.
  static IoError message(std::string text) { return IoError(0, std::move(text)); }

  // The errno value, 0 for a message-only error.
  int os_code() const { return code_; }
  // The operation of an OS error, or the whole message.
  const std::string& detail() const { return detail_; }

  // "{operation}: {system text} (os error {code})", or the message as given.
  std::string to_string() const;
  // Io { operation: "…", source: Os { code: 2, message: "…" } } or Custom("…").
  void debug_fmt(base::DebugWriter& w) const;

  bool operator==(const IoError&) const = default;

 private:
  IoError(int code, std::string detail) : code_(code), detail_(std::move(detail)) {}
  int code_;
  std::string detail_;
};

}  // namespace tolv::storage
