// Texts of the local-storage I/O error.
#include "storage/io_error.hpp"

#include <cerrno>

#include "base/os_error.hpp"

namespace tolv::storage {

// errno belongs to the calling thread and later library calls may overwrite it, so call this
// directly after the failed operation.
IoError IoError::last_os(std::string operation) { return os(errno, std::move(operation)); }

std::string IoError::to_string() const {
  // Code 0 marks a message-only error, which has no system text to append.
  if (code_ == 0) return detail_;
  return detail_ + ": " + base::OsError(code_).to_string();
}

void IoError::debug_fmt(base::DebugWriter& w) const {
  if (code_ == 0) {
    w.tuple("Custom").field(detail_).finish();
    return;
  }
  w.record("Io").field("operation", detail_).field("source", base::OsError(code_)).finish();
}

}  // namespace tolv::storage
