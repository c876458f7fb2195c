// Texts of the local-storage I/O error.
#include "storage/io_error.hpp"

#include <cerrno>
#include <cstring>

namespace tolv::storage {
namespace {

std::string os_text(int code) {
  char buf[256];
  // The GNU strerror_r returns a pointer to the text, which may or may not be `buf`.
  return std::string(::strerror_r(code, buf, sizeof buf));
}

}  // namespace

IoError IoError::last_os(std::string operation) { return os(errno, std::move(operation)); }

std::string IoError::to_string() const {
  if (code_ == 0) return detail_;
  return detail_ + ": " + os_text(code_) + " (os error " + std::to_string(code_) + ")";
}

void IoError::debug_fmt(base::DebugWriter& w) const {
  if (code_ == 0) {
    w.tuple("Custom").field(detail_).finish();
    return;
  }
  w.record("Os")
      .field("code", code_)
      .field("kind", os_text(code_))
      .field("operation", detail_)
      .finish();
}

}  // namespace tolv::storage
