// An operating-system error: one errno value with the system's text for it.
#pragma once

#include <string>

#include "base/debug_form.hpp"

namespace tolv::base {

class OsError {
 public:
  explicit OsError(int code) : code_(code) {}
  // The calling thread's current errno.
  static OsError last();

  int code() const { return code_; }
  // "No such file or directory (os error 2)".
  std::string to_string() const;
  // Os { code: 2, message: "No such file or directory" }
  void debug_fmt(DebugWriter& w) const;
  bool operator==(const OsError&) const = default;

 private:
  int code_;
};

}  // namespace tolv::base
