// Texts of operating-system errors.
#include "base/os_error.hpp"

#include <cerrno>
#include <system_error>

namespace tolv::base {

// Copies errno at the moment of the call, so call it straight after the failing operation: any
// library call in between may overwrite the value.
OsError OsError::last() { return OsError(errno); }

std::string OsError::to_string() const {
  return std::system_category().message(code_) + " (os error " + std::to_string(code_) + ")";
}

void OsError::debug_fmt(DebugWriter& w) const {
  w.record("Os")
      .field("code", code_)
      .field("message", std::system_category().message(code_))
      .finish();
}

}  // namespace tolv::base
